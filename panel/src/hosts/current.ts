// Chooses the host once, when the panel starts: the desktop shell when its object is in the
// page, else a CEP or UXP extension panel when their bridges are there, else the browser page.
import { browserHost } from "./browser";
import { cepHost } from "./cep";
import { desktopHost, shellBridge } from "./desktop";
import type { HostAdapter } from "./types";
import { uxpHost, type UxpModules } from "./uxp";

export function currentHost(): HostAdapter {
  if (shellBridge()) return desktopHost();
  const w = window as unknown as { __adobe_cep__?: unknown; require?: (n: string) => unknown };
  if (w.__adobe_cep__) return cepHost();
  if (typeof w.require === "function") {
    try {
      const req = w.require;
      if (req("uxp")) {
        return uxpHost(() => ({
          os: req("os"),
          fs: req("fs"),
          uxp: req("uxp"),
          premierepro: req("premierepro"),
        }) as UxpModules);
      }
    } catch {
      // not a UXP page
    }
  }
  return browserHost();
}
