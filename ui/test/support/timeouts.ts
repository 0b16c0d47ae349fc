// Every test file starts here. The waits of the screen tests (waitFor, findBy…) poll for their
// condition for up to 30 s before they give up, so a busy machine only makes them slower.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 30_000 });
