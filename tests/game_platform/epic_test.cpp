/*
 * Writes Epic launcher manifests into scratch folders and checks which installs
 * epic_installed_apps reports, then hands manifest texts straight to epic_read_manifest. The
 * listing function takes no arguments, so PLOVIN_PROGRAMDATA is what leads it to the test's files
 * and has to be set before the call. An install counts when its manifest is readable and marked
 * complete and its executable is a file that can be found.
 */
#include "game_platform/epic.hpp"

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace plovin::game_platform {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::spit;

using Json = nlohmann::ordered_json;

// The launcher's manifest folder inside a scratch program-data folder.
struct EpicWorld {
    // Has to stay the first member: the two below use it in their initialisers, and members are
    // initialised in the order of declaration.
    ScratchDir dir;
    ScopedEnv program_data{"PLOVIN_PROGRAMDATA", dir / "ProgramData"};
    fs::path manifests = dir.path() / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";

    void item(const std::string& file, const Json& manifest) { spit(manifests / file, manifest.dump()); }
    // Makes an install folder with an executable in it and returns its location for the manifest.
    // Two bytes are enough, as no case depends on the contents.
    std::string game(const std::string& name) {
        const fs::path folder = dir.path() / "games" / name;
        spit(folder / "bin" / "Game.exe", "MZ");
        return folder.string();
    }
};

// The flag is a Json value and not a bool, so that a case can pass the text "false", or a
// discarded value to leave the key out. The default executable is written with a backslash, as in
// Windows manifests, and has to lead to the bin/Game.exe made by game().
Json manifest(const std::string& name, const std::string& location, Json incomplete = false,
              const std::string& exe = "bin\\Game.exe") {
    Json m{{"AppName", name}, {"InstallLocation", location}, {"LaunchExecutable", exe}};
    if (!incomplete.is_discarded()) m["bIsIncompleteInstall"] = incomplete;
    return m;
}

TEST(EpicManifests, OnlyCompleteInstallsWithTheirExecutableCount) {
    struct Case {
        const char* name;
        // Called once the case's world exists, because most cases must create files there before a
        // manifest can point to them.
        std::function<Json(EpicWorld&)> make;
        bool counts;
    };
    const Json missing = Json::value_t::discarded;
    const Case cases[] = {
        {"complete, executable present", [](EpicWorld& w) { return manifest("Fortune", w.game("a")); }, true},
        {"flag missing", [&](EpicWorld& w) { return manifest("Fortune", w.game("a"), missing); }, false},
        {"flag as the text false", [](EpicWorld& w) { return manifest("Fortune", w.game("a"), "false"); }, false},
        {"incomplete", [](EpicWorld& w) { return manifest("Fortune", w.game("a"), true); }, false},
        {"executable missing", [](EpicWorld& w) { return manifest("Fortune", w.dir / "nothing"); }, false},
        {"executable is a folder",
         [](EpicWorld& w) { return manifest("Fortune", w.game("a"), false, "bin"); }, false},
        {"executable through a link",
         [](EpicWorld& w) {
             const std::string location = w.game("a");
             // The manifest names the link, not its target, so the file check has to follow links.
             fs::create_symlink(fs::path(location) / "bin" / "Game.exe", fs::path(location) / "Link.exe");
             return manifest("Fortune", location, false, "Link.exe");
         },
         true},
        {"empty AppName", [](EpicWorld& w) { return manifest("", w.game("a")); }, false},
        {"empty LaunchExecutable", [](EpicWorld& w) { return manifest("Fortune", w.game("a"), false, ""); }, false},
        {"AppName not a text",
         [](EpicWorld& w) {
             // Starts from a manifest that would count and spoils one value, so nothing else can
             // be the reason for the rejection.
             auto m = manifest("Fortune", w.game("a"));
             m["AppName"] = 5;
             return m;
         },
         false},
        {"install location under program data",
         [](EpicWorld& w) {
             // The file lies in the scratch folder while the manifest says C:\ProgramData. The
             // case counts only if that prefix is mapped to the folder in PLOVIN_PROGRAMDATA.
             spit(w.dir.path() / "ProgramData" / "Games" / "B" / "Game.exe", "MZ");
             return manifest("Fortune", "C:\\ProgramData\\Games\\B", false, "Game.exe");
         },
         true},
        {"install location on another drive", [](EpicWorld&) { return manifest("Fortune", "D:\\Games\\A"); }, false},
        {"network install location", [](EpicWorld&) { return manifest("Fortune", "\\\\host\\Games\\A"); }, false},
        {"relative install location", [](EpicWorld&) { return manifest("Fortune", "games\\a"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, so the folder holds a single manifest and no result carries
        // over.
        EpicWorld w;
        w.item("A.item", c.make(w));
        EXPECT_EQ(epic_installed_apps(), c.counts ? std::vector<std::string>{"epic:Fortune"} : std::vector<std::string>{});
    }
}

TEST(EpicManifests, FilesOtherThanItemManifestsAreNotRead) {
    EpicWorld w;
    // The four well-formed manifests share one valid install, which leaves the file name as the
    // reason for taking or skipping them. The extension must be lower case, and a bare ".item"
    // does not count; std::filesystem sees that as a name without an extension.
    const std::string location = w.game("a");
    w.item("ok.item", manifest("One", location));
    w.item("upper.ITEM", manifest("Two", location));
    w.item("other.json", manifest("Three", location));
    w.item(".item", manifest("Four", location));
    // Text that does not parse and JSON that is no object are skipped without losing the good
    // manifest beside them.
    spit(w.manifests / "broken.item", "{\"AppName\": ");
    spit(w.manifests / "array.item", "[1, 2]");
    EXPECT_EQ(epic_installed_apps(), std::vector<std::string>{"epic:One"});
}

TEST(EpicManifests, NoManifestFolderGivesNothing) {
    ScratchDir dir;
    // This folder is never created: a missing launcher has to give an empty list, not an error.
    ScopedEnv program_data("PLOVIN_PROGRAMDATA", dir / "absent");
    EXPECT_TRUE(epic_installed_apps().empty());
}

TEST(EpicManifestReader, ReadsTheFourKeys) {
    auto m = epic_read_manifest(
        R"({"AppName": "Fortune", "bIsIncompleteInstall": false, "InstallLocation": "C:\\G", "LaunchExecutable": "g.exe", "x": 1})");
    ASSERT_TRUE(m);
    // The unknown key "x" does no harm, but each missing key matters: the last text below lacks
    // the completeness flag and is refused, not taken as complete.
    EXPECT_EQ(*m, (EpicManifest{"Fortune", false, "C:\\G", "g.exe"}));
    EXPECT_FALSE(epic_read_manifest("not json"));
    EXPECT_FALSE(epic_read_manifest(R"({"AppName": "A", "InstallLocation": "C:\\G", "LaunchExecutable": "g"})"));
}

// A value nested past the bound, with keys after it, is no manifest; one
// within the bound is passed over like any other unknown key.
TEST(EpicManifestReader, DeepValuesAndNulBytes) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Kept without braces so that the deep value can go before or after the keys. With the keys
    // first, a reader that stopped as soon as it had all four would wrongly accept the text.
    const std::string keys = R"("AppName":"A","bIsIncompleteInstall":false,"InstallLocation":"C:\\G","LaunchExecutable":"g.exe")";
    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    // The object itself is one level, so nested(511) makes 512 and is still read. The NUL is added
    // as a counted string, because a plain literal would end there; text behind it must make the
    // manifest unreadable, not be cut off.
    const Case cases[] = {
        {"deep_value_then_the_keys", "{\"x\":" + nested(60'000) + "," + keys + "}", false},
        {"keys_then_a_deep_value", "{" + keys + ",\"x\":" + nested(100'000) + "}", false},
        {"value_at_the_bound_then_the_keys", "{\"x\":" + nested(511) + "," + keys + "}", true},
        {"nul_after_the_manifest", "{" + keys + "}" + std::string(1, '\0') + "garbage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = epic_read_manifest(c.text);
        EXPECT_EQ(m.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(*m, (EpicManifest{"A", false, "C:\\G", "g.exe"}));
        }
    }
}

}  // namespace
}  // namespace plovin::game_platform
