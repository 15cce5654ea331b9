/*
 * Holds the JavaScript that turns a page's `invoke` into a message and a promise. `post` vets the
 * arguments, files the promise's two callbacks in `pending` under a fresh id and only then posts,
 * so a reply finds its entry however soon it comes. `settle` takes the entry out again, whether
 * the reply arrives as the message's own answer or through `__plovin_reply`; a second reply for
 * that id finds nothing and is dropped. Events go the other way, from `__plovin_emit` to the
 * functions that `listen` stored.
 */
#include "shell/page_bridge.hpp"

namespace plovin::shell {

namespace {

// A raw string, so backslashes such as those in `loneSurrogate` reach the JavaScript engine
// unchanged; the script must not contain the closing delimiter. The early return on
// `window.plovin` matters because the properties defined near the end cannot be redefined, and a
// second run would throw. `unsendable` keeps in `open` only the containers it is currently inside,
// so `[a, a]` passes while an array holding itself is cyclic. The outermost container has depth 0,
// so 512 nested arrays pass and a 513th is refused. `emit` walks a copy of the set, so a listener
// may unsubscribe during delivery.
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

  // Calls waiting for their reply, by call id. The program answers the
  // message itself at once and the call later, through
  // window.__plovin_reply(id, text). Ids carry a token of this document, so
  // a late reply meant for a page since replaced settles nothing here.
  const pending = new Map();
  const token = (function () {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return words[0].toString(36) + words[1].toString(36);
  })();
  let serial = 0;

  // The reply is the program's JSON text {ok, value}: keys in its order.
  function settle(id, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      call.reject(String(e));
      return;
    }
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.value);
  }

  function post(name, args) {
    let message;
    try {
      const why = unsendable(args);
      if (why) return Promise.reject("command " + String(name) + " argument holds " + why + ", which cannot be sent");
      serial += 1;
      // The arguments travel as JSON text, so their keys keep the page's order.
      message = { id: token + "." + serial, name: String(name), args_json: args === undefined ? "null" : JSON.stringify(args) };
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise(function (resolve, reject) {
      pending.set(message.id, { resolve: resolve, reject: reject });
      let sent;
      try {
        sent = handler.postMessage(message);
      } catch (e) {
        pending.delete(message.id);
        reject(String(e));
        return;
      }
      // The program answers the message with the reply's text when it has
      // it at once, else with null and the reply later. A message the
      // program could not take settles its call.
      Promise.resolve(sent).then(function (text) {
        if (typeof text === "string") settle(message.id, text);
      }, function (e) {
        settle(message.id, JSON.stringify({ ok: false, value: String(e) }));
      });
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
  Object.defineProperty(window, "__plovin_reply", { value: settle });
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

// The view points at a constant with static storage and stays valid for the whole run. The script
// needs the handler named by page_message_handler to be registered before it runs; without it, it
// returns before defining anything. That name is also spelled out inside the script, so the two
// must change together. A late answer passes `__plovin_reply` the call's id and text such as
// `{"ok":true,"value":3}`, which resolves the promise with 3; a false `ok` rejects it with
// `value`, and text that does not parse rejects it too.
std::string_view page_bridge_script() { return source; }

}  // namespace plovin::shell
