// Placeholder page: attaches its listeners, then tells the back end it is ready.
import { emit, listen } from "./shell.js";

const status = document.getElementById("status");

listen("app-connection-status", ({ payload }) => {
  status.textContent = payload === true ? "Online" : "Offline";
});

emit("frontend-loaded", { message: "Hello from frontend!" })
  .then(() => { status.textContent = "Ready"; })
  .catch((error) => { status.textContent = `Bridge error: ${error}`; });

