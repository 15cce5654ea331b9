// Line format: the timestamp, the level, the body of a record's line (thread,
// spans, target, place, message and fields) and the quoting and cutting of
// field values.
#include "runtime/log_internal.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <atomic>

namespace plovin::log {

namespace {

// The widest thread name shown so far: names are right-aligned to it.
std::atomic<std::size_t> thread_width{0};

// Used for padding, so that "é", two bytes long, counts as one column.
std::size_t display_width(std::string_view s) {
    // Code points: UTF-8 continuation bytes do not count.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t grow_thread_width(std::size_t width) {
    std::size_t seen = thread_width.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this width is stored or another thread
    // has stored one at least as large. The stored width never shrinks.
    while (seen < width && !thread_width.compare_exchange_weak(seen, width, std::memory_order_relaxed)) {
    }
    // After a successful exchange seen still holds the old value, hence the max. The result is
    // never below the width passed in, so format_body() can subtract without wrapping.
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
                // The cut comes before the quoting, so the limit counts raw bytes: escapes may
                // make the shown value longer, and the cut note stands inside the quotes.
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
        // Without a message the fields start the text, with no space before them.
        if (!out.empty()) out += ' ';
        append_fields(out, fields);
    }
    return out;
}

}  // namespace

namespace detail {

std::string format_body(std::string_view thread, const std::vector<std::shared_ptr<Span::Data>>& spans,
                        std::string_view target, std::string_view file, int line, std::string_view message,
                        const Fields& fields) {
    std::string out;
    if (!thread.empty()) {
        auto own = display_width(thread);
        auto width = grow_thread_width(own);
        // If the widest name so far took 9 columns, "main" gets 5 spaces before it. Lines written
        // before a wider name appeared keep their narrower padding.
        out.append(width - own, ' ');
        out += thread;
        out += ' ';
    }
    if (!spans.empty()) {
        // Spans print in the order given, each closed by a colon: "outer" and "inner" with the
        // field n=1 become "outer:inner{n=1}: ".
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

}  // namespace detail

std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& f : fields) {
        // The first field of that name wins. Its value comes back whole and unquoted, not cut as
        // in the printed line.
        if (f.name == name) return f.value;
    }
    return std::nullopt;
}

std::string Record::text() const { return message_and_fields(message, fields); }

std::string local_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor, unlike a plain cast, rounds down for times before the epoch too, so the rest stays
    // within 0 to 999 ms. At -1 ms it gives second -1 and 999 ms.
    auto secs = floor<seconds>(t);
    auto ms = duration_cast<milliseconds>(t - secs).count();
    std::tm tm = fmt::localtime(system_clock::to_time_t(secs));
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}", tm, ms);
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        // Padded to five characters like the others, so that what follows the level lines up.
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    // Reached only by a value outside the enumerators.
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
        // Takes in critical as well, which has no counterpart in Level.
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
    // The payload is copied as it stands; only the time, the level and the line end are added
    // here.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

// The new formatter needs nothing from this one: the thread width is shared by the whole process
// and applied in format_body().
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

std::string bounded_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[cut] is the first byte left out, and it exists because the text is longer than the
    // limit. With limit 4, "abcé" has 5 bytes and text[4] continues the "é", so cut goes back to 3
    // and "abc" is kept. Three steps are enough, as a UTF-8 sequence has at most three
    // continuation bytes. The note comes on top of the limit.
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
