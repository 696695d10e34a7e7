// The bridge between the page and the Quillora shell.
//   invoke(command, args) -> Promise of the command's value; rejects with its failure value.
//   listen(event, handler) -> a function that stops listening; handler receives {event, payload}.
//   fs, path, dialog, opener, window, webview, menu, tray, image, resources, app, event: the
//   shell's own facilities, one function per operation in camelCase taking the operation's
//   argument object (shell/desktop/FACILITIES.md), e.g. fs.readTextFile({ path }).
(function () {
  "use strict";
  const listeners = new Map();

  function toPlain(value) {
    // Byte arrays cross the bridge as arrays of numbers.
    return JSON.stringify(value, (key, item) =>
      ArrayBuffer.isView(item) ? Array.from(new Uint8Array(item.buffer, item.byteOffset, item.byteLength)) : item);
  }

  function invoke(command, args) {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillora;
    if (!handler)
      return Promise.reject("The Quillora shell is not available");
    const message = toPlain({ command: String(command), args: args === undefined ? {} : args });
    return handler.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok)
        return answer.value;
      throw answer.error;
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event))
      listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  // Called by the shell in every window's page for each event.
  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers)
      return;
    for (const handler of Array.from(handlers)) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // One function per operation: "plugin:fs|read_text_file" becomes fs.readTextFile(args).
  const operations = {
    app: ["version", "identifier", "bundle_type", "shell_version", "register_listener",
      "remove_listener", "supports_multiple_windows"],
    event: ["emit", "emit_to", "listen", "unlisten"],
    fs: ["copy_file", "exists", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "remove", "rename", "write_file", "write_text_file"],
    dialog: ["message", "open", "save"],
    opener: ["open_url", "open_path"],
    path: ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"],
    window: ["activity_name", "available_monitors", "close", "create", "current_monitor",
      "cursor_position", "get_all_windows", "inner_position", "inner_size",
      "internal_toggle_maximize", "toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
      "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
      "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "scene_identifier", "set_title", "show", "start_dragging", "theme", "title",
      "set_focus"],
    webview: ["create_webview_window", "get_all_webviews", "internal_toggle_devtools",
      "set_webview_zoom", "webview_position", "webview_size"],
    menu: ["new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
      "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"],
    tray: ["new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"],
    image: ["new", "from_bytes", "from_path", "rgba", "size"],
    resources: ["close"],
  };
  const camel = (name) => name.replace(/_([a-z])/g, (_, letter) => letter.toUpperCase());
  const bytesAnswer = new Set(["plugin:fs|read_file", "plugin:image|rgba"]);
  const facilities = {};
  for (const [facility, names] of Object.entries(operations)) {
    const calls = {};
    for (const name of names) {
      const command = "plugin:" + facility + "|" + name;
      calls[camel(name)] = bytesAnswer.has(command)
        ? (args) => invoke(command, args).then((bytes) => Uint8Array.from(bytes))
        : (args) => invoke(command, args);
    }
    facilities[facility] = Object.freeze(calls);
  }

  const bridge = Object.assign({ invoke, listen, deliver }, facilities);
  Object.defineProperty(window, "__QUILLORA__", { value: Object.freeze(bridge) });
})();
