// The entry page's inline script: theme and language on the root element before anything paints,
// and clicks kept until the frame takes input. Runs synchronously in the head, before the style
// sheet and the interface code.
import { applyTheme, readThemeChoice } from "./core";
import { applyLanguage, readLanguage } from "../i18n/languages";
import { keepEarlyPresses } from "../early-presses";

applyTheme(readThemeChoice());
applyLanguage(readLanguage());
keepEarlyPresses();
