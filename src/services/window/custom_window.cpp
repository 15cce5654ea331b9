/*
 * Opens a remote chat page in an undecorated window after testing the address for its scheme and
 * host. open_custom_window makes that test, then hands the shell the options, whose init script
 * reshapes the page from inside. The script and the options depend on each other: with the native
 * frame gone, the drag area and the close button come from the script.
 */
#include "services/window/custom_window.hpp"

#include "runtime/log.hpp"
#include "tools/path.hpp"

#include <boost/url.hpp>

#include <algorithm>

namespace plovin::services::window {

// The script can start before the document has a body, so a 100 ms poll waits for one. `ready` is
// set before setup runs, so an exception there cannot lead to a second setup; later ticks return
// at once. The header is tried immediately, then once a second until both the header and its title
// exist, and the close button is added only on that successful pass, so it appears once. Calls
// through window.plovin are skipped when that object is absent, and their rejections are
// swallowed.
std::string_view custom_window_script() {
    return R"JS((function () {
  "use strict";
  var ready = false;
  setInterval(function () {
    if (ready || !document.body) return;
    ready = true;
    setup();
  }, 100);

  function closeButton() {
    var ns = "http://www.w3.org/2000/svg";
    var button = document.createElement("div");
    button.className = "custom-closebtn";
    button.setAttribute("none-drag-region", "true");
    button.style.display = "block";
    var svg = document.createElementNS(ns, "svg");
    svg.setAttribute("width", "14");
    svg.setAttribute("height", "14");
    svg.setAttribute("viewBox", "0 0 14 14");
    var cross = document.createElementNS(ns, "path");
    cross.setAttribute("fill", "#000000");
    cross.setAttribute("d", "M1 0L7 6L13 0L14 1L8 7L14 13L13 14L7 8L1 14L0 13L6 7L0 1Z");
    svg.appendChild(cross);
    button.appendChild(svg);
    button.addEventListener("click", function () {
      if (window.plovin) window.plovin.window.close().catch(function () {});
    });
    return button;
  }

  function attachHeader() {
    var header = document.querySelector(".pClayout-header");
    var title = document.querySelector(".pClayout-header-title");
    if (!header || !title) return false;
    header.setAttribute("data-plovin-drag-region", "true");
    title.setAttribute("data-plovin-drag-region", "true");
    header.appendChild(closeButton());
    return true;
  }

  function setup() {
    ["drop", "dragover", "contextmenu"].forEach(function (type) {
      window.addEventListener(type, function (e) { e.preventDefault(); });
    });
    window.addEventListener("keydown", function (e) {
      if (e.ctrlKey && e.key === "r") {
        e.preventDefault();
      } else if (e.key === "F12") {
        e.preventDefault();
        if (window.plovin) {
          window.plovin.invoke("common_toggle_devtools", { params: { windowName: "customService" } })
            .catch(function () {});
        }
      } else if (e.key === "F7" || e.key === "F8") {
        e.preventDefault();
      }
    });
    var style = document.createElement("style");
    style.textContent =
      ".custom-closebtn{-webkit-app-region:no-drag}" +
      ".custom-closebtn:hover{cursor:pointer;filter:brightness(1.1)}" +
      ".pClayout-header{-webkit-app-region:drag}";
    (document.head || document.documentElement).appendChild(style);
    if (attachHeader()) return;
    var retry = setInterval(function () {
      if (attachHeader()) clearInterval(retry);
    }, 1000);
  }
})();
)JS";
}

bool is_custom_window_address(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->host_address().empty()) return false;
    std::string scheme(parsed->scheme());
    // Schemes are case-insensitive, so "HTTPS" is lowered before the comparison. The unsigned char
    // parameter keeps negative values away from std::tolower.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https";
}

shell::WindowOptions custom_window_options(const std::string& url) {
    shell::WindowOptions o;
    // The script's F12 handler repeats this label as a literal, so the two must change together.
    o.label = custom_window_label;
    o.page.url = url;
    o.title = "Plovin";
    o.width = 780;
    o.height = 500;
    o.resizable = false;
    o.decorations = false;
    o.centered = true;
    o.init_scripts = {std::string(custom_window_script())};
    return o;
}

runtime::Async<std::expected<void, std::string>> open_custom_window(std::string url, app::AppHandle app) {
    LOG_DEBUG("Plovin::services::window", "open_custom_window");
    if (!is_custom_window_address(url)) co_return std::unexpected(std::string(custom_url_invalid_text));
    // The address reaches the shell exactly as given; the test parses it but does not normalise
    // it.
    auto built = app.shell().open_window(custom_window_options(url));
    if (!built) {
        tools::print_tool_line("err: ", built.error());
        co_return std::unexpected(built.error());
    }
    co_return std::expected<void, std::string>();
}

}  // namespace plovin::services::window
