/*
 * Turns a page's text into a CommandCall and sees it to a reply. route_message and route_args
 * differ in where the name comes from; both answer unreadable text on the spot and otherwise end
 * in route, which tests window, access, built-ins and handler in that order. Label and origin are
 * taken from the CallingWindow, so nothing in the message can choose them. One mutex guards the
 * access list, the handler and the recording lists.
 */
#include "shell/page_call.hpp"

#include "shell/access.hpp"
#include "shell/link_open.hpp"
#include "json/json.hpp"

#include <chrono>

namespace plovin::shell {

std::string no_window(const std::string& label) { return "window " + label + " not found"; }

std::expected<std::vector<WindowBounds>, std::string> input_region_rects(const Json& args) {
    const auto bad = std::unexpected(std::string("command shell:set_input_region needs {rects: [{x, y, width, height}]}"));
    if (!args.is_object() || !args.contains("rects") || !args["rects"].is_array()) return bad;
    std::vector<WindowBounds> out;
    for (const auto& r : args["rects"]) {
        if (!r.is_object()) return bad;
        WindowBounds b;
        for (auto [key, slot] : {std::pair{"x", &b.x}, {"y", &b.y}, {"width", &b.width}, {"height", &b.height}}) {
            if (!r.contains(key) || !r[key].is_number()) return bad;
            *slot = r[key].get<double>();
        }
        // Written as a negated `>=` so that a NaN size is refused as well. Sizes of 0 and 1e6
        // pass; x and y have no limit here.
        if (!(b.width >= 0 && b.height >= 0) || b.width > 1e6 || b.height > 1e6) return bad;
        out.push_back(b);
    }
    // 256 rectangles pass and 257 are refused as a whole, not cut short; an empty list is valid.
    if (out.size() > 256) return bad;
    return out;
}

void PageCalls::set_access(std::vector<PageAccess> access) {
    std::lock_guard lock(mutex_);
    // A fresh list replaces the old one instead of changing it, so a route already holding the old
    // pointer finishes its check on unchanged data.
    access_ = std::make_shared<const AccessList>(std::move(access));
}

void PageCalls::set_handler(CommandHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void PageCalls::record_calls(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    if (on) return;
    names_.clear();
    times_us_.clear();
    traces_.clear();
}

CallTracePtr PageCalls::note_arrival(std::string_view name) {
    auto lock = take_counted(mutex_);
    if (!recording_ || name.empty()) return nullptr;
    auto trace = std::make_shared<CallTrace>();
    trace->mark(CallTrace::arrived);
    names_.emplace_back(name);
    // Whole microseconds from nanoseconds: 1234567 becomes 1234. The three lists grow together
    // under one lock, so an index means the same call in each.
    times_us_.push_back(trace->at[CallTrace::arrived].load(std::memory_order_relaxed) / 1000);
    traces_.push_back(trace);
    return trace;
}

std::vector<std::string> PageCalls::recorded_names() const {
    std::lock_guard lock(mutex_);
    return names_;
}

std::vector<std::int64_t> PageCalls::recorded_times_us() const {
    std::lock_guard lock(mutex_);
    return times_us_;
}

std::vector<std::array<std::int64_t, CallTrace::steps>> PageCalls::recorded_traces() const {
    std::lock_guard lock(mutex_);
    std::vector<std::array<std::int64_t, CallTrace::steps>> out;
    out.reserve(traces_.size());
    for (const auto& trace : traces_) {
        auto& steps = out.emplace_back();
        // The lock covers the list, not the steps, which the back end may still be stamping; a
        // snapshot can therefore show a call half way.
        for (std::size_t i = 0; i < CallTrace::steps; ++i) steps[i] = trace->at[i].load(std::memory_order_relaxed);
    }
    return out;
}

namespace {

// The refusal of a call whose text cannot be read, named when its name is known.
CommandReply unread(std::string_view name, const std::string& why) {
    return {false, name.empty() ? std::string("bad page call") : "command " + std::string(name) + " " + why};
}

// The call in a message's JSON text, or the refusal of a text that does not hold one.
std::expected<std::pair<std::string, Json>, CommandReply> read_message(std::string_view text, std::string_view name) {
    if (text.size() > kPageCallMaxBytes) return std::unexpected(unread(name, "arguments too large"));
    auto message = json::parse_json(text, "page call");
    if (!message) return std::unexpected(unread(name, "arguments " + message.error()));
    if (!message->is_object() || !message->contains("name") || !(*message)["name"].is_string())
        return std::unexpected(CommandReply{false, "bad page call"});
    // The name in the text counts here; the `name` parameter serves refusals only. Missing args
    // become a JSON null.
    return std::pair{(*message)["name"].get<std::string>(), message->value("args", Json())};
}

}  // namespace

CommandReply refuse_message(std::string_view text, std::string_view name) {
    auto message = read_message(text, name);
    return message ? CommandReply{false, "bad page call"} : message.error();
}

void PageCalls::route_message(std::string_view text, std::string_view name, const CallingWindow& window,
                              ReplyFn reply) {
    auto message = read_message(text, name);
    if (!message) return reply(std::move(message.error()));
    route(CommandCall{std::move(message->first), std::move(message->second), window.label, window.origin}, window,
          std::move(reply));
}

void PageCalls::route_args(std::string name, std::string_view args_text, const CallingWindow& window,
                           ReplyFn reply) {
    if (args_text.size() > kPageCallMaxBytes) return reply(unread(name, "arguments too large"));
    auto args = json::parse_json(args_text, "page call");
    if (!args) return reply(unread(name, "arguments " + args.error()));
    route(CommandCall{std::move(name), std::move(*args), window.label, window.origin}, window, std::move(reply));
}

void PageCalls::route(CommandCall call, const CallingWindow& window, ReplyFn reply) {
    std::shared_ptr<const AccessList> access;
    CommandHandler handler;
    {
        // Copies are taken so that the handler and the window callbacks run unlocked and may call
        // back into this object; holding the mutex across them could deadlock.
        auto lock = take_counted(mutex_);
        access = access_;
        handler = handler_;
    }
    // A window whose `open` is unset counts as open.
    if (window.open && !window.open()) {
        reply({false, no_window(window.label)});
        return;
    }
    // Comes before the built-in branch, so the shell's own calls need access too. The list starts
    // out empty rather than null, so this works before set_access.
    if (auto ok = access->check(call.window, call.origin, call.name); !ok) {
        reply({false, ok.error()});
        return;
    }
    if (call.name.starts_with(builtin_prefix)) {
        // `op` points into call.name, so the name must stay unmoved while it is compared. A window
        // without the matching callback falls through to "not found", and no name with this prefix
        // reaches the command handler.
        const auto op = std::string_view(call.name).substr(builtin_prefix.size());
        if (op == "open") {
            auto opened = open_link_call(call.args);
            reply(opened ? CommandReply{true, nullptr} : CommandReply{false, opened.error()});
        } else if (op == "close" && window.close) {
            window.close(std::move(reply));
        } else if (op == "start_drag" && window.start_drag) {
            window.start_drag(std::move(reply));
        } else if (op == "set_input_region" && window.set_input_region) {
            auto rects = input_region_rects(call.args);
            if (!rects) {
                reply({false, rects.error()});
            } else {
                window.set_input_region(std::move(*rects), std::move(reply));
            }
        } else {
            reply({false, "command " + call.name + " not found"});
        }
        return;
    }
    if (!handler) {
        reply({false, "command " + call.name + " not found"});
        return;
    }
    handler(std::move(call), std::move(reply));
}

}  // namespace plovin::shell
