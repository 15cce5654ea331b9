#include "runtime/log.hpp"

#include "runtime/task_context.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace plovin::log {

struct Span::Data {
    std::string name;
    Fields fields;
    std::atomic<bool> alive{true};
};

struct Capture::State {
    Level min = Level::trace;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Record> records;
};

namespace {

struct Installed {
    std::shared_ptr<spdlog::logger> logger;
    Filter filter;
};

// Never destroyed: threads may still log while the process exits.
struct Globals {
    std::atomic<std::shared_ptr<const Installed>> installed;
    std::atomic<std::size_t> thread_width{0};
    std::atomic<int> captures_active{0};
    std::mutex captures_mutex;
    std::vector<std::shared_ptr<Capture::State>> captures;
};

Globals& globals() {
    static Globals* g = new Globals;
    return *g;
}

thread_local std::string current_thread_name;
// Spans opened outside tasks; a task keeps its own in its context.
thread_local std::vector<std::shared_ptr<void>> thread_spans;

std::vector<std::shared_ptr<void>>& span_stack() {
    auto* task = runtime::current_task_context();
    return task ? task->spans : thread_spans;
}

// The project root, taken from this file's own path.
std::string_view project_root() {
    static const std::string_view root = [] {
        std::string_view self = __FILE__;
        constexpr std::string_view tail = "src/runtime/log.cpp";
        if (self.ends_with(tail)) return self.substr(0, self.size() - tail.size());
        return std::string_view{};
    }();
    return root;
}

std::string_view relative_file(const char* file) {
    std::string_view f = file ? file : "";
    auto root = project_root();
    if (!root.empty() && f.starts_with(root)) f.remove_prefix(root.size());
    return f;
}

// Drops spans that ended on another thread.
std::vector<std::shared_ptr<Span::Data>> live_spans() {
    auto& stack = span_stack();
    std::vector<std::shared_ptr<Span::Data>> out;
    out.reserve(stack.size());
    std::erase_if(stack, [&](const std::shared_ptr<void>& p) {
        auto d = std::static_pointer_cast<Span::Data>(p);
        if (!d->alive.load(std::memory_order_acquire)) return true;
        out.push_back(std::move(d));
        return false;
    });
    return out;
}

std::vector<SpanView> span_views(const std::vector<std::shared_ptr<Span::Data>>& spans) {
    std::vector<SpanView> out;
    out.reserve(spans.size());
    for (const auto& s : spans) {
        SpanView v{s->name, {}};
        for (const auto& f : s->fields) v.fields.emplace_back(f.name, f.value);
        out.push_back(std::move(v));
    }
    return out;
}

bool filter_passes(const Installed& inst, Level level, std::string_view target) {
    if (!inst.filter.needs_spans()) return inst.filter.enabled(level, target);
    auto views = span_views(live_spans());
    return inst.filter.enabled(level, target, views);
}

bool capture_wants(Level level) {
    auto& g = globals();
    if (g.captures_active.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(g.captures_mutex);
    return std::any_of(g.captures.begin(), g.captures.end(), [&](const auto& c) { return level >= c->min; });
}

std::size_t display_width(std::string_view s) {
    // Code points: UTF-8 continuation bytes do not count.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t grow_thread_width(std::size_t width) {
    auto& w = globals().thread_width;
    std::size_t seen = w.load(std::memory_order_relaxed);
    while (seen < width && !w.compare_exchange_weak(seen, width, std::memory_order_relaxed)) {
    }
    return std::max(seen, width);
}

void append_fields(std::string& out, const Fields& fields) {
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out += ' ';
        first = false;
        out += f.name;
        out += '=';
        if (f.text) {
            if (f.value.size() <= max_shown_bytes) {
                append_quoted(out, f.value);
            } else {
                append_quoted(out, bounded_text(f.value));
            }
        } else if (f.value.size() <= max_shown_bytes) {
            out += f.value;
        } else {
            out += bounded_text(f.value);
        }
    }
}

std::string message_and_fields(std::string_view message, const Fields& fields) {
    std::string out = message.size() <= max_shown_bytes ? std::string(message) : bounded_text(message);
    if (!fields.empty()) {
        if (!out.empty()) out += ' ';
        append_fields(out, fields);
    }
    return out;
}

// Everything of a line after the level.
std::string format_body(const std::vector<std::shared_ptr<Span::Data>>& spans, std::string_view target,
                        std::string_view file, int line, std::string_view message, const Fields& fields) {
    std::string out;
    const auto& name = current_thread_name;
    if (!name.empty()) {
        auto own = display_width(name);
        auto width = grow_thread_width(own);
        out.append(width - own, ' ');
        out += name;
        out += ' ';
    }
    if (!spans.empty()) {
        for (const auto& s : spans) {
            out += s->name;
            if (!s->fields.empty()) {
                out += '{';
                append_fields(out, s->fields);
                out += '}';
            }
            out += ':';
        }
        out += ' ';
    }
    out += target;
    out += ": ";
    out += file;
    out += fmt::format(":{}:", line);
    auto text = message_and_fields(message, fields);
    if (!text.empty()) {
        out += ' ';
        out += text;
    }
    return out;
}

void deliver(const Record& record) {
    auto& g = globals();
    std::vector<std::shared_ptr<Capture::State>> targets;
    {
        std::lock_guard lock(g.captures_mutex);
        targets = g.captures;
    }
    for (const auto& c : targets) {
        if (record.level < c->min) continue;
        {
            std::lock_guard lock(c->mutex);
            c->records.push_back(record);
        }
        c->changed.notify_all();
    }
}

}  // namespace

// ---- records -------------------------------------------------------------

std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) return f.value;
    }
    return std::nullopt;
}

std::string Record::text() const { return message_and_fields(message, fields); }

// ---- facade --------------------------------------------------------------

bool enabled(Level level, std::string_view target) {
    if (capture_wants(level)) return true;
    auto inst = globals().installed.load(std::memory_order_acquire);
    return inst && filter_passes(*inst, level, target);
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields, const char* file,
          int line) {
    const bool to_capture = capture_wants(level);
    auto inst = globals().installed.load(std::memory_order_acquire);
    const bool to_file = inst && filter_passes(*inst, level, target);
    if (!to_capture && !to_file) return;

    const auto now = std::chrono::system_clock::now();
    const auto spans = live_spans();
    const auto place = relative_file(file);
    if (to_file) {
        auto body = format_body(spans, target, place, line, message, fields);
        inst->logger->log(now, spdlog::source_loc{file, line, ""}, to_spdlog(level), body);
    }
    if (to_capture) {
        Record r;
        r.level = level;
        r.target = std::string(target);
        r.message = std::string(message);
        r.fields = fields;
        for (const auto& s : spans) r.spans.push_back(SpanRecord{s->name, s->fields});
        r.file = std::string(place);
        r.line = line;
        r.thread = current_thread_name;
        r.time = now;
        deliver(r);
    }
}

Span::Span(std::string name, Fields fields) : data_(std::make_shared<Data>()) {
    data_->name = std::move(name);
    data_->fields = std::move(fields);
    span_stack().push_back(data_);
}

Span::~Span() {
    data_->alive.store(false, std::memory_order_release);
    auto& stack = span_stack();
    auto it = std::find(stack.begin(), stack.end(), std::static_pointer_cast<void>(data_));
    if (it != stack.end()) stack.erase(it);
}

void set_thread_name(std::string name) { current_thread_name = std::move(name); }

const std::string& thread_name() { return current_thread_name; }

void install(std::shared_ptr<spdlog::logger> logger, Filter filter) {
    if (!logger) {
        globals().installed.store(nullptr, std::memory_order_release);
        return;
    }
    logger->set_level(spdlog::level::trace);  // the filter decides
    auto inst = std::make_shared<const Installed>(Installed{std::move(logger), std::move(filter)});
    globals().installed.store(std::move(inst), std::memory_order_release);
}

bool uninstall(const spdlog::logger* logger) {
    auto& slot = globals().installed;
    auto current = slot.load(std::memory_order_acquire);
    while (current && current->logger.get() == logger) {
        if (slot.compare_exchange_weak(current, nullptr, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void flush() {
    auto inst = globals().installed.load(std::memory_order_acquire);
    if (inst) inst->logger->flush();
}

// ---- line format -----------------------------------------------------------

std::string local_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    auto ms = duration_cast<milliseconds>(t - secs).count();
    std::tm tm = fmt::localtime(system_clock::to_time_t(secs));
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}", tm, ms);
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return " INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::trace;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warn;
        default: return Level::error;
    }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    auto stamp = local_timestamp(msg.time);
    dest.append(stamp.data(), stamp.data() + stamp.size());
    dest.push_back(' ');
    auto level = level_text(from_spdlog(msg.level));
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

// ---- capture ---------------------------------------------------------------

Capture::Capture(Level min) : state_(std::make_shared<State>()) {
    state_->min = min;
    auto& g = globals();
    std::lock_guard lock(g.captures_mutex);
    g.captures.push_back(state_);
    g.captures_active.fetch_add(1, std::memory_order_acq_rel);
}

Capture::~Capture() {
    auto& g = globals();
    std::lock_guard lock(g.captures_mutex);
    std::erase(g.captures, state_);
    g.captures_active.fetch_sub(1, std::memory_order_acq_rel);
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<Record> Capture::records(std::string_view target) const {
    std::vector<Record> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& r : state_->records) {
        if (target_matches(r.target, target)) out.push_back(r);
    }
    return out;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
        return r.level == level && r.target == target && (r.message == message || r.field("msg") == message);
    });
}

bool Capture::wait_for(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(state_->records.begin(), state_->records.end(), pred);
    });
}

std::string bounded_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    return fmt::format("{}… [cut: {} bytes in all]", text.substr(0, cut), text.size());
}

void append_quoted(std::string& out, std::string_view v) {
    out += '"';
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace plovin::log
