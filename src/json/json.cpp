#include "json/json.hpp"

#include "runtime/log.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace plovin::json {

namespace {

constexpr std::string_view log_target = "Plovin::json";

// An object's members while it is read: non-const keys, so that a growing
// list moves its values instead of copying them (ordered_json's own list
// holds const keys, and its growth copies every member, subtrees included).
using Member = std::pair<std::string, Json>;
using Members = std::vector<Member>;

// Where each key of an open object sits in its member list: a scan while
// the object is small, then linear probing over positions.
class KeyIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    void clear() { slots_.clear(); }

    // Position of `key` in `members`, or npos after noting that it goes at
    // the end of them (the caller appends it).
    std::size_t find_or_note(const Members& members, std::string_view key) {
        const std::size_t count = members.size();
        if (slots_.empty() && count < scan_up_to) {
            for (std::size_t i = 0; i < count; ++i)
                if (members[i].first == key) return i;
            return npos;
        }
        if ((count + 1) * 2 > slots_.size()) rebuild(members);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
            const std::size_t at = slots_[slot];
            if (at == 0) {
                slots_[slot] = static_cast<std::uint32_t>(count + 1);
                return npos;
            }
            if (members[at - 1].first == key) return at - 1;
        }
    }

private:
    static constexpr std::size_t scan_up_to = 8;

    static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // Room for four times the keys there are, each member entered again.
    void rebuild(const Members& members) {
        std::size_t size = 32;
        while (size < (members.size() + 1) * 4) size *= 2;
        slots_.assign(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t i = 0; i < members.size(); ++i) {
            std::size_t slot = hash(members[i].first) & mask;
            while (slots_[slot] != 0) slot = (slot + 1) & mask;
            slots_[slot] = static_cast<std::uint32_t>(i + 1);
        }
    }

    // 0: empty, else position + 1. An object of 2^32 keys would need far
    // more memory than any text the program reads could fill.
    std::vector<std::uint32_t> slots_;
};

// Builds the value from the parser's events, each container in place: the
// root, an open array's last element or an open object's pending member.
class Builder {
public:
    explicit Builder(const std::function<void(const std::string&)>& on_top_level_duplicate)
        : on_top_level_duplicate_(on_top_level_duplicate) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) { return open(Json::object(), true); }
    bool start_array(std::size_t) { return open(Json::array(), false); }
    bool end_object() {
        Frame& frame = frames_[--depth_];
        auto& object = static_cast<Json::object_t::Container&>(frame.target->get_ref<Json::object_t&>());
        object.reserve(frame.members.size());
        for (auto& [k, v] : frame.members) object.emplace_back(std::move(k), std::move(v));
        frame.members.clear();
        frame.index.clear();
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        detail_ = e.what();
        return false;
    }

    bool too_deep() const { return detail_.empty(); }
    const std::string& detail() const { return detail_; }
    Json take() { return std::move(root_); }

private:
    struct Frame {
        Json* target = nullptr;
        bool object = false;
        Members members;
        KeyIndex index;
    };
    // Frames move when their list grows: the lists' storage, which the open
    // slots point into, must go with them.
    static_assert(std::is_nothrow_move_constructible_v<Frame>);

    bool open(Json container, bool object) {
        if (depth_ >= max_json_depth) return false;
        Json* target = place(std::move(container));
        // Frames are kept for reuse: their lists keep their storage.
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.target = target;
        frame.object = object;
        return true;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    // The storage a slot lies in stays put while the slot is open: only the
    // innermost container grows.
    Json* place(Json v) {
        if (depth_ == 0) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& top = frames_[depth_ - 1];
        if (!top.object) {
            auto& items = top.target->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        const std::size_t at = top.index.find_or_note(top.members, key_);
        if (at != KeyIndex::npos) {
            if (depth_ == 1 && on_top_level_duplicate_) on_top_level_duplicate_(key_);
            top.members[at].second = std::move(v);
            return &top.members[at].second;
        }
        top.members.emplace_back(std::move(key_), std::move(v));
        return &top.members.back().second;
    }

    const std::function<void(const std::string&)>& on_top_level_duplicate_;
    Json root_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::string key_;
    std::string detail_;
};

std::string text_size(std::size_t bytes) { return fmt::format("({} bytes)", bytes); }

// The parser's message without its code prefix, printable ASCII only and cut
// to max_json_failure_detail bytes: it quotes the input around the fault.
std::string bounded_detail(std::string_view message) {
    if (message.starts_with("[json.exception.")) {
        if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    const bool cut = message.size() > max_json_failure_detail;
    std::string out(message.substr(0, max_json_failure_detail));
    for (char& c : out) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    if (cut) out += "...";
    return out;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, std::string_view source,
                                            const std::function<void(const std::string&)>& on_top_level_duplicate) {
    // The parser takes a NUL byte for the end of the text.
    if (const auto at = text.find('\0'); at != std::string_view::npos)
        return std::unexpected(fmt::format("not valid JSON text: NUL byte at offset {} {}", at, text_size(text.size())));
    Builder builder(on_top_level_duplicate);
    if (Json::sax_parse(text, &builder, Json::input_format_t::json, true)) return builder.take();
    if (builder.too_deep()) {
        LOG_WARN(log_target, "JSON from {} refused: nested deeper than {} levels ({} bytes)", source, max_json_depth,
                 text.size());
        return std::unexpected(fmt::format("JSON nested deeper than {} levels {}", max_json_depth, text_size(text.size())));
    }
    return std::unexpected(fmt::format("not valid JSON text: {} {}", bounded_detail(builder.detail()), text_size(text.size())));
}

}  // namespace plovin::json
