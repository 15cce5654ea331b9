/*
 * Tests a registry that is stored in files, with one JSON hive per root in the folder named by
 * PLOVIN_REGISTRY_DIR. The fixture points that variable at a folder of its own for each test, and
 * the tests then work through the registry functions, reading the hive file directly where its
 * stored form matters. A key has to be created before values can be set in it, while the root is
 * there from the start. The tests of text conversion and root names touch no files and need no
 * fixture.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace plovin::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr auto HKCU = RegistryRoot::current_user;
constexpr auto HKLM = RegistryRoot::local_machine;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder's, so tests of this fixture that run at the same
        // time do not share hives.
        dir_ = fs::temp_directory_path() / ("plovin-registry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run left but does not create the folder: one test checks that
        // failed calls leave it absent.
        fs::remove_all(dir_);
        ::setenv("PLOVIN_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PLOVIN_REGISTRY_DIR");
        fs::remove_all(dir_);
    }
    // Returns the file's bytes unparsed, NUL bytes included, so damaged content can be compared
    // exactly. A file that cannot be opened gives an empty string.
    std::string read_hive(RegistryRoot root) {
        std::ifstream in(dir_ / (std::string(registry_root_name(root)) + ".json"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

TEST_F(Registry, EveryTypeRoundTripsThroughTheHiveFile) {
    struct Case {
        const char* name;
        RegistryValue value;
    };
    // The numbers are the largest of their types. The qword, 18446744073709551615, would lose
    // digits if it passed through a double on its way to or from JSON.
    const Case cases[] = {
        {"sz", RegistryValue::string("C:\\Games\\例子")},
        {"", RegistryValue::string("default value")},
        {"expand", RegistryValue::expand_string("%USERPROFILE%\\x")},
        {"multi", RegistryValue::multi_string({"a", "", "c"})},
        {"dword", RegistryValue::dword(0xFFFFFFFFu)},
        {"qword", RegistryValue::qword(0xFFFFFFFFFFFFFFFFull)},
        {"binary", RegistryValue::binary({0x00, 0x7F, 0xFF})},
        {"empty binary", RegistryValue::binary({})},
    };
    ASSERT_TRUE(registry_create_key(HKCU, "SOFTWARE\\PLO_VIN\\GamePath").has_value());
    for (const auto& c : cases) {
        auto set = registry_set_value(HKCU, "SOFTWARE\\PLO_VIN\\GamePath", c.name, c.value);
        ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error();
    }
    // Read back only after all values are set, so a write that lost or changed an earlier value
    // would show.
    for (const auto& c : cases) {
        auto got = registry_get_value(HKCU, "SOFTWARE\\PLO_VIN\\GamePath", c.name);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.value) << c.name;
    }
    // Only complete files are ever in the folder.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    // With false as third argument the parser reports bad JSON as a discarded value and throws
    // nothing.
    EXPECT_FALSE(Json::parse(read_hive(HKCU), nullptr, false).is_discarded());
}

TEST_F(Registry, KeyAndValueNamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
    // The result is true when the key was made and false when it was already there. An error
    // equals neither, so these comparisons also catch failures.
    ASSERT_EQ(registry_create_key(HKCU, "Software\\École\\Run"), true);
    // É and é differ only in case but lie outside ASCII, so folding only A to Z would not be
    // enough.
    const char* spellings[] = {"SOFTWARE\\ÉCOLE\\RUN", "software\\école\\run", "Software\\École\\Run"};
    for (const char* key : spellings) {
        EXPECT_EQ(registry_create_key(HKCU, key), false) << key;
        EXPECT_TRUE(registry_open_key(HKCU, key).has_value()) << key;
    }
    ASSERT_TRUE(registry_set_value(HKCU, "software\\école\\run", "Plovin", RegistryValue::string("one")).has_value());
    ASSERT_TRUE(registry_set_value(HKCU, "SOFTWARE\\ÉCOLE\\RUN", "PLOVIN", RegistryValue::string("two")).has_value());
    EXPECT_EQ(registry_get_string(HKCU, "Software\\École\\Run", "plovin"), "two");

    const auto hive = Json::parse(read_hive(HKCU));
    // The path uses the spellings of the first create call. The hive is const, so operator[] must
    // not be given a key that is absent.
    const auto& run = hive["keys"]["Software"]["keys"]["École"]["keys"]["Run"];
    ASSERT_TRUE(run["values"].contains("Plovin")) << hive.dump();
    // Setting PLOVIN replaced the data under Plovin and added no second entry.
    EXPECT_EQ(run["values"].size(), 1u);
}

TEST_F(Registry, MissingKeysAndValuesFailWithoutCreatingAnything) {
    EXPECT_FALSE(registry_open_key(HKCU, "SOFTWARE\\missing").has_value());
    EXPECT_FALSE(registry_get_value(HKCU, "SOFTWARE\\missing", "x").has_value());
    EXPECT_FALSE(registry_set_value(HKCU, "SOFTWARE\\missing", "x", RegistryValue::string("v")).has_value());
    EXPECT_FALSE(registry_delete_value(HKCU, "SOFTWARE\\missing", "x").has_value());
    // Neither the reads nor the refused set and delete may have created the folder, let alone a
    // hive file.
    EXPECT_FALSE(fs::exists(dir_));

    // SOFTWARE does not exist yet either, so creating a key also creates its missing parents.
    ASSERT_EQ(registry_create_key(HKCU, "SOFTWARE\\k"), true);
    EXPECT_FALSE(registry_get_value(HKCU, "SOFTWARE\\k", "x").has_value());
    EXPECT_FALSE(registry_delete_value(HKCU, "SOFTWARE\\k", "x").has_value());
    ASSERT_TRUE(registry_set_value(HKCU, "SOFTWARE\\k", "x", RegistryValue::dword(1)).has_value());
    EXPECT_TRUE(registry_delete_value(HKCU, "SOFTWARE\\k", "x").has_value());
    EXPECT_FALSE(registry_get_value(HKCU, "SOFTWARE\\k", "x").has_value());
    // Deleting is not repeatable: a value that is already gone is an error.
    EXPECT_FALSE(registry_delete_value(HKCU, "SOFTWARE\\k", "x").has_value());
}

TEST_F(Registry, RootsAreSeparateAndTheEmptyPathIsTheRootItself) {
    ASSERT_EQ(registry_create_key(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"), true);
    ASSERT_TRUE(registry_set_value(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "Plovin",
                                   RegistryValue::string("/opt/plovin/plovin"))
                    .has_value());
    // Same path, other root: the key made under HKLM must not show up here.
    EXPECT_FALSE(registry_open_key(HKCU, "SOFTWARE\\Microsoft").has_value());
    EXPECT_FALSE(registry_get_value(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "Plovin").has_value());

    // Nothing has been written under HKCU so far, so its root opens even without a hive file.
    EXPECT_TRUE(registry_open_key(HKCU, "").has_value());
    ASSERT_TRUE(registry_set_value(HKCU, "", "top", RegistryValue::string("v")).has_value());
    EXPECT_EQ(registry_get_string(HKCU, "", "TOP"), "v");
}

TEST_F(Registry, BadPathsAndTextsAreRefused) {
    // A leading, doubled or trailing backslash each leaves a key name without characters.
    for (const char* key : {"\\SOFTWARE", "SOFTWARE\\\\x", "SOFTWARE\\"}) {
        EXPECT_FALSE(registry_create_key(HKCU, key).has_value()) << key;
        EXPECT_FALSE(registry_open_key(HKCU, key).has_value()) << key;
    }
    ASSERT_EQ(registry_create_key(HKCU, "k"), true);
    // Text must be valid UTF-8, which JSON requires. FF occurs nowhere in UTF-8, C3 needs a byte
    // after it, and 80 cannot stand alone; the value, its name and the items of a list are all
    // checked.
    EXPECT_FALSE(registry_set_value(HKCU, "k", "v", RegistryValue::string("\xff\xfe")).has_value());
    EXPECT_FALSE(registry_set_value(HKCU, "k", "\xc3", RegistryValue::string("x")).has_value());
    EXPECT_FALSE(registry_set_value(HKCU, "k", "v", RegistryValue::multi_string({"ok", "\x80"})).has_value());
    // None of the refused calls may have left a value behind.
    EXPECT_FALSE(registry_get_value(HKCU, "k", "v").has_value());
    // Names within the lengths Windows allows: 255 characters a key, 16,383 a value (here in 2-byte characters).
    const auto repeat = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
        return s;
    };
    EXPECT_EQ(registry_create_key(HKCU, "k\\" + repeat(255)), true);
    EXPECT_FALSE(registry_create_key(HKCU, "k\\" + repeat(256)).has_value());
    EXPECT_TRUE(registry_set_value(HKCU, "k", repeat(16383), RegistryValue::string("x")).has_value());
    EXPECT_FALSE(registry_set_value(HKCU, "k", repeat(16384), RegistryValue::string("x")).has_value());
}

TEST_F(Registry, DamagedFileIsReportedAndNeverOverwritten) {
    // Brackets nested 100,000 deep, which would exhaust the stack of a reader that calls itself
    // for each level.
    const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
    // Besides broken syntax there is valid JSON that is no hive: an array at the top, an unknown
    // type inside a subkey, and a dword of 4294967296, one more than 32 bits hold. The NUL is
    // added as a char because a literal would end at it.
    const std::string contents[] = {
        "{not json", "[]", R"({"values":{},"keys":{"a":{"values":{"v":{"type":"REG_NONE","data":1}},"keys":{}}}})",
        R"({"values":{"v":{"type":"REG_DWORD","data":4294967296}},"keys":{}})",
        std::string(R"({"values":{},"keys":{}})") + '\0' + "garbage",
        R"({"x":)" + nested + R"(,"values":{},"keys":{}})",
    };
    for (const std::string& content : contents) {
        fs::create_directories(dir_);
        const auto file = dir_ / "HKEY_CURRENT_USER.json";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // registry reads the file.
        std::ofstream(file) << content;
        // Opening the root is enough to fail, even where the damage sits in a subkey, since the
        // hive is judged as a whole.
        EXPECT_FALSE(registry_open_key(HKCU, "").has_value()) << content.substr(0, 100);
        EXPECT_FALSE(registry_create_key(HKCU, "SOFTWARE").has_value()) << content.substr(0, 100);
        // The refused create must leave the file byte for byte as it was, so its content can still
        // be rescued.
        EXPECT_EQ(read_hive(HKCU), content);
    }
}

TEST(RegistryText, ReadsTextTypesAsStoredAndRefusesOthers) {
    struct Case {
        RegistryValue value;
        std::optional<std::string> text;
    };
    // NULs at the end are dropped: the second case is 8 characters plus two NULs, hence the
    // explicit length of 10. Variables such as %ProgramFiles% stay unexpanded, and list items are
    // joined by line breaks. A list without items still gives a text, unlike numbers and binary
    // data, which give none.
    const Case cases[] = {
        {RegistryValue::string("D:\\Steam"), "D:\\Steam"},
        {RegistryValue::string(std::string("D:\\Steam\0\0", 10)), "D:\\Steam"},
        {RegistryValue::expand_string("%ProgramFiles%\\x"), "%ProgramFiles%\\x"},
        {RegistryValue::multi_string({"a", "b"}), "a\nb"},
        {RegistryValue::multi_string({}), ""},
        {RegistryValue::dword(5), std::nullopt},
        {RegistryValue::qword(5), std::nullopt},
        {RegistryValue::binary({'a'}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(registry_value_text(c.value), c.text);
}

TEST(RegistryRootNames, MatchExactly) {
    EXPECT_EQ(registry_root_from_name("HKEY_CURRENT_USER"), RegistryRoot::current_user);
    EXPECT_EQ(registry_root_from_name("HKEY_CLASSES_ROOT"), RegistryRoot::classes_root);
    EXPECT_EQ(registry_root_from_name("HKEY_LOCAL_MACHINE"), RegistryRoot::local_machine);
    EXPECT_EQ(registry_root_from_name("HKEY_USERS"), RegistryRoot::users);
    EXPECT_EQ(registry_root_from_name("HKEY_CURRENT_CONFIG"), RegistryRoot::current_config);
    // Unlike key names, root names are compared with case, and neither short forms nor a trailing
    // space are accepted.
    for (const char* name : {"HKLM", "hkey_current_user", "", "HKEY_CURRENT_USER "})
        EXPECT_EQ(registry_root_from_name(name), std::nullopt) << name;
}

// The values share one hive file, so a writer that stored a version based on an old read would
// wipe out what another had just added. Four threads with 25 names each must leave 100 values.
TEST_F(Registry, ConcurrentWritersLoseNothing) {
    ASSERT_EQ(registry_create_key(HKCU, "SOFTWARE\\PLO_VIN\\GamePath"), true);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                const auto name = "p" + std::to_string(t) + "_" + std::to_string(i);
                (void)registry_set_value(HKCU, "SOFTWARE\\PLO_VIN\\GamePath", name, RegistryValue::string(name));
            }
        });
    }
    // All writers must be done before the check. A set that failed in a thread shows up below as a
    // missing value.
    for (auto& w : writers) w.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            const auto name = "p" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(registry_get_string(HKCU, "SOFTWARE\\PLO_VIN\\GamePath", name), name);
        }
    }
}

}  // namespace
}  // namespace plovin::platform
