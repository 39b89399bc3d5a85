import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { currentHost } from "./hosts/current";
import { PanelApp } from "./screens/frame/PanelApp";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PanelApp host={currentHost()} />
    </StrictMode>,
  );
}
