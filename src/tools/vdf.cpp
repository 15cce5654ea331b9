/*
 * Parses KeyValues text into a tree of nodes by recursive descent and offers lookups on that tree.
 * vdf_parse checks the size and hands the text to a Parser, whose pairs method pulls tokens from
 * next and calls itself for each nested object. The shared state is the read position, which only
 * moves forward. Errors travel up as text with a byte offset, and the partly built tree is
 * dropped. Finished nodes own their strings, so the input need not outlive the call.
 */
#include "tools/vdf.hpp"

#include <fmt/format.h>

namespace plovin::tools {

const VdfNode* VdfNode::find(std::string_view key) const {
    // A linear scan, so the first of repeated keys wins. The pointer returned points into entries
    // and is good only while that vector is left unchanged.
    for (const auto& entry : entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

const std::string* VdfNode::find_text(std::string_view key) const {
    const VdfNode* node = find(key);
    // Only the first match is examined: if it is an object, a later text under the same key is not
    // found.
    return node != nullptr && !node->is_object ? &node->text : nullptr;
}

const VdfNode* VdfNode::find_object(std::string_view key) const {
    const VdfNode* node = find(key);
    return node != nullptr && node->is_object ? node : nullptr;
}

namespace {

enum class TokenKind { open, close, text, end };

struct Token {
    TokenKind kind;
    std::string text;
    std::size_t at;
};

// Reads one document, once: pos_ is not rewound. It views the text without copying it, so the text
// must stay alive during parsing.
class Parser {
public:
    Parser(std::string_view text, VdfLimits limits) : text_(text), limits_(limits) {
        // Skipping the mark by position rather than trimming the view keeps reported offsets
        // relative to the original text, mark included.
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    std::expected<VdfNode, std::string> document() {
        VdfNode root;
        root.is_object = true;
        auto r = pairs(root, 0);
        if (!r) return std::unexpected(r.error());
        return root;
    }

private:
    // Reads pairs into object until its closing brace, or until the end of the text at depth 0.
    // The caller has already consumed the opening brace; this call consumes the closing one.
    std::expected<void, std::string> pairs(VdfNode& object, std::size_t depth) {
        for (;;) {
            auto key = next();
            if (!key) return std::unexpected(key.error());
            if (key->kind == TokenKind::end) {
                if (depth > 0) return fail("missing '}'", key->at);
                return {};
            }
            if (key->kind == TokenKind::close) {
                if (depth == 0) return fail("unexpected '}'", key->at);
                return {};
            }
            if (key->kind == TokenKind::open) return fail("'{' where a key was expected", key->at);
            auto value = next();
            if (!value) return std::unexpected(value.error());
            VdfEntry entry{std::move(key->text), {}};
            if (value->kind == TokenKind::text) {
                entry.value.text = std::move(value->text);
            } else if (value->kind == TokenKind::open) {
                // Checked before recursing, so the limit also bounds stack use. With max_depth 1 a
                // top-level object is accepted, and an object inside it fails.
                if (depth + 1 > limits_.max_depth) return fail("nested too deeply", value->at);
                entry.value.is_object = true;
                auto inner = pairs(entry.value, depth + 1);
                if (!inner) return inner;
            } else {
                return fail("key without a value", value->at);
            }
            // Appended only once the value is complete. Until then the recursion fills the local
            // entry, so growth of this vector cannot invalidate the reference it works on.
            object.entries.push_back(std::move(entry));
        }
    }

    std::expected<Token, std::string> next() {
        skip_blanks_and_comments();
        const std::size_t at = pos_;
        // The end is an ordinary token here; pairs decides from its depth whether it is an error.
        if (pos_ >= text_.size()) return Token{TokenKind::end, {}, at};
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            return Token{TokenKind::open, {}, at};
        }
        if (c == '}') {
            ++pos_;
            return Token{TokenKind::close, {}, at};
        }
        if (c == '"') return quoted(at);
        std::string word;
        while (pos_ < text_.size() && !is_blank(text_[pos_]) && text_[pos_] != '{' && text_[pos_] != '}' &&
               text_[pos_] != '"') {
            word += text_[pos_++];
        }
        return Token{TokenKind::text, std::move(word), at};
    }

    // Takes the offset of the opening quote, so an unterminated text is reported where it began
    // rather than at the end of the input.
    std::expected<Token, std::string> quoted(std::size_t at) {
        ++pos_;
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return Token{TokenKind::text, std::move(out), at};
            if (c == '\\' && pos_ < text_.size()) {
                const char e = text_[pos_];
                switch (e) {
                    case '\\': out += '\\'; ++pos_; continue;
                    case '"': out += '"'; ++pos_; continue;
                    case 'n': out += '\n'; ++pos_; continue;
                    case 't': out += '\t'; ++pos_; continue;
                    // The next character is not consumed: for \G the backslash is added below and
                    // G on the next round. In the known cases, continue resumes the while loop and
                    // skips that append.
                    default: break;
                }
            }
            out += c;
        }
        return std::unexpected(fmt::format("unterminated text at byte {}", at));
    }

    void skip_blanks_and_comments() {
        while (pos_ < text_.size()) {
            if (is_blank(text_[pos_])) {
                ++pos_;
            } else if (text_.substr(pos_).starts_with("//")) {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else {
                return;
            }
        }
    }

    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

    static std::unexpected<std::string> fail(std::string_view what, std::size_t at) {
        return std::unexpected(fmt::format("{} at byte {}", what, at));
    }

    std::string_view text_;
    VdfLimits limits_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<VdfNode, std::string> vdf_parse(std::string_view text, VdfLimits limits) {
    // A text of exactly max_bytes is still accepted.
    if (text.size() > limits.max_bytes) {
        return std::unexpected(fmt::format("text of {} bytes exceeds {} bytes", text.size(), limits.max_bytes));
    }
    return Parser(text, limits).document();
}

}  // namespace plovin::tools
