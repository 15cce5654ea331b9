#include "shell/page_bridge.hpp"

namespace plovin::shell {

namespace {

constexpr std::string_view source = R"JS(
(function () {
  "use strict";
  if (window.plovin) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.plovin;
  if (!handler) return;
  const listeners = new Map();

  const maxDepth = 512;
  const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/;

  // What in `value` cannot travel as JSON text, or null when all of it can.
  function unsendable(value) {
    const open = new Set();
    function walk(v, depth) {
      switch (typeof v) {
        case "function": return "a function";
        case "symbol": return "a Symbol";
        case "bigint": return "a BigInt";
        case "string": return loneSurrogate.test(v) ? "a lone surrogate" : null;
        case "object": break;
        default: return null;
      }
      if (v === null) return null;
      if (open.has(v)) return "a cyclic reference";
      if (depth >= maxDepth) return "nesting deeper than " + maxDepth + " levels";
      open.add(v);
      const keys = Array.isArray(v) ? null : Object.keys(v);
      const n = keys ? keys.length : v.length;
      for (let i = 0; i < n; i += 1) {
        if (keys && loneSurrogate.test(keys[i])) return "a lone surrogate";
        const why = walk(keys ? v[keys[i]] : v[i], depth + 1);
        if (why) return why;
      }
      open.delete(v);
      return null;
    }
    return walk(value, 0);
  }

  function post(name, args) {
    let sent;
    try {
      const why = unsendable(args);
      if (why) return Promise.reject("command " + String(name) + " argument holds " + why + ", which cannot be sent");
      // The arguments travel as JSON text, so their keys keep the page's order.
      sent = handler.postMessage({ name: String(name), args_json: args === undefined ? "null" : JSON.stringify(args) });
    } catch (e) {
      return Promise.reject(String(e));
    }
    // The reply is the program's JSON text {ok, value}: keys in its order.
    return Promise.resolve(sent).then(function (text) {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  }

  function listen(event, fn) {
    const key = String(event);
    if (typeof fn !== "function") throw new TypeError("listen needs a function");
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = { fn: fn };
    listeners.get(key).add(entry);
    return function () {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    };
  }

  // The payload comes as the program's JSON text, so its keys keep the
  // program's order.
  function emit(event, text) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    const payload = JSON.parse(text);
    Array.from(set).forEach(function (entry) {
      try {
        entry.fn({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, "__plovin_emit", { value: emit });
  Object.defineProperty(window, "plovin", {
    value: Object.freeze({
      invoke: function (name, args) { return post(name, args); },
      listen: listen,
      window: Object.freeze({
        close: function () { return post("shell:close", null); },
        startDrag: function () { return post("shell:start_drag", null); },
        // Where the window takes clicks: [{x, y, width, height}, ...] in CSS pixels.
        setInputRegion: function (rects) { return post("shell:set_input_region", { rects: rects }); },
      }),
      // Hands a mailto:, tel: or http(s) link to the desktop's default handler.
      open: function (url) { return post("shell:open", { url: String(url) }); },
    }),
  });

  // Elements marked data-plovin-drag-region="true" move the window.
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (e.target.closest('[none-drag-region="true"], [data-plovin-drag-region="false"]')) return;
    if (!e.target.closest('[data-plovin-drag-region="true"]')) return;
    e.preventDefault();
    post("shell:start_drag", null).catch(function () {});
  }, true);
})();
)JS";

}  // namespace

std::string_view page_bridge_script() { return source; }

}  // namespace plovin::shell
