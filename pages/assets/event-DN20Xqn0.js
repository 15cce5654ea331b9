// Page side of the program's bridge: command calls and event listening.
(function () {
  "use strict";

  function bridge() {
    if (!window.plovin) throw new Error("plovin bridge is not available");
    return window.plovin;
  }

  // Calls a command; resolves with its reply, rejects with its error.
  function invoke(name, args) {
    try {
      return bridge().invoke(name, args);
    } catch (e) {
      return Promise.reject(String(e));
    }
  }

  // Subscribes `handler` to `event`; returns a function that unsubscribes.
  function listen(event, handler) {
    return bridge().listen(event, handler);
  }

  // Blocks what the browser would do on its own in a program window; F12
  // toggles the developer tools of `windowName`.
  function blockBrowserKeys(windowName) {
    ["drop", "dragover", "contextmenu"].forEach(function (type) {
      window.addEventListener(type, function (e) {
        e.preventDefault();
      });
    });
    window.addEventListener("keydown", function (e) {
      const key = e.key;
      // Ctrl+R reloads; with Shift held the key is an upper-case "R" and passes.
      if ((e.ctrlKey && key === "r") || key === "F7" || key === "F8") {
        e.preventDefault();
      } else if (key === "F12") {
        e.preventDefault();
        invoke("common_toggle_devtools", { params: { windowName: windowName } }).catch(function () {});
      }
    });
  }

  window.plovinEvent = Object.freeze({ invoke: invoke, listen: listen, blockBrowserKeys: blockBrowserKeys });
})();
