/*
 * Turns the accelerator library's list answers into the objects the page expects. An answer
 * carries its list as JSON text inside its `data` member, so read_list_answer checks the code and
 * parses that text, and the two list functions then rename the members of each element. The id and
 * code readers never fail: unusable input becomes a fixed number, 0 for an id and 1 for a code.
 */
#include "services/speed/lists.hpp"

#include "json/json.hpp"

#include <limits>

namespace plovin::services::speed {

namespace {

// The element's member, taken out of it, or null when it is missing or the
// element is no object.
Json member_of(Json& element, const char* key) {
    if (!element.is_object()) return nullptr;
    auto it = element.find(key);
    // Moving leaves null behind in the element, so a key can be taken only once.
    return it == element.end() ? Json(nullptr) : std::move(*it);
}

// An object of the given members, in their order: the keys are distinct, so
// none is looked up (the initializer-list form compares each key with those
// before it and copies every value).
template <class... Values>
Json object_of(std::pair<const char*, Values>... members) {
    Json object = Json::object();
    // The ordered object type derives from this container. Appending to the base skips the map's
    // own key search, so a key given twice would be stored twice.
    auto& list = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    list.reserve(sizeof...(members));
    (list.emplace_back(members.first, Json(std::move(members.second))), ...);
    return object;
}

struct ListAnswer {
    std::string error_msg;
    Json items = Json::array();  // the parsed elements, empty on failure
};

std::expected<ListAnswer, std::string> read_list_answer(const SpeedSdkSlot& sdk, const Json& answer) {
    const std::uint64_t code = answer_code(answer);
    const Json* data = nullptr;
    if (answer.is_object()) {
        auto it = answer.find("data");
        if (it != answer.end()) data = &*it;
    }
    // The one failure the caller gets as an error. It is tested before the code, so a failure code
    // without data text ends here too.
    if (data == nullptr || !data->is_string() || data->get_ref<const std::string&>().empty())
        return std::unexpected(std::string(speed_data_empty));
    auto parsed = json::parse_json(data->get_ref<const std::string&>(), "accelerator library");
    // Text that does not parse becomes null and so takes the same path as the literal text "null".
    Json value = parsed ? std::move(*parsed) : Json(nullptr);
    ListAnswer out;
    if (code != 0 || value.is_null()) {
        out.error_msg = speed_sdk_error_msg(sdk, answer_code_i32(code));
        return out;
    }
    // Parsed data of another kind, such as an object, gives an empty list with an empty error
    // text.
    if (value.is_array()) out.items = std::move(value);
    return out;
}

}  // namespace

std::uint64_t parse_speed_id_text(std::string_view text) {
    // Removes one sign only: "+5" gives 5, while "++5" stops at the second "+" and gives 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. For
        // 18446744073709551615 the last step has value 1844674407370955161 and digit 5, and (max -
        // 5) / 10 is just that value, so it passes. With a last digit of 6 the limit is one lower
        // and the result is 0.
        if (value > (max - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t parse_speed_id(const Json& params, std::string_view key) {
    if (!params.is_object()) return 0;
    auto it = params.find(std::string(key));
    if (it == params.end() || !it->is_string()) return 0;
    return parse_speed_id_text(it->get_ref<const std::string&>());
}

std::uint64_t answer_code(const Json& answer) {
    // A missing or unusable code counts as 1, which the callers treat as a failure because it is
    // not 0.
    if (!answer.is_object()) return 1;
    auto it = answer.find("code");
    if (it == answer.end()) return 1;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // JSON numbers made from signed C++ integers are stored as signed, so those from 0 up are
    // accepted here; -1 falls through to 1.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 1;
}

std::int32_t answer_code_i32(std::uint64_t code) {
    // Keeps the bit pattern, so a code of 4294967295 comes out as -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(code & 0xffffffffu));
}

std::expected<Json, std::string> get_all_area_list(const SpeedSdkSlot& sdk, const Json& answer, std::uint64_t game_id) {
    auto read = read_list_answer(sdk, answer);
    if (!read) return std::unexpected(read.error());
    Json areas = Json::array();
    // Every element gives one entry: a missing member becomes null, and an element that is no
    // object gives null for both the id and the name.
    for (auto& element : read->items)
        areas.push_back(object_of(std::pair{"areaID", member_of(element, "lsId")},
                                  std::pair{"areaName", member_of(element, "lsName")},
                                  std::pair{"isAllAreaServerGame", false}));
    return object_of(std::pair{"gameName", ""}, std::pair{"gameID", game_id}, std::pair{"isFree", false},
                     std::pair{"isCDN", false}, std::pair{"isConsole", false},
                     std::pair{"areaList", std::move(areas)}, std::pair{"errorMsg", std::move(read->error_msg)});
}

std::expected<Json, std::string> get_all_node_list(const SpeedSdkSlot& sdk, const Json& answer) {
    auto read = read_list_answer(sdk, answer);
    if (!read) return std::unexpected(read.error());
    Json nodes = Json::array();
    // As with the areas, missing members turn into null, so the page finds all five keys in each
    // node.
    for (auto& element : read->items)
        nodes.push_back(object_of(std::pair{"nodeID", member_of(element, "nodeId")},
                                  std::pair{"nodeName", member_of(element, "nodeName")},
                                  std::pair{"nodeDelay", member_of(element, "nodeDelay")},
                                  std::pair{"nodeLoss", member_of(element, "nodeLoss")},
                                  std::pair{"nodeBusy", member_of(element, "nodeBusy")}));
    return object_of(std::pair{"testSpeedBatchID", 0}, std::pair{"moreTestSpeedBatch", false},
                     std::pair{"nodeList", std::move(nodes)}, std::pair{"errorMsg", std::move(read->error_msg)});
}

}  // namespace plovin::services::speed
