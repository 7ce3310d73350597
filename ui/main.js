// The window's entry: the app in #app, talking to the shell bridge.
import * as shell from "./shell.js";
import { startApp } from "./js/app.js";

startApp(document.getElementById("app"), shell);
