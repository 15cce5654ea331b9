/*
 * Reads, changes and writes INI text through an in-memory document that owns its strings. Text
 * passes a UTF-8 check, then one forward scan that decodes escapes and fills sections in file
 * order; writing reverses this, escaping backslashes and control characters. A change to a single
 * key loads the whole file and saves the whole document again, so comments and layout of the old
 * file do not survive. Writers of one path hold its mutex throughout, while reads go without it
 * and count on the file being replaced as a whole.
 */
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include "platform/file_read.hpp"
#include "platform/file_write.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace plovin::tools {

namespace fs = std::filesystem;

// The pointer leads into `pairs`, so adding or removing pairs can leave it dangling. Keys match by
// exact case.
const std::string* IniSection::find(std::string_view key) const {
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

// Sections without a name are passed over, so pairs before the first header cannot be reached
// through a name.
const IniSection* IniDocument::section(std::string_view name) const {
    for (const auto& s : sections)
        if (s.name && *s.name == name) return &s;
    return nullptr;
}

IniSection* IniDocument::section(std::string_view name) {
    for (auto& s : sections)
        if (s.name && *s.name == name) return &s;
    return nullptr;
}

const std::string* IniDocument::get(std::string_view section_name, std::string_view key) const {
    const auto* s = section(section_name);
    return s ? s->find(key) : nullptr;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trim(std::string s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string trim_end(std::string s) {
    while (!s.empty() && is_space(s.back())) s.pop_back();
    return s;
}

// Covers code points up to 0xFFFF, the most that four hex digits can give, so there is no
// four-byte form. 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Takes the payload bits of the lead byte, adds six for each continuation byte, then judges the
// finished code point. E2 82 AC gives 2, then 0x82, then 0x20AC.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, which must be a valid index: a text ending in
        // a lone C3 has i + 1 == size and is refused.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point that needs n continuation bytes. C0 80 decodes to 0, which is below
        // 0x80, so this overlong form is refused.
        static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// One-shot scanner: pos_ only moves forward, and the first error ends the run with no partial
// document. It borrows the text, which must outlive it; the document it returns holds copies.
class Parser {
public:
    explicit Parser(std::string_view t) : text_(t) {}

    std::expected<IniDocument, std::string> run() {
        IniDocument doc;
        IniSection* current = nullptr;
        for (;;) {
            skip_space();
            if (at_end()) break;
            const char c = peek();
            if (c == ';' || c == '#') {
                if (!at_line_start()) return fail("comment must start its line");
                skip_line();
                continue;
            }
            if (c == '[') {
                ++pos_;
                auto name = read_until("]");
                if (!name) return std::unexpected(name.error());
                if (at_end()) return fail("section header not closed");
                ++pos_;  // ']'
                doc.sections.push_back(IniSection{trim(std::move(*name)), {}});
                // push_back may move the sections in memory, so `current` is taken afresh after
                // each one.
                current = &doc.sections.back();
                continue;
            }
            if (c == '=' || c == ':') return fail("separator without a key");
            // The newline is a stop so that a line without a separator fails instead of running
            // into the next. An escaped separator does not stop the read: a\=b=c gives the key
            // a=b.
            auto key = read_until("=:\n");
            if (!key) return std::unexpected(key.error());
            if (at_end() || peek() == '\n') return fail("pair without a separator");
            ++pos_;  // separator
            auto value = read_value();
            if (!value) return std::unexpected(value.error());
            if (!current) {
                doc.sections.push_back(IniSection{std::nullopt, {}});
                current = &doc.sections.back();
            }
            current->pairs.emplace_back(trim(std::move(*key)), std::move(*value));
        }
        return doc;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    bool at_line_start() const { return pos_ == 0 || text_[pos_ - 1] == '\n'; }
    // Counted from the start only when an error is reported. A missing separator leaves pos_ on
    // the newline, which is not yet counted, so the number is that of the faulty line.
    std::size_t line() const {
        std::size_t n = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) n += text_[i] == '\n';
        return n;
    }
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(fmt::format("ini line {}: {}", line(), what));
    }
    void skip_space() {
        while (!at_end() && is_space(peek())) ++pos_;
    }
    void skip_line() {
        while (!at_end() && peek() != '\n') ++pos_;
    }

    // Decodes one escape; pos_ is on the backslash.
    std::expected<void, std::string> escape(std::string& out) {
        ++pos_;
        if (at_end()) return fail("escape at end of text");
        const char c = text_[pos_++];
        switch (c) {
            case '0': out += '\0'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 'x': {
                // Exactly four digits are needed: \x00e9 folds to 0, 0, 0xE, 0xE9.
                if (pos_ + 4 > text_.size()) return fail("bad \\x escape");
                char32_t cp = 0;
                for (int k = 0; k < 4; ++k) {
                    const char h = text_[pos_++];
                    int d;
                    if (h >= '0' && h <= '9') d = h - '0';
                    else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
                    else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
                    else return fail("bad \\x escape");
                    cp = cp * 16 + static_cast<char32_t>(d);
                }
                // A surrogate has no UTF-8 form, and two escapes are not combined into a pair.
                if (cp >= 0xD800 && cp <= 0xDFFF) return fail("bad \\x escape");
                append_utf8(out, cp);
                break;
            }
            // Other characters stand for themselves, among them backslash, quotes and separators.
            // A backslash right before LF thus keeps the newline and carries the text on to the
            // next line.
            default: out += c;
        }
        return {};
    }

    // Reads up to (not past) one of `stops` or the end, decoding escapes.
    std::expected<std::string, std::string> read_until(std::string_view stops) {
        std::string out;
        while (!at_end()) {
            const char c = peek();
            if (stops.find(c) != std::string_view::npos) break;
            if (c == '\\') {
                auto e = escape(out);
                if (!e) return std::unexpected(e.error());
                continue;
            }
            out += c;
            ++pos_;
        }
        return out;
    }

    std::expected<std::string, std::string> read_value() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
        // The quoted part keeps its outer spaces and may span lines. Text after the closing quote
        // is appended, so "a " b yields an a, two spaces and a b.
        if (!at_end() && (peek() == '"' || peek() == '\'')) {
            const char quote = text_[pos_++];
            auto inner = read_until(std::string_view(&quote, 1));
            if (!inner) return inner;
            if (at_end()) return fail("quote not closed");
            ++pos_;
            auto rest = read_until("\n");
            if (!rest) return rest;
            return *inner + trim_end(std::move(*rest));
        }
        auto v = read_until("\n");
        if (!v) return v;
        return trim(std::move(*v));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Counterpart of Parser::escape: each sequence written here decodes back to the byte it came from.
void append_escaped(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                // The cast keeps UTF-8 bytes, negative where char is signed, out of this branch.
                // Vertical tab becomes \x000b, with the four digits the parser demands.
                if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
                    out += fmt::format("\\x{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
}

// One mutex per file path, so read-change-write cycles on a file never interleave.
std::mutex& path_lock(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    // Lets different spellings of one file, such as a relative path and its absolute form, share a
    // key. If this yields nothing, the path as given serves.
    auto key = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
    if (key.empty()) key = path.string();
    // Guards only the map and is released on return, before the caller locks the file's own mutex.
    // Entries are never removed, so the returned reference stays valid as long as the map lives.
    std::lock_guard lock(registry_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Anything at `path`, a dangling link included.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    return !ec;
}

// The caller must hold path_lock for `path`. Taking it here would deadlock write_ini_value, since
// std::mutex is not recursive.
bool save_unlocked(const IniDocument& doc, const fs::path& path) {
    return platform::write_file_atomically(path, ini_format(doc)).has_value();
}

}  // namespace

std::expected<IniDocument, std::string> ini_parse(std::string_view text) {
    // Has to come first: the parser copies bytes of 0x80 and above without checking them.
    if (!valid_utf8(text)) return std::unexpected("ini text is not UTF-8");
    return Parser(text).run();
}

std::string ini_format(const IniDocument& doc) {
    std::string out;
    bool had_pairs = false;
    auto write_pairs = [&out](const IniSection& s) {
        for (const auto& [k, v] : s.pairs) {
            append_escaped(out, k);
            out += '=';
            append_escaped(out, v);
            out += "\r\n";
        }
    };
    // Nameless sections go first wherever they stand in the document; written after a header,
    // their pairs would be read back as part of that section.
    for (const auto& s : doc.sections) {
        if (s.name) continue;
        write_pairs(s);
        had_pairs = had_pairs || !s.pairs.empty();
    }
    for (const auto& s : doc.sections) {
        if (!s.name) continue;
        if (!s.pairs.empty()) {
            // The blank line needs pairs on both sides: [A] with k=1 and then [B] with k=2 get one
            // between them, while a section without pairs gets none before it.
            if (had_pairs) out += "\r\n";
            had_pairs = true;
        }
        out += '[';
        append_escaped(out, *s.name);
        out += "]\r\n";
        write_pairs(s);
    }
    return out;
}

std::expected<IniDocument, std::string> ini_load_file(const fs::path& path) {
    auto text = platform::read_regular_file(path);
    if (!text) return std::unexpected("cannot read " + text.error().text);
    std::string_view view = *text;
    // The mark is not white space to the parser and would end up in the first key.
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    return ini_parse(view);
}

bool ini_save_file(const IniDocument& doc, const fs::path& path) {
    std::lock_guard lock(path_lock(path));
    return save_unlocked(doc, path);
}

std::string read_ini_value(std::string_view section, std::string_view key, const std::string& path) {
    // A missing file is an ordinary case and prints nothing; a link whose target is gone counts as
    // present and goes on to the load.
    if (!entry_exists(path)) return {};
    auto doc = ini_load_file(path);
    if (!doc) {
        print_tool_line("ini文件读取失败: ", path + " (" + doc.error() + ")");
        return {};
    }
    const auto* v = doc->get(section, key);
    return v ? *v : std::string();
}

bool write_ini_value(std::string_view section, std::string_view key, std::string_view value,
                     const std::string& path) {
    // Held over load, change and save. Otherwise two writers of different keys could both start
    // from the old text, and the later save would drop the other's key.
    std::lock_guard lock(path_lock(path));
    IniDocument doc;
    if (entry_exists(path)) {
        auto loaded = ini_load_file(path);
        if (!loaded) {
            print_tool_line("ini文件读取失败: ", path + " (" + loaded.error() + ")");
            return false;
        }
        doc = std::move(*loaded);
    }
    set_ini_value(doc, section, key, value);
    if (!save_unlocked(doc, path)) {
        print_tool_line("文件写入失败: ", path);
        return false;
    }
    return true;
}

bool set_ini_value(IniDocument& doc, std::string_view section, std::string_view key, std::string_view value) {
    auto* s = doc.section(section);
    if (!s) {
        doc.sections.push_back(IniSection{std::string(section), {}});
        s = &doc.sections.back();
    }
    bool found = false;
    // The predicate also does the update: the first match takes the new value and keeps its place,
    // later ones go. Setting k to 9 in k=1, j=2, k=3 leaves k=9, j=2.
    std::erase_if(s->pairs, [&](auto& pair) {
        if (pair.first != key) return false;
        if (found) return true;
        found = true;
        pair.second = std::string(value);
        return false;
    });
    if (!found) s->pairs.emplace_back(std::string(key), std::string(value));
    return true;
}

}  // namespace plovin::tools
