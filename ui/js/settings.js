// The server settings the window keeps from "global-config-server", and the
// hidden reset of the client ident that uses them. Pure apart from the
// `invoke` it is given.

import { newIdent } from "./ident.js";

export const EMPTY_SETTINGS = Object.freeze({
  ident: "",
  host: "",
  theme: "",
  betaUpdates: false,
  autoInstallUpdates: false,
});

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// Takes "ident", "host" and "dark_theme" when they are texts, and the two
// update options when they are the texts "true" or "false"; keeps the rest.
export function applyConfigServer(settings, payload) {
  if (!isObject(payload)) return settings;
  const next = { ...settings };
  if (typeof payload.ident === "string") next.ident = payload.ident;
  if (typeof payload.host === "string") next.host = payload.host;
  if (typeof payload.dark_theme === "string") next.theme = payload.dark_theme;
  const flag = (text, old) => (text === "true" ? true : text === "false" ? false : old);
  next.betaUpdates = flag(payload.beta_updates, next.betaUpdates);
  next.autoInstallUpdates = flag(payload.auto_install_updates, next.autoInstallUpdates);
  return next;
}

// The arguments of "update_server" that store a new ident and keep
// everything else as the last settings say.
export function updateServerArgs(settings, ident) {
  return {
    host: settings.host,
    ident,
    theme: settings.theme === "" ? "Auto" : settings.theme,
    betaUpdates: settings.betaUpdates,
    autoInstallUpdates: settings.autoInstallUpdates,
  };
}

export class ResetRefused extends Error {}

// The hidden reset: a new ident saved with "update_server" (true required),
// then "manual_sync_cards" with a restart, then "app_connection", each after
// the previous one answered. `onSaved(ident)` runs once the ident is saved.
// Rejects with the first error (a refused save is a ResetRefused).
export async function resetIdentity(invoke, settings, randomBytes, onSaved) {
  const ident = newIdent(randomBytes);
  const saved = await invoke("update_server", updateServerArgs(settings, ident));
  if (saved !== true) throw new ResetRefused("the settings were not saved");
  onSaved(ident);
  await invoke("manual_sync_cards", { readername: "", restart: true });
  await invoke("app_connection", {});
  return ident;
}
