/*
 * Checks how install paths of game platforms are read from the registry, first the helpers and
 * then whole answers. A descriptor holds its details as JSON text inside JSON; once that is read,
 * its registry paths are split into root, key and value, and the values found are cleaned into
 * paths. Accepted paths are answered with the descriptor's id and cached under the platform's
 * name. The PlatformInstallStatus tests build a RegistryWorld before touching the registry, so
 * they work on an empty registry of their own.
 */
#include "services/vund/get_platform_install_status.hpp"

#include "game_platform/game_path.hpp"
#include "platform/registry.hpp"
#include "static_config/vund.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace plovin::services::vund {
namespace {

using platform::RegistryRoot;
using platform::RegistryValue;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;

// The details are dumped to text, because a descriptor whose install is an object is not read. The
// id and the registry paths are taken as any JSON, so that tests can pass values of the wrong
// kind.
Json descriptor(Json id, Json reg_paths, std::string platform = "steam") {
    const Json install{{"platform", std::move(platform)},
                       {"mainProcess", "steam.exe"},
                       {"lnkName", "Steam"},
                       {"lnkTarget", "steam.exe"},
                       {"regPaths", std::move(reg_paths)}};
    return Json{{"id", std::move(id)}, {"install", install.dump()}};
}

// Arrays inside arrays: nested(2) gives [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A complete description's text whose `key` holds the JSON text `raw`.
std::string install_with(std::string_view key, const std::string& raw) {
    // The text is put together by hand so that it can hold very deep or odd JSON without building
    // it as a value first. raw goes in unquoted: install_with("platform", "[]") starts with
    // {"platform":[], and a text value must bring its own quotes.
    std::string text = "{";
    for (auto [k, v] : {std::pair{"platform", R"("steam")"}, {"mainProcess", R"("steam.exe")"}, {"lnkName", R"("Steam")"},
                        {"lnkTarget", R"("steam.exe")"}, {"regPaths", R"(["HKEY_CURRENT_USER\\x"])"}}) {
        // A length above 1 means a field already follows the opening brace, so a comma is needed.
        // The key is compared by content, since one side is a string_view.
        text += std::string(text.size() > 1 ? "," : "") + "\"" + k + "\":" + (k == key ? raw : std::string(v));
    }
    return text + "}";
}

// A descriptor is read whole or not at all: one missing or mistyped field makes the result empty.
TEST(AnalysisInstallParams, OnlyCompleteDescriptorsAreRead) {
    struct Case {
        const char* name;
        Json element;
        bool read;
    };
    // The install text is parsed back, changed and dumped again in the case below, so it differs
    // from a complete one in just this field.
    Json without_lnk = Json::parse(descriptor(3, Json::array())["install"].get<std::string>());
    without_lnk.erase("lnkName");
    Json mistyped = Json::parse(descriptor(6, Json::array())["install"].get<std::string>());
    // One number among the paths rejects the whole descriptor; the valid path "a" is not kept.
    mistyped["regPaths"] = Json::array({"a", 5});
    // The id must fit a signed 32-bit number: -2147483648 is the lowest that does, and 2147483648
    // is one past the highest. The texts 100,000 levels deep must be refused without exhausting
    // the stack. nested(511) adds up to 512 levels with the object around it and is refused as
    // well, its entry being an array and not a text. The NUL cases show that nothing may follow
    // the closing brace.
    const Case cases[] = {
        {"complete", descriptor(5, Json::array({"HKEY_CURRENT_USER\\x"})), true},
        {"lowest id", descriptor(-2147483648LL, Json::array()), true},
        {"empty install", Json{{"id", 1}, {"install", ""}}, false},
        {"install not JSON", Json{{"id", 2}, {"install", "{x"}}, false},
        {"install not a text", Json{{"id", 2}, {"install", Json::object()}}, false},
        {"lnkName missing", Json{{"id", 3}, {"install", without_lnk.dump()}}, false},
        {"id past 32 bits", descriptor(2147483648LL, Json::array()), false},
        {"id a text", descriptor("5", Json::array()), false},
        {"id missing", Json{{"install", Json::parse(descriptor(5, Json::array())["install"].get<std::string>()).dump()}},
         false},
        {"regPaths with a number", Json{{"id", 6}, {"install", mistyped.dump()}}, false},
        {"description not an object", Json{{"id", 7}, {"install", "[1]"}}, false},
        {"element not an object", Json::array({1}), false},
        // JSON texts nested past the bound inside the install text.
        {"deep platform alone", Json{{"id", 8}, {"install", R"({"platform":)" + nested(100'000) + "}"}}, false},
        {"deep platform", Json{{"id", 8}, {"install", install_with("platform", nested(100'000))}}, false},
        {"deep mainProcess", Json{{"id", 8}, {"install", install_with("mainProcess", nested(100'000))}}, false},
        {"deep regPaths", Json{{"id", 8}, {"install", install_with("regPaths", nested(100'000))}}, false},
        {"regPaths at the bound", Json{{"id", 8}, {"install", install_with("regPaths", nested(511))}}, false},
        {"deep id", Json{{"id", Json::parse(nested(512))}, {"install", install_with("platform", R"("steam")")}}, false},
        {"install then a NUL", Json{{"id", 9}, {"install", install_with("platform", R"("steam")") + '\0'}}, false},
        {"install then a NUL and more", Json{{"id", 9}, {"install", install_with("platform", R"("steam")") + '\0' + "}"}},
         false},
        {"complete text", Json{{"id", 9}, {"install", install_with("platform", R"("steam")")}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analysis_install_params_value(c.element).has_value(), c.read);
    }
    auto p = analysis_install_params_value(descriptor(5, Json::array({"A", "B"}), "epic"));
    ASSERT_TRUE(p);
    // Compares the fields in order: id, platform, main process, link name, link target and
    // registry paths.
    EXPECT_EQ(*p, (PlatformInstalledParams{5, "epic", "steam.exe", "Steam", "steam.exe", {"A", "B"}}));
}

// The first backslash ends the root and the last one starts the value name; what lies between is
// the key.
TEST(SplitRegPath, RootKeyAndValue) {
    struct Case {
        const char* path;
        RegPath split;
    };
    // A last part of exactly "command" or "Command" belongs to the key, and the empty value name
    // then means the key's default value; "mycommand" is an ordinary value name. With two parts
    // the key is empty. Doubled backslashes stay in the key, and a trailing one gives an empty
    // value name. Without any backslash even the root stays empty.
    const Case cases[] = {
        {"HKEY_CURRENT_USER\\Software\\Valve\\Steam\\SteamPath", {"HKEY_CURRENT_USER", "Software\\Valve\\Steam", "SteamPath"}},
        {"HKEY_CLASSES_ROOT\\steam\\Shell\\Open\\command", {"HKEY_CLASSES_ROOT", "steam\\Shell\\Open\\command", ""}},
        {"HKEY_CLASSES_ROOT\\steam\\Shell\\Open\\Command", {"HKEY_CLASSES_ROOT", "steam\\Shell\\Open\\Command", ""}},
        {"HKEY_CLASSES_ROOT\\steam\\mycommand", {"HKEY_CLASSES_ROOT", "steam", "mycommand"}},
        {"HKEY_LOCAL_MACHINE\\InstallPath", {"HKEY_LOCAL_MACHINE", "", "InstallPath"}},
        {"HKEY_LOCAL_MACHINE\\\\a\\\\b\\", {"HKEY_LOCAL_MACHINE", "\\a\\\\b", ""}},
        {"HKEY_USERS", {"", "", ""}},
        {"", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(split_reg_path(c.path), c.split);
    }
}

// Quotes at the ends go, slashes become backslashes, and the text is cut at the last ".exe".
TEST(CleanInstallPath, QuotesExeAndSlashes) {
    struct Case {
        const char* value;
        const char* cleaned;
    };
    // In the first case the cut also drops the closing quote and the ",0" after it. In the third,
    // the cut is at the second ".exe", so a directory named A.exe survives. What remains is the
    // program's path without its ending, not its directory. The match is case-sensitive:
    // "C:\Game.EXE" stays whole.
    const Case cases[] = {
        {"\"C:\\Games\\Example\\example.exe\",0", "C:\\Games\\Example\\example"},
        {"'D:\\Apps'", "D:\\Apps"},
        {"C:\\A.exe\\b.exe -x", "C:\\A.exe\\b"},
        {"c:/games/example", "c:\\games\\example"},
        {"\"'\"E:\\X\"'\"", "E:\\X"},
        {"C:\\Game.EXE", "C:\\Game.EXE"},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(clean_install_path(c.value), c.cleaned);
    }
}

// A registry of its own with the values a machine would hold.
struct RegistryWorld {
    // Declared before the environment value, which is built from its path. In reverse order the
    // setting is then taken back before the directory goes.
    ScratchDir dir;
    ScopedEnv registry{"PLOVIN_REGISTRY_DIR", dir.str()};

    // The key is created first so that the value has a place to go. An empty key stands for the
    // root itself, and an empty name for the default value.
    void set(RegistryRoot root, const std::string& key, const std::string& name, const RegistryValue& value) {
        ASSERT_TRUE(platform::registry_create_key(root, key));
        ASSERT_TRUE(platform::registry_set_value(root, key, name, value));
    }
    // Reads back what the call stored for a platform. Any failed read, such as a missing key,
    // comes out as nullopt.
    std::optional<std::string> cached(std::string_view platform) {
        auto v = platform::registry_get_string(static_config::game_path_root, static_config::game_path_key, platform);
        return v ? std::optional(*v) : std::nullopt;
    }
    // Runs the call and checks the fixed parts of a successful answer, leaving the data for the
    // test to compare. On failure it returns null, so the caller's comparison fails too instead of
    // reading an absent result.
    Json answer(const Json& install_params) {
        auto r = get_platform_install_status(install_params);
        EXPECT_TRUE(r) << r.error();
        if (!r) return nullptr;
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->msg, "成功");
        return r->data;
    }
};

// Builds the expected data in answer order. An id may occur more than once, and entries({}) still
// holds installParams as an empty array, not as null.
Json entries(std::initializer_list<std::pair<int, std::string>> list) {
    Json out = Json::array();
    for (const auto& [id, path] : list) out.push_back(Json{{"id", id}, {"path", path}});
    return Json{{"installParams", out}};
}

TEST(PlatformInstallStatus, NotAnArrayIsRefused) {
    RegistryWorld w;
    // Null counts as a wrong kind here and not as an empty list. The empty array further down is
    // accepted and gives an empty answer.
    for (const Json& v : {Json::object(), Json("x"), Json(nullptr)}) {
        auto r = get_platform_install_status(v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "获取失败");
    }
    EXPECT_EQ(w.answer(Json::array()), entries({}));
    // With nothing found, not even the key that holds the cache is created.
    EXPECT_FALSE(platform::registry_open_key(static_config::game_path_root, static_config::game_path_key));
}

// Each case fills a fresh registry, asks once, and compares both the answer and the path cached
// for steam.
TEST(PlatformInstallStatus, ValuesFoundAreAnsweredAndCached) {
    struct Case {
        const char* name;
        std::function<void(RegistryWorld&)> given;
        Json install_params;
        Json answer;
        // One path per platform. The descriptors here are all for steam, so with several hits the
        // last one stays in the cache.
        std::optional<std::string> cached;
    };
    // Makes a setup step for a single value under the current user. It captures by copy because
    // the step runs long after this call has returned.
    const auto hkcu = [](const char* key, const char* name, RegistryValue v) {
        return [=](RegistryWorld& w) { w.set(RegistryRoot::current_user, key, name, v); };
    };
    // The cases vary the registry and the descriptors together. Root names must match exactly:
    // HKCU, the lower-case name and an empty root find nothing although the value exists.
    const Case cases[] = {
        {"slashes made backslashes", hkcu("Software\\Ex", "Path", RegistryValue::string("c:/games/example")),
         Json::array({descriptor(5, {"HKEY_CURRENT_USER\\Software\\Ex\\Path"})}), entries({{5, "c:\\games\\example"}}),
         "c:\\games\\example"},
        {"only the fifth of five is read", hkcu("Software\\Ex", "Path", RegistryValue::string("D:\\Ex")),
         [] {
             // Four unusable descriptors precede the good one, to show that they are skipped
             // without ending the loop. The fourth is complete apart from an id of 2147483648,
             // which is too large.
             Json without_lnk = Json::parse(descriptor(3, Json::array())["install"].get<std::string>());
             without_lnk.erase("lnkName");
             return Json::array({Json{{"id", 1}, {"install", ""}}, Json{{"id", 2}, {"install", "nope"}},
                                 Json{{"id", 3}, {"install", without_lnk.dump()}},
                                 descriptor(2147483648LL, {"HKEY_CURRENT_USER\\Software\\Ex\\Path"}),
                                 descriptor(5, {"HKEY_CURRENT_USER\\Software\\Ex\\Path"})});
         }(),
         entries({{5, "D:\\Ex"}}), "D:\\Ex"},
        {"roots by their exact names", hkcu("Software\\Ex", "Path", RegistryValue::string("D:\\Ex")),
         Json::array({descriptor(1, {"HKCU\\Software\\Ex\\Path", "hkey_current_user\\Software\\Ex\\Path",
                                     "\\Software\\Ex\\Path"})}),
         entries({}), std::nullopt},
        {"command reads the default value",
         [](RegistryWorld& w) {
             // The default value holds a whole command line. Cleaning drops the leading quote and
             // cuts at ".exe", which leaves C:\Steam\steam.
             w.set(RegistryRoot::classes_root, "steam\\Shell\\Open\\command", "",
                   RegistryValue::string("\"C:\\Steam\\steam.exe\" -- \"%1\""));
             // A decoy: it would be read if the last part were taken as a value name. The second
             // descriptor spells the part "Command" and still finds the key "command", so key
             // names match regardless of case.
             w.set(RegistryRoot::classes_root, "steam\\Shell\\Open", "Command", RegistryValue::string("E:\\Wrong"));
         },
         Json::array({descriptor(1, {"HKEY_CLASSES_ROOT\\steam\\Shell\\Open\\command"}),
                      descriptor(2, {"HKEY_CLASSES_ROOT\\steam\\Shell\\Open\\Command"})}),
         entries({{1, "C:\\Steam\\steam"}, {2, "C:\\Steam\\steam"}}), "C:\\Steam\\steam"},
        {"mycommand is a value name",
         [](RegistryWorld& w) {
             w.set(RegistryRoot::classes_root, "app", "mycommand", RegistryValue::string("D:\\Value"));
             // The opposite decoy: it would be read if "mycommand" were taken as part of the key.
             w.set(RegistryRoot::classes_root, "app\\mycommand", "", RegistryValue::string("D:\\Default"));
         },
         Json::array({descriptor(1, {"HKEY_CLASSES_ROOT\\app\\mycommand"})}), entries({{1, "D:\\Value"}}),
         "D:\\Value"},
        {"two components read the root key",
         [](RegistryWorld& w) { w.set(RegistryRoot::local_machine, "", "InstallPath", RegistryValue::string("F:\\R")); },
         Json::array({descriptor(1, {"HKEY_LOCAL_MACHINE\\InstallPath"})}), entries({{1, "F:\\R"}}), "F:\\R"},
        {"two values of one descriptor",
         [](RegistryWorld& w) {
             // Both values are answered under id 9 in the order of the descriptor's paths, and
             // D:\Second, read last, is the one cached.
             w.set(RegistryRoot::current_user, "A", "P", RegistryValue::string("D:\\First"));
             // An expandable string is read like a plain one.
             w.set(RegistryRoot::local_machine, "B", "P", RegistryValue::expand_string("D:\\Second"));
         },
         Json::array({descriptor(9, {"HKEY_CURRENT_USER\\A\\P", "HKEY_LOCAL_MACHINE\\B\\P"})}),
         entries({{9, "D:\\First"}, {9, "D:\\Second"}}), "D:\\Second"},
        {"multi string and other types",
         [](RegistryWorld& w) {
             // A multi string with one text gives that text. The number and the missing value
             // beside it are passed over without an error.
             w.set(RegistryRoot::current_user, "A", "Multi", RegistryValue::multi_string({"D:\\One"}));
             w.set(RegistryRoot::current_user, "A", "Number", RegistryValue::dword(5));
         },
         Json::array({descriptor(1, {"HKEY_CURRENT_USER\\A\\Multi", "HKEY_CURRENT_USER\\A\\Number",
                                     "HKEY_CURRENT_USER\\A\\Missing"})}),
         entries({{1, "D:\\One"}}), "D:\\One"},
        {"an absolute path of this machine", hkcu("A", "P", RegistryValue::string("/opt/games/steam")),
         Json::array({descriptor(1, {"HKEY_CURRENT_USER\\A\\P"})}), entries({{1, "\\opt\\games\\steam"}}),
         "\\opt\\games\\steam"},
        {"network, relative, empty and control texts are refused",
         [](RegistryWorld& w) {
             // Network paths are refused in both spellings, since the slashes of the next value
             // turn into the same two leading backslashes when cleaned.
             w.set(RegistryRoot::current_user, "A", "Net", RegistryValue::string("\\\\host\\share\\steam"));
             w.set(RegistryRoot::current_user, "A", "Net2", RegistryValue::string("//host/share/steam.exe"));
             w.set(RegistryRoot::current_user, "A", "Rel", RegistryValue::string("games\\steam"));
             // Two quotes are all it holds, so nothing is left after cleaning.
             w.set(RegistryRoot::current_user, "A", "Empty", RegistryValue::string("\"\""));
             // The line break inside the text is a control character, which is enough to refuse an
             // otherwise good path.
             w.set(RegistryRoot::current_user, "A", "Ctl", RegistryValue::string("D:\\a\nb"));
             // Text that is no path at all must appear neither in the answer nor in the cache.
             w.set(RegistryRoot::current_user, "A", "Secret", RegistryValue::string("hunter2"));
         },
         Json::array({descriptor(1, {"HKEY_CURRENT_USER\\A\\Net", "HKEY_CURRENT_USER\\A\\Net2",
                                     "HKEY_CURRENT_USER\\A\\Rel", "HKEY_CURRENT_USER\\A\\Empty",
                                     "HKEY_CURRENT_USER\\A\\Ctl", "HKEY_CURRENT_USER\\A\\Secret"})}),
         entries({}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each case; otherwise values and cached paths of an earlier case would
        // show up in the next.
        RegistryWorld w;
        c.given(w);
        EXPECT_EQ(w.answer(c.install_params), c.answer);
        EXPECT_EQ(w.cached("steam"), c.cached);
    }
}

TEST(PlatformInstallStatus, AMissingKeyIsNotCreated) {
    RegistryWorld w;
    EXPECT_EQ(w.answer(Json::array({descriptor(1, {"HKEY_CURRENT_USER\\No\\Such\\Key\\P"})})), entries({}));
    // Reading must not create keys on the way. Both the full key and its first part are checked,
    // as either could be left behind.
    EXPECT_FALSE(platform::registry_open_key(RegistryRoot::current_user, "No\\Such\\Key"));
    EXPECT_FALSE(platform::registry_open_key(RegistryRoot::current_user, "No"));
}

}  // namespace
}  // namespace plovin::services::vund
