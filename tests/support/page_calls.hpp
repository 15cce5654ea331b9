// Command calls made by a window's page through the test control socket:
// each call is started in the page and its reply read back by key, as the
// page's JSON text ({"ok": value} or {"err": text}).
#pragma once

#include "../main/child_process.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace plovin::testing {

class PageCalls {
public:
    PageCalls(Control& control, std::string window) : control_(control), window_(std::move(window)) {}

    // Puts the call helper into the page; false when the page did not run it.
    bool install() {
        return control_.eval(window_, R"JS(
(function () {
  window.__replies = {};
  window.__call = (key, name, args) => {
    window.__replies[key] = null;
    return window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }))
      .then(r => { window.__replies[key] = r; return r; });
  };
  return 1;
})()
)JS")["ok"] == true;
    }

    // Starts a call; its key.
    std::string begin(const std::string& name, const Json& args) {
        const std::string key = "k" + std::to_string(++count_);
        control_.eval(window_, "window.__call('" + key + "', '" + name + "', " + args.dump() + "); 1");
        return key;
    }
    // The reply of the call `key`, once there within `timeout`.
    std::optional<Json> wait(const std::string& key, std::chrono::milliseconds timeout) {
        Json reply;
        const bool answered = wait_until(
            [&] {
                reply = control_.eval_json(window_, "window.__replies['" + key + "']");
                return !reply.is_null();
            },
            timeout);
        if (!answered) return std::nullopt;
        return reply;
    }
    std::optional<Json> call(const std::string& name, const Json& args, std::chrono::milliseconds timeout) {
        return wait(begin(name, args), timeout);
    }

private:
    Control& control_;
    std::string window_;
    int count_ = 0;
};

}  // namespace plovin::testing
