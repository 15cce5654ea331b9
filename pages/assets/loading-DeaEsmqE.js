// The loading window: status line and update progress.
(function () {
  "use strict";

  const ev = window.plovinEvent;
  const state = { text: "数据正在加载中", progress: 0, showProgress: false };
  let view = null;

  ev.blockBrowserKeys("loading");
  ev.invoke("common_loading_load_complete").catch(function () {});

  function build() {
    const app = document.getElementById("app");
    const image = document.createElement("img");
    image.className = "loading-image";
    image.src = "/assets/loading-DnnkIlKi.gif";
    image.alt = "";
    image.draggable = false;

    const footer = document.createElement("div");
    footer.className = "loading-footer";
    const status = document.createElement("div");
    status.className = "loading-status";
    const text = document.createElement("span");
    text.className = "loading-text";
    const percent = document.createElement("span");
    percent.className = "loading-progress-text";
    status.append(text, percent);
    const track = document.createElement("div");
    track.className = "loading-progress";
    const bar = document.createElement("div");
    bar.className = "loading-progress-inner";
    track.append(bar);
    footer.append(status, track);
    app.append(image, footer);
    return { text: text, percent: percent, track: track, bar: bar };
  }

  function render() {
    view.text.textContent = state.text;
    view.percent.textContent = state.progress.toFixed(2) + "%";
    view.bar.style.width = state.progress.toFixed(0) + "%";
    view.percent.classList.toggle("hidden", !state.showProgress);
    view.track.classList.toggle("hidden", !state.showProgress);
  }

  function set(text, showProgress) {
    state.text = text;
    state.showProgress = showProgress;
    render();
  }

  function start() {
    view = build();
    render();
    ev.listen("start_client_update", function () {
      set("正在检测更新", true);
    });
    ev.listen("change_client_update", function (e) {
      const progress = Number(e.payload && e.payload.progress);
      if (Number.isFinite(progress)) state.progress = progress;
      set("正在下载中", true);
    });
    ev.listen("end_client_update", function () {
      set("正在安装中", false);
    });
    ev.listen("err_client_update", function () {
      set("下载异常，请联系客服", false);
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
