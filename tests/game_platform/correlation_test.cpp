/*
 * Feeds hand-made game lists to build_correlation_map and hand-made maps to matched_game_ids, then
 * compares the results in full. A list entry carries its install description as JSON text inside
 * JSON, and the helpers build those two layers. The cases pin down that an unusable entry is
 * dropped by itself while its neighbours still count.
 */
#include "game_platform/correlation.hpp"

#include <gtest/gtest.h>

namespace plovin::game_platform {
namespace {

// The dump turns the description into a text value, so the code under test has to parse a second
// time.
Json game(Json id, const Json& description) { return Json{{"id", std::move(id)}, {"install", description.dump()}}; }
// Takes the install text as it is, for input that a dumped value would not give, such as a
// trailing NUL.
Json game_text(Json id, std::string install) { return Json{{"id", std::move(id)}, {"install", std::move(install)}}; }
// nested(2) gives "[[]]". The wrapping counts towards the depth too: nested(510) in an array in an
// object makes 512 levels and is accepted, while nested(513) in an object makes 514 and drops the
// entry.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// A discarded version path means that the key is left out. Null could not serve as that mark,
// being a JSON value itself.
Json described(Json ids, Json version_path = "vp") {
    Json d{{"correlationIds", std::move(ids)}};
    if (!version_path.is_discarded()) d["versionPath"] = std::move(version_path);
    return d;
}

TEST(CorrelationMap, KeysOfWellFormedEntries) {
    // Ids must be stored as integers within the signed 64-bit range: 1e2 is a floating-point value
    // and is skipped although it is whole, and so is INT64_MAX + 1.
    struct Case {
        const char* name;
        Json entries;
        CorrelationMap map;
    };
    const Json no_version = Json::value_t::discarded;
    const Case cases[] = {
        {"two ids of one game", Json::array({game(7, described({"steam:730", "epic:ExampleApp"}))}),
         {{"steam:730", 7}, {"epic:ExampleApp", 7}}},
        {"standalone stands for the version path",
         Json::array({game(8, described({"steam:1", "xx-standalone-yy"}, "epic:Standalone"))}),
         {{"steam:1", 8}, {"epic:Standalone", 8}}},
        {"Standalone in other casing is an id", Json::array({game(8, described({"Standalone"}))}),
         {{"Standalone", 8}}},
        {"later entry wins a key",
         Json::array({game(1, described({"steam:730"})), game(2, described({"steam:730"}))}), {{"steam:730", 2}}},
        {"items that are no texts are passed over", Json::array({game(3, described({5, nullptr, "", "steam:9"}))}),
         {{"", 3}, {"steam:9", 3}}},
        {"64-bit ids", Json::array({game(INT64_MAX, described({"a"})), game(INT64_MIN, described({"b"}))}),
         {{"a", INT64_MAX}, {"b", INT64_MIN}}},
        {"bad ids skip the entry",
         Json::array({game(1.5, described({"a"})), game(1e2, described({"b"})), game("3", described({"c"})),
                      game(static_cast<std::uint64_t>(INT64_MAX) + 1, described({"d"})), game(4, described({"e"}))}),
         {{"e", 4}}},
        {"version path missing or not a text",
         Json::array({game(1, described({"a"}, no_version)), game(2, described({"b"}, 5))}), {}},
        {"correlation ids not an array", Json::array({game(1, Json{{"correlationIds", "a"}, {"versionPath", ""}})}),
         {}},
        {"install missing, empty or not JSON",
         Json::array({Json{{"id", 1}}, Json{{"id", 2}, {"install", ""}}, Json{{"id", 3}, {"install", "{"}},
                      Json{{"id", 4}, {"install", 5}}}),
         {}},
        {"install text nested past the bound, a key after the deep value",
         Json::array({game_text(1, R"({"correlationIds":)" + nested(100'000) + R"(,"versionPath":"v"})"),
                      game_text(2, R"({"correlationIds":["a",)" + nested(510) + R"(],"versionPath":"v"})"),
                      game_text(3, R"({"correlationIds":["b"],"versionPath":"v","x":)" + nested(513) + "}")}),
         {{"a", 2}}},
        {"install text with a NUL", Json::array({game_text(1, std::string(R"({"correlationIds":["a"],"versionPath":"v"})") + '\0')}),
         {}},
        {"not an array", Json{{"id", 1}}, {}},
        {"null", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_correlation_map(c.entries), c.map);
    }
}

TEST(CorrelationMap, MatchesKeepRepeatsSteamFirst) {
    const CorrelationMap map{{"steam:730", 7}, {"epic:ExampleApp", 7}, {"steam:440", 9}};
    // The order follows the arguments, Steam before Epic: steam:440 gives 9, steam:730 gives 7,
    // steam:1 has no match, and epic:ExampleApp gives 7 again. The repeat is kept.
    EXPECT_EQ(matched_game_ids(map, {"steam:440", "steam:730", "steam:1"}, {"epic:ExampleApp", "epic:Other"}),
              (std::vector<std::int64_t>{9, 7, 7}));
    EXPECT_TRUE(matched_game_ids({}, {"steam:440"}, {}).empty());
}

}  // namespace
}  // namespace plovin::game_platform
