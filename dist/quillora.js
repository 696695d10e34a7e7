// The bridge between the page and the Quillora shell.
//   invoke(command, args) -> Promise of the command's value; rejects with its failure value.
//   listen(event, handler) -> a function that stops listening; handler receives {event, payload}.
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

  const bridge = { invoke, listen, deliver };
  Object.defineProperty(window, "__QUILLORA__", { value: Object.freeze(bridge) });
})();
