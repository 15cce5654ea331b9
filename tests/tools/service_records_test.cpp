/*
 * Checks how service records are read from JSON, written back, and turned into version, cache and
 * debug text. A table of named JSON inputs runs through one parameterized test, in which `outcome`
 * reduces the result for a record type to plain text, so a single test body serves five types. The
 * later tests pin the exact text of the writers and compare what is read back with the value that
 * was written. The last group covers the four-part version text that `client_version_text`
 * produces.
 */
#include "tools/service_records.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace plovin::tools {
namespace {

// Folds a read of record type R into one string: "ok" on success, the error message otherwise. The
// instantiations share one signature, so a table row can hold any of them as a plain function
// pointer.
template <class R>
std::string outcome(const Json& v) {
    auto r = read_record<R>(v);
    return r ? "ok" : r.error();
}

struct Case {
    const char* name;
    // Decides which record type the row's JSON is read as; it is set from the constants below the
    // test body.
    std::string (*read)(const Json&);
    const char* json;
    const char* error_has;  // "" = reads
};

// A failing case shows its name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RecordReading : public ::testing::TestWithParam<Case> {};

TEST_P(RecordReading, AcceptsOrRejects) {
    const Case& c = GetParam();
    auto got = c.read(Json::parse(c.json));
    // An empty needle would be found in whatever text came back, an error message included, so
    // rows that must read are compared with "ok" instead of searched.
    if (std::string(c.error_has).empty()) {
        EXPECT_EQ(got, "ok");
    } else {
        // No needle in the table occurs in "ok", so a read that wrongly succeeds fails here as
        // well.
        EXPECT_NE(got.find(c.error_has), std::string::npos) << got;
    }
}

constexpr auto host_map = &outcome<ServerHostMap>;
constexpr auto bak = &outcome<RemoteBakHostMap>;
constexpr auto version = &outcome<ClientVersion>;
constexpr auto update = &outcome<UpdateConfig>;
constexpr auto title = &outcome<TitleListInfo>;

// The version rows show the number rules: 18446744073709551615, the largest unsigned 64-bit value,
// reads, while -1 is an invalid value and 1.5 or "1" an invalid type. A record may also arrive as
// an array matched by position, but its length must equal the number of fields: [1,2,3] is a
// version, [1,2] and [1,2,3,4] are not. Row names go to the test framework unchanged, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReading,
    ::testing::Values(
        Case{"hosts_extra_key", host_map,
             R"({"web_host":"","api_host":"a","page_host":"p","msgpipe_host":"m","paysuccess_host":"s","x":1})", ""},
        Case{"hosts_missing_last", host_map, R"({"web_host":"","api_host":"a","page_host":"p","msgpipe_host":"m"})",
             "missing field `paysuccess_host`"},
        Case{"hosts_null", host_map, "null", "invalid type"},
        Case{"hosts_number_field", host_map,
             R"({"web_host":1,"api_host":"a","page_host":"p","msgpipe_host":"m","paysuccess_host":"s"})",
             "invalid type"},
        Case{"bak_empty_list", bak, R"({"webapi":[],"clientpage":["a"],"api":[],"msgpipe":[],"paysuccess":[]})", ""},
        Case{"bak_single_string", bak,
             R"({"webapi":"a","clientpage":["a"],"api":[],"msgpipe":[],"paysuccess":[]})", "invalid type"},
        Case{"bak_number_in_list", bak,
             R"({"webapi":["a",1],"clientpage":["a"],"api":[],"msgpipe":[],"paysuccess":[]})", "invalid type"},
        Case{"version_max", version, R"({"major":18446744073709551615,"minor":0,"patch":0})", ""},
        Case{"version_negative", version, R"({"major":-1,"minor":0,"patch":0})", "invalid value"},
        Case{"version_fraction", version, R"({"major":1.5,"minor":0,"patch":0})", "invalid type"},
        Case{"version_string", version, R"({"major":"1","minor":0,"patch":0})", "invalid type"},
        Case{"version_array", version, "[1,2,3]", ""},
        Case{"version_array_short", version, "[1,2]", "invalid length"},
        Case{"version_array_long", version, "[1,2,3,4]", "invalid length"},
        Case{"update_force_as_string", update,
             R"({"force_update":"true","url":"","md5":"","need_update":false,"update_file_name":"","update_full_path":""})",
             "invalid type"},
        Case{"update_force_as_number", update,
             R"({"force_update":1,"url":"","md5":"","need_update":false,"update_file_name":"","update_full_path":""})",
             "invalid type"},
        Case{"title_array", title, R"(["http://u","v1"])", ""},
        Case{"title_array_three", title, R"(["u","v","w"])", "invalid length"},
        Case{"title_from_string", title, R"("u")", "invalid type"},
        Case{"title_from_number", title, "3", "invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceRecords, WritersKeepDeclarationOrderAndRoundTrip) {
    ServerHostMap hosts{"w", "a", "p", "m", "s"};
    auto json = write_record(hosts);
    // Compares the dumped text and not a parsed value, because equal JSON objects could hide a
    // changed key order.
    EXPECT_EQ(json.dump(),
              R"({"web_host":"w","api_host":"a","page_host":"p","msgpipe_host":"m","paysuccess_host":"s"})");
    EXPECT_EQ(read_record<ServerHostMap>(json), hosts);

    ClientVersion v{1, 2, 3};
    EXPECT_EQ(write_record(v).dump(), R"({"major":1,"minor":2,"patch":3})");
    EXPECT_EQ(read_record<ClientVersion>(write_record(v)), v);
    EXPECT_EQ(client_version_text(v), "1.1.2.3");
}

TEST(ServiceRecords, TitleListCacheTextIsOneCompactLineAndReadsBack) {
    TitleListInfo info{"https://x/list.txt", "42"};
    EXPECT_EQ(title_list_info_text(info), R"({"url":"https://x/list.txt","version":"42"})");
    // Reading is looser than writing: surrounding blanks, a line ending and swapped keys are
    // accepted.
    EXPECT_EQ(read_record_text<TitleListInfo>(" \t{\"version\":\"42\",\"url\":\"https://x/list.txt\"}\r\n"), info);
    // A second document after the first is refused, not ignored.
    EXPECT_FALSE(read_record_text<TitleListInfo>(R"({"url":"u","version":"v"}{"url":"u","version":"v"})"));
    // A repeated key is refused even though both values are the same.
    EXPECT_FALSE(read_record_text<TitleListInfo>(R"({"url":"u","url":"u","version":"v"})"));
}

TEST(ServiceRecords, DebugFormQuotesTextAndBracketsLists) {
    EXPECT_EQ(debug_form(ServerHostMap{"w\"1", "", "p", "m", "s"}),
              R"(ServerHostMap { web_host: "w\"1", api_host: "", page_host: "p", msgpipe_host: "m", paysuccess_host: "s" })");
    EXPECT_EQ(debug_form(CoreInfo{{"a", "b"}, "d41d"}), R"(CoreInfo { download_url_list: ["a", "b"], md5: "d41d" })");
    EXPECT_EQ(debug_form(CoreInfo{{"t\tb\\\x01\x7f"}, "\r\n"}),
              R"(CoreInfo { download_url_list: ["t\tb\\\u{1}\u{7f}"], md5: "\r\n" })");
}

}  // namespace
}  // namespace plovin::tools

namespace plovin::tools {
namespace {

TEST(ParseClientVersion, FourPartsWithNumericTail) {
    struct Case {
        const char* text;
        std::optional<ClientVersion> expected;
    } cases[] = {
        {"2.3.4.5", ClientVersion{3, 4, 5}},
        {"1.0.0.400", ClientVersion{0, 0, 400}},
        {"x.0.0.559", ClientVersion{0, 0, 559}},
        {"1.0.0.18446744073709551615", ClientVersion{0, 0, 18446744073709551615ull}},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.x", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {"1.2.3.18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_client_version(c.text);
        if (c.expected) {
            EXPECT_EQ(r, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // Wrong part counts, empty parts, bad digits and overflow share this one message, so a
            // caller cannot tell them apart by it.
            EXPECT_EQ(r.error(), "长度不正确");
        }
    }
}

}  // namespace
}  // namespace plovin::tools
