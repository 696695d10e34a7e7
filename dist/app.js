// The start page: product name and version, system information, TeX detection, and the events
// that reach this window. Shows its window once it is ready.
(function () {
  "use strict";
  const { invoke, listen } = window.__QUILLORA__;
  const state = { ready: false, events: [], systemInfo: null, texlive: null };
  window.quilloraPage = state;

  function text(id, value) {
    document.getElementById(id).textContent = value;
  }

  function describe(value) {
    return typeof value === "string" ? value : JSON.stringify(value, null, 2);
  }

  const eventNames = ["project-history", "project-review", "codex-event", "skills-install-log",
    "uv-install-output", "uv-install-complete", "window-focus-restored"];
  for (const name of eventNames) {
    listen(name, ({ event, payload }) => {
      state.events.push({ event, payload });
      const item = document.createElement("li");
      item.textContent = event + " " + JSON.stringify(payload);
      document.getElementById("events").appendChild(item);
    });
  }

  async function start() {
    try {
      state.systemInfo = await invoke("get_system_info");
      text("version", "Version " + state.systemInfo.app_version);
      text("system", describe(state.systemInfo));
    } catch (error) {
      text("system", "Failed: " + describe(error));
    }
    document.getElementById("new-window").addEventListener("click", () =>
      invoke("create_new_window").catch((error) => invoke("js_log", { msg: describe(error) })));
    if (document.body.dataset.show !== "never")
      await invoke("plugin:window|show").catch(() => {});
    state.ready = true;
    invoke("js_log", { msg: "page ready" }).catch(() => {});
    // TeX detection waits for child processes; the page shows without it.
    try {
      state.texlive = { ok: true, value: await invoke("detect_texlive") };
      text("texlive", describe(state.texlive.value));
    } catch (error) {
      state.texlive = { ok: false, error };
      text("texlive", "Not available: " + describe(error));
    }
  }

  start();
})();
