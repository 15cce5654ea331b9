/*
 * Checks the JSON form of the records used for windows, installed platforms and notifications. The
 * tests read valid input first and then vary one thing at a time, looking for the part of the
 * error message that tells a caller what was wrong. They also pin the exact text of two writers,
 * key order included.
 */
#include "tools/window_records.hpp"

#include <gtest/gtest.h>

namespace plovin::tools {
namespace {

// Coordinates are signed and have the range of a 32-bit integer: 2147483648 and -2147483649 lie
// one step outside it at either end and are invalid values. Nothing is converted on the way in, so
// 10.0 is an invalid type although it is a whole number, and so is the text "10".
TEST(WindowBoundsRecord, ReadsNegativeCoordinatesAndRejectsOutOfRangeOrCoerced) {
    auto ok = read_record<WindowBounds>(Json::parse(R"({"x":-8,"y":-8,"width":800,"height":600})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (WindowBounds{-8, -8, 800, 600}));
    EXPECT_EQ(write_record(*ok).dump(), R"({"x":-8,"y":-8,"width":800,"height":600})");

    struct Case {
        const char* json;
        const char* error_has;
    } cases[] = {
        {R"({"x":2147483648,"y":0,"width":1,"height":1})", "invalid value"},
        {R"({"x":-2147483649,"y":0,"width":1,"height":1})", "invalid value"},
        {R"({"x":10.0,"y":0,"width":1,"height":1})", "invalid type"},
        {R"({"x":"10","y":0,"width":1,"height":1})", "invalid type"},
        {R"([1,2,3])", "expected struct WindowBounds with 4 elements"},
        {R"(true)", "expected struct WindowBounds"},
    };
    for (const auto& c : cases) {
        auto r = read_record<WindowBounds>(Json::parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    }
}

TEST(PlatformInstalledParamsRecord, ListRulesAndMissingFieldName) {
    const char* base = R"({"id":5,"platform":"steam","main_process":"g.exe","lnk_name":"G","lnk_target":"t","vec_reg_path":[]})";
    // Reading the unchanged base first shows that the failures below come from the single change
    // made to each copy.
    EXPECT_TRUE(read_record<PlatformInstalledParams>(Json::parse(base)));
    auto with_number = Json::parse(base);
    // One element of the wrong type spoils the whole list; it is neither skipped nor converted to
    // text.
    with_number["vec_reg_path"] = Json::array({"a", 1});
    EXPECT_FALSE(read_record<PlatformInstalledParams>(with_number));
    auto without_target = Json::parse(base);
    without_target.erase("lnk_target");
    auto r = read_record<PlatformInstalledParams>(without_target);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("lnk_target"), std::string::npos);
}

TEST(NotificationParamsRecord, OptionalImagePathAbsentWhenMissingOrNull) {
    // The steps below keep changing this one value, so their order matters: the optional field is
    // missing, then null, then a text, then a number.
    Json v = Json::parse(R"({"title":"t","text1":"a","text2":"b","btn1":"x","btn2":"y","image":"i"})");
    auto missing = read_record<NotificationParams>(v);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->image_local_url);
    v["image_local_url"] = nullptr;
    EXPECT_FALSE(read_record<NotificationParams>(v)->image_local_url);
    v["image_local_url"] = "/tmp/p.png";
    EXPECT_EQ(read_record<NotificationParams>(v)->image_local_url, "/tmp/p.png");
    v["image_local_url"] = 3;
    // Optional covers only a missing or null field. A value of the wrong type fails the whole
    // record and is not treated as absent.
    EXPECT_FALSE(read_record<NotificationParams>(v));
    v.erase("image");
    v.erase("image_local_url");
    auto no_image = read_record<NotificationParams>(v);
    ASSERT_FALSE(no_image);
    // The backquotes are part of the needle. Without them the name `image_local_url`, which is
    // missing here too, would match as well.
    EXPECT_NE(no_image.error().find("`image`"), std::string::npos);

    // In array form the optional field still needs its place: a null in seventh position means
    // absent, while an array of six elements is refused.
    auto seven = read_record<NotificationParams>(Json::parse(R"(["t","a","b","x","y","i",null])"));
    ASSERT_TRUE(seven);
    EXPECT_FALSE(seven->image_local_url);
    auto six = read_record<NotificationParams>(Json::parse(R"(["t","a","b","x","y","i"])"));
    ASSERT_FALSE(six);
    EXPECT_NE(six.error().find("NotificationParams with 7 elements"), std::string::npos);
}

TEST(VundPlatformInstalledStatusRecord, WritesIdThenPath) {
    // The comparison is on exact text, so swapping the two fields in the output would fail even
    // though the JSON would mean the same.
    EXPECT_EQ(write_record(VundPlatformInstalledStatus{12, "C:/Games/x"}).dump(), R"({"id":12,"path":"C:/Games/x"})");
}

}  // namespace
}  // namespace plovin::tools
