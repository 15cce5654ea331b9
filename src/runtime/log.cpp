// The facade: the installed log and its filter, spans and their task
// context, thread names, and emit(), which hands each record to the file
// writer and the captures.
#include "runtime/log.hpp"

#include "runtime/log_internal.hpp"
#include "runtime/task_context.hpp"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace plovin::log {

namespace {

// Logger and filter are published together as one constant object, so a record is never judged by
// one log's filter and written to another's logger. A loaded pointer keeps the logger alive
// through a replacement.
struct Installed {
    std::shared_ptr<spdlog::logger> logger;
    Filter filter;
};

// Never destroyed: threads may still log while the process exits.
struct Globals {
    std::atomic<std::shared_ptr<const Installed>> installed;
};

Globals& globals() {
    static Globals* g = new Globals;
    return *g;
}

thread_local std::string current_thread_name;
// Spans opened outside tasks; a task keeps its own in its context.
thread_local std::vector<std::shared_ptr<void>> thread_spans;

// The result depends on which task runs now, so callers fetch it afresh and must not keep the
// reference across a suspension.
std::vector<std::shared_ptr<void>>& span_stack() {
    auto* task = runtime::current_task_context();
    return task ? task->spans : thread_spans;
}

// The project root, taken from this file's own path.
std::string_view project_root() {
    // With __FILE__ as /work/app/src/runtime/log.cpp the root is /work/app/. If the path does not
    // end in `tail`, or is just `tail`, the root is empty and paths are shown uncut.
    static const std::string_view root = [] {
        std::string_view self = __FILE__;
        constexpr std::string_view tail = "src/runtime/log.cpp";
        if (self.ends_with(tail)) return self.substr(0, self.size() - tail.size());
        return std::string_view{};
    }();
    return root;
}

// The result points into `file`, which must outlive it; null gives an empty view.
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
        // Each entry must point to a Span::Data, since the stack keeps no type to check.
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
    // The walk over the stack is made only for a filter that looks at spans.
    if (!inst.filter.needs_spans()) return inst.filter.enabled(level, target);
    auto views = span_views(live_spans());
    return inst.filter.enabled(level, target, views);
}

}  // namespace

// ---- facade --------------------------------------------------------------

bool enabled(Level level, std::string_view target) {
    // A capture is asked first: it gets records even with no log installed.
    if (detail::capture_wants(level)) return true;
    auto inst = globals().installed.load(std::memory_order_acquire);
    return inst && filter_passes(*inst, level, target);
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields, const char* file,
          int line) {
    // Both outputs are decided again here, as enabled() only tells that at least one of them wants
    // the record.
    const bool to_capture = detail::capture_wants(level);
    auto inst = globals().installed.load(std::memory_order_acquire);
    const bool to_file = inst && filter_passes(*inst, level, target);
    if (!to_capture && !to_file) return;

    // One time and one span list serve both outputs, so the line and the captured record agree.
    const auto now = std::chrono::system_clock::now();
    const auto spans = live_spans();
    const auto place = relative_file(file);
    if (to_file) {
        auto body = detail::format_body(current_thread_name, spans, target, place, line, message, fields);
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
        detail::deliver(r);
    }
}

Span::Span(std::string name, Fields fields) : data_(std::make_shared<Data>()) {
    data_->name = std::move(name);
    data_->fields = std::move(fields);
    span_stack().push_back(data_);
}

Span::~Span() {
    // Marked ended before the search: on another thread the entry is not in the stack at hand, and
    // live_spans removes it later from the stack that holds it.
    data_->alive.store(false, std::memory_order_release);
    auto& stack = span_stack();
    auto it = std::find(stack.begin(), stack.end(), std::static_pointer_cast<void>(data_));
    if (it != stack.end()) stack.erase(it);
}

// The set keeps the data of its spans but does not keep them open: one that ends meanwhile is left
// out by live_spans.
SpanSet current_spans() {
    SpanSet out;
    for (auto& span : live_spans()) out.push_back(std::move(span));
    return out;
}

// Must end in the task or thread where it began, since the destructor writes to the stack current
// at that moment. An outer Span that ends meanwhile is not found in the swapped stack; its cleared
// flag gets it removed once the saved stack is back.
InSpans::InSpans(SpanSet spans) : own_(std::exchange(span_stack(), std::move(spans))) {}

InSpans::~InSpans() { span_stack() = std::move(own_); }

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
        // A failed exchange loads the present value into `current` and the loop tests it again, so
        // a different logger installed meanwhile stays in place.
        if (slot.compare_exchange_weak(current, nullptr, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void flush() {
    auto inst = globals().installed.load(std::memory_order_acquire);
    if (inst) inst->logger->flush();
}

bool flush_until(std::chrono::steady_clock::time_point deadline) {
    auto inst = globals().installed.load(std::memory_order_acquire);
    if (!inst) return true;
    bool done = true;
    for (const auto& sink : inst->logger->sinks()) {
        if (auto* bounded = dynamic_cast<BoundedFlush*>(sink.get())) {
            // The call stands left of && so that an earlier failure does not keep later sinks from
            // being flushed.
            done = bounded->flush_until(deadline) && done;
        } else {
            try {
                sink->flush();
            } catch (const std::exception&) {
                // A sink that throws counts as unfinished, and the loop goes on to the next.
                done = false;
            }
        }
    }
    return done;
}

}  // namespace plovin::log
