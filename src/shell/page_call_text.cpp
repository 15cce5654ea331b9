#include "shell/page_call_text.hpp"

#include <unordered_map>
#include <vector>

namespace plovin::shell {

namespace {

// Builds the value with appends only: ordered_json's own object insert
// searches the keys before each insert, which is quadratic in their number.
class Builder {
public:
    explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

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
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    // The parser's own text quotes the input, without bound: not passed on.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        error_ = "not valid JSON text";
        return false;
    }

    std::expected<Json, std::string> result(bool parsed) {
        if (parsed) return std::move(root_);
        if (!error_.empty()) return std::unexpected(error_);
        return std::unexpected("nested deeper than " + std::to_string(max_depth_) + " levels");
    }

private:
    using Members = std::vector<std::pair<const std::string, Json>>;

    bool open(Json container) {
        if (open_.size() >= max_depth_) return false;
        Json* slot = place(std::move(container));
        open_.push_back(slot);
        if (slot->is_object()) keys_.emplace_back();
        return true;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    // Where the next value goes: the root, the end of the open array, or the
    // pending key of the open object. A container's storage stays put while
    // a child of it is open, since only the innermost one grows.
    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
        auto& seen = keys_.back();
        if (auto it = seen.find(key_); it != seen.end()) {
            members[it->second].second = std::move(v);
            return &members[it->second].second;
        }
        seen.emplace(key_, members.size());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }

    std::size_t max_depth_;
    Json root_;
    std::vector<Json*> open_;
    std::vector<std::unordered_map<std::string, std::size_t>> keys_;
    std::string key_;
    std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_page_call_text(std::string_view text, std::size_t max_depth) {
    Builder builder(max_depth);
    const bool parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    return builder.result(parsed);
}

}  // namespace plovin::shell
