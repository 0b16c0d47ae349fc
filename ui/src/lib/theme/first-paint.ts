// The entry page's inline script: theme and language on the root element before anything paints.
// Runs synchronously in the head, before the style sheet and the interface code.
import { applyTheme, readThemeChoice } from "./core";
import { applyLanguage, readLanguage } from "../i18n/languages";

applyTheme(readThemeChoice());
applyLanguage(readLanguage());
