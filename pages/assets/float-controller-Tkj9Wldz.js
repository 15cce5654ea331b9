// The floating controller's page: a drawer with the running cheats over the
// game, or a small button while the drawer is closed.
(function () {
  "use strict";

  const ev = window.plovinEvent;
  const body = document.body;
  const button = document.getElementById("float-button");
  const drawer = document.getElementById("drawer");
  const list = document.getElementById("cheats");
  const empty = document.getElementById("empty");

  const headings = {
    player: "玩家",
    stats: "统计数据",
    game: "游戏",
    enemies: "敌人",
    inventory: "物品栏",
    weapons: "武器",
    vehicles: "载具",
    physics: "物理效果",
    teleport: "瞬间移动",
  };

  let cheatList = [];
  let cheatsValues = undefined;
  let shown = false;
  let drawerOpen = false;
  let fadeTimer = null;

  // ---- mode and input region ------------------------------------------------

  // Where the window takes clicks: nowhere while hidden, the button while
  // the drawer is closed, the whole window while it is open (a click beside
  // the drawer closes it).
  function reportRegion() {
    let rects = [];
    if (shown && drawerOpen) {
      rects = [{ x: 0, y: 0, width: window.innerWidth, height: window.innerHeight }];
    } else if (shown) {
      const r = button.getBoundingClientRect();
      rects = [{ x: r.left, y: r.top, width: r.width, height: r.height }];
    }
    const w = window.plovin && window.plovin.window;
    if (w && typeof w.setInputRegion === "function") w.setInputRegion(rects).catch(function () {});
  }

  function setShown(on) {
    shown = on;
    body.style.display = on ? "block" : "none";
    reportRegion();
  }

  function setDrawer(open) {
    drawerOpen = open;
    drawer.hidden = !open;
    button.hidden = open;
    reportRegion();
  }

  function fadeIn() {
    body.style.transition = "none";
    body.style.opacity = "0";
    if (fadeTimer !== null) clearTimeout(fadeTimer);
    fadeTimer = setTimeout(function () {
      fadeTimer = null;
      body.style.transition = "opacity 150ms";
      body.style.opacity = "1";
    }, 100);
  }

  // ---- values ----------------------------------------------------------------

  function isNumber(v) {
    return typeof v === "number" && isFinite(v);
  }

  function decimals(x) {
    const text = String(x);
    const exp = text.indexOf("e-");
    if (exp >= 0) {
      const mantissa = text.slice(0, exp);
      const dot = mantissa.indexOf(".");
      return parseInt(text.slice(exp + 2), 10) + (dot < 0 ? 0 : mantissa.length - dot - 1);
    }
    const dot = text.indexOf(".");
    return dot < 0 ? 0 : text.length - dot - 1;
  }

  // value ± step at the larger number of decimal places of the two.
  function stepped(value, step, sign) {
    const places = Math.min(20, Math.max(decimals(value), decimals(step)));
    const f = Math.pow(10, places);
    return Math.round(value * f + sign * step * f) / f;
  }

  function clamp(v, min, max) {
    return Math.min(max, Math.max(min, v));
  }

  function send(uuid, value) {
    if (cheatsValues && cheatsValues[uuid]) cheatsValues[uuid].value = value;
    ev.invoke("float_controller_cheatsvalue_change", { params: { uuid: uuid, value: value } }).catch(function () {});
  }

  // ---- rendering ---------------------------------------------------------------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function hotkeyText(entry) {
    if (Array.isArray(entry)) return entry.join("+");
    if (entry === null || entry === undefined) return "";
    return String(entry);
  }

  function control(cheat, record) {
    const args = cheat.args || {};
    const numeric = isNumber(args.min) && isNumber(args.max) && isNumber(args.step);
    const value = record ? record.value : undefined;
    switch (cheat.type) {
      case "toggle": {
        const s = el("button", "switch" + (value ? " on" : ""));
        s.type = "button";
        s.addEventListener("click", function () {
          const next = s.classList.contains("on") ? 0 : 1;
          s.classList.toggle("on", next === 1);
          send(cheat.uuid, next);
        });
        return s;
      }
      case "slider": {
        const r = el("input", "slider");
        r.type = "range";
        if (!numeric) {
          r.hidden = true;
          return r;
        }
        r.min = String(args.min);
        r.max = String(args.max);
        r.step = String(args.step);
        r.value = String(isNumber(value) ? value : args.min);
        r.addEventListener("change", function () {
          send(cheat.uuid, Number(r.value));
        });
        return r;
      }
      case "number": {
        const box = el("div", "number");
        const minus = el("button", "minus", "-");
        const input = el("input", "entry");
        const plus = el("button", "plus", "+");
        minus.type = plus.type = "button";
        input.type = "text";
        let current = isNumber(value) ? value : numeric ? args.min : 0;
        input.value = String(current);
        if (!numeric) {
          minus.disabled = plus.disabled = input.disabled = true;
        }
        const by = function (sign) {
          const next = clamp(stepped(current, args.step, sign), args.min, args.max);
          if (next === current) return;  // already at the bound
          current = next;
          input.value = String(current);
          send(cheat.uuid, current);
        };
        minus.addEventListener("click", function () { by(-1); });
        plus.addEventListener("click", function () { by(1); });
        input.addEventListener("change", function () {
          const typed = Number(input.value.trim());
          if (input.value.trim() === "" || !isFinite(typed)) {
            input.value = String(current);
            return;
          }
          // A number entered directly goes as it is, bounds or not.
          current = typed;
          input.value = String(current);
          send(cheat.uuid, current);
        });
        box.append(minus, input, plus);
        return box;
      }
      case "button": {
        const b = el("button", "apply", "应用");
        b.type = "button";
        b.addEventListener("click", function () { send(cheat.uuid, 0); });
        return b;
      }
      case "selection": {
        const s = el("select", "selection");
        const options = record && record.args && Array.isArray(record.args.options) ? record.args.options : [];
        options.forEach(function (o, i) {
          const opt = el("option", "", typeof o === "object" && o !== null ? String(o.label || o.name || o.value) : String(o));
          opt.value = String(i);
          if (value === (typeof o === "object" && o !== null ? o.value : o)) opt.selected = true;
          s.append(opt);
        });
        s.addEventListener("change", function () {
          const o = options[Number(s.value)];
          send(cheat.uuid, typeof o === "object" && o !== null && "value" in o ? o.value : o);
        });
        return s;
      }
      default:
        return el("span");
    }
  }

  function render() {
    list.textContent = "";
    const ready = Array.isArray(cheatList) && cheatList.length > 0 && cheatsValues !== undefined && cheatsValues !== null;
    list.hidden = !ready;
    empty.hidden = ready;
    if (!ready) return;
    cheatList.forEach(function (group) {
      if (!Array.isArray(group) || group.length === 0) return;
      const category = group[0] && group[0].category;
      list.append(el("div", "group-heading", headings[category] || String(category || "")));
      group.forEach(function (cheat) {
        if (!cheat || typeof cheat !== "object") return;
        const record = cheatsValues[cheat.uuid];
        const item = el("div", "cheat");
        item.dataset.uuid = String(cheat.uuid);
        item.dataset.type = String(cheat.type);
        const row = el("div", "cheat-row");
        row.append(el("span", "cheat-name", cheat.zhCnName || cheat.name || ""));
        const keys = el("span", "hotkeys");
        if (record && Array.isArray(record.hotkeys)) {
          record.hotkeys.forEach(function (h) {
            const t = hotkeyText(h);
            if (t) keys.append(el("span", "hotkey", t));
          });
        }
        row.append(keys, control(cheat, record));
        item.append(row);
        if (record) {
          const description = record.zhCnDescription || record.description;
          if (description) item.append(el("div", "description", description));
          const instructions = record.zhCnInstructions || record.instructions;
          if (instructions) {
            item.append(el("div", "instructions-heading", "修改功能说明"));
            item.append(el("div", "instructions", instructions));
          }
        }
        list.append(item);
      });
    });
  }

  // ---- events ----------------------------------------------------------------

  function onRunningInfo(payload) {
    let info = payload;
    if (typeof payload === "string") {
      try {
        info = JSON.parse(payload);
      } catch (e) {
        return;
      }
    }
    if (!info || typeof info !== "object") return;
    if ("cheatList" in info) cheatList = info.cheatList;
    if ("cheatsValues" in info) cheatsValues = info.cheatsValues;
    render();
  }

  ev.blockBrowserKeys("float-controller");
  body.style.display = "none";
  setDrawer(false);
  render();

  ev.listen("focus", function () { setDrawer(true); });
  ev.listen("blur", function () { setDrawer(false); });
  ev.listen("hide", function () { setShown(false); });
  ev.listen("show", function () { setShown(true); });
  ev.listen("move", function () { fadeIn(); });
  ev.listen("change_running_info", function (e) { onRunningInfo(e.payload); });

  button.addEventListener("click", function () { setDrawer(true); });
  // A click beside the open drawer closes it and hands the game back.
  document.getElementById("overlay").addEventListener("mousedown", function (e) {
    if (!drawerOpen || drawer.contains(e.target)) return;
    setDrawer(false);
    ev.invoke("float_controller_page_blur", {}).catch(function () {});
  });
  window.addEventListener("resize", reportRegion);

  ev.invoke("float_controller_window_ui_load_complete", {}).catch(function () {});
})();
