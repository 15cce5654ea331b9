/*
 * Checks how installed Steam apps are found, from the Steam folder to the list of "steam:<appid>"
 * names. A SteamWorld caches a scratch Steam folder as the game path, and its helpers write the
 * library list and app manifests beneath it. steam_installed_apps then takes that folder, walks
 * the libraries in config/libraryfolders.vdf and reads the manifests in their steamapps folders.
 * The tests vary one stage at a time: manifest fields, library keys and paths, and finally where
 * the Steam folder itself comes from.
 */
#include "game_platform/steam.hpp"

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace plovin::game_platform {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::spit;

// With no process to find, the Steam folder can come from the cache alone.
ProcessLookup nothing_running() {
    return {[](std::string_view) -> std::uint32_t { return 0; },
            [](std::uint32_t) -> std::optional<std::string> { return std::nullopt; }};
}

// An empty argument leaves its whole line out instead of writing an empty value, so
// manifest("440", "") is a manifest without StateFlags.
std::string manifest(std::string_view appid, std::string_view flags, std::string_view dir = "Game") {
    std::string text = "\"AppState\"\n{\n";
    if (!appid.empty()) text += "\t\"appid\"\t\t\"" + std::string(appid) + "\"\n";
    if (!flags.empty()) text += "\t\"StateFlags\"\t\t\"" + std::string(flags) + "\"\n";
    if (!dir.empty()) text += "\t\"installdir\"\t\t\"" + std::string(dir) + "\"\n";
    return text + "}\n";
}

// A Steam folder in a scratch folder, named by the game-path cache.
struct SteamWorld {
    // The order of the three members matters: registry and steam are both built from dir.
    ScratchDir dir;
    ScopedEnv registry{"PLOVIN_REGISTRY_DIR", dir / "registry"};
    std::string steam = dir / "steam";

    // Runs after the members are initialised, so the path lands in the scratch registry. EXPECT is
    // used because a fatal gtest assertion cannot stand in a constructor.
    SteamWorld() { EXPECT_TRUE(set_game_path("steam", steam)); }

    void libraries(const std::vector<std::pair<std::string, std::string>>& keys_and_paths) {
        std::string text = "\"libraryfolders\"\n{\n";
        for (const auto& [key, path] : keys_and_paths) {
            std::string escaped;
            // KeyValues text reads a doubled backslash as one, so \\host\share has to be written
            // as \\\\host\\share to arrive unchanged.
            for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
            text += "\t\"" + key + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped + "\"\n\t}\n";
        }
        spit(fs::path(steam) / "config" / "libraryfolders.vdf", text + "}\n");
    }
    // A relative library resolves against the working folder, which the test of relative libraries
    // relies on.
    void app(const std::string& library, const std::string& file, const std::string& text) {
        spit(fs::path(library) / "steamapps" / file, text);
    }
};

// Makes the comparison independent of the order in which apps are found.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

TEST(SteamManifest, StateFlagsDecideWhetherAnAppCounts) {
    struct Case {
        const char* flags;
        bool counts;
    };
    // The bit of value 4 decides, in a text that must be a whole number: 6 is 4+2 and counts, 1026
    // is 1024+2 and does not. In two's complement -4 ends in the bits 100, so it counts as well.
    // One sign is accepted, but a leading blank, trailing letters or two signs are not.
    const Case cases[] = {{"4", true},   {"6", true},     {"+4", true},          {"-4", true},
                          {"2", false},  {"1026", false}, {"0", false},          {"abc", false},
                          {"4x", false}, {" 4", false},   {"2147483648", false}, {"+-4", false},
                          {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("StateFlags ") + c.flags);
        // A new world for each row, so no manifest of an earlier row is found again.
        SteamWorld w;
        w.libraries({{"0", w.steam}});
        w.app(w.steam, "appmanifest_730.acf", manifest("730", c.flags));
        EXPECT_EQ(steam_installed_apps(nothing_running()),
                  c.counts ? std::vector<std::string>{"steam:730"} : std::vector<std::string>{});
    }
}

TEST(SteamManifest, IncompleteManifestsAndTheRuntimeAppAreLeftOut) {
    SteamWorld w;
    w.libraries({{"0", w.steam}});
    // The one entry that counts; it also shows that the file name needs no appmanifest_ prefix.
    w.app(w.steam, "a.acf", manifest("730", "4"));
    // Complete and flagged as installed, so its id alone keeps it out.
    w.app(w.steam, "b.acf", manifest("228980", "4"));
    w.app(w.steam, "c.acf", manifest("", "4"));
    w.app(w.steam, "d.acf", manifest("440", ""));
    w.app(w.steam, "e.acf", manifest("570", "4", ""));
    // Here appid holds an object where a text is needed; the next two have a text in place of the
    // AppState object and a document cut off inside a string.
    w.app(w.steam, "g.acf", "\"AppState\" { \"appid\" { } \"StateFlags\" \"4\" \"installdir\" \"x\" }");
    w.app(w.steam, "h.acf", "\"AppState\" \"flat\"");
    w.app(w.steam, "i.acf", "\"AppState\" { \"appid\" \"1");
    // The extension is compared with its case, so .ACF does not match.
    w.app(w.steam, "Upper.ACF", manifest("10", "4"));
    w.app(w.steam, "noext", manifest("20", "4"));
    // std::filesystem treats a leading dot as part of the stem, so this name has no extension at
    // all.
    w.app(w.steam, ".acf", manifest("30", "4"));
    w.app(w.steam, "x.acf.bak", manifest("40", "4"));
    // A directory with the right extension must be passed over, not opened as a manifest.
    fs::create_directories(fs::path(w.steam) / "steamapps" / "folder.acf");
    EXPECT_EQ(steam_installed_apps(nothing_running()), std::vector<std::string>{"steam:730"});
}

TEST(SteamLibraries, KeysAreWalkedFromZeroUntilTheFirstGap) {
    SteamWorld w;
    const std::string lib1 = w.dir / "lib1";
    const std::string lib3 = w.dir / "lib3";
    // Key 2 is absent, so the walk ends after lib1 and lib3 is not reached, although it holds a
    // complete manifest.
    w.libraries({{"0", w.steam}, {"1", lib1}, {"3", lib3}});
    w.app(w.steam, "a.acf", manifest("730", "4"));
    w.app(lib1, "b.acf", manifest("440", "4"));
    w.app(lib3, "c.acf", manifest("570", "4"));
    EXPECT_EQ(steam_read_library_folders(fs::path(w.steam) / "config" / "libraryfolders.vdf"),
              (std::vector<std::string>{w.steam, lib1}));
    EXPECT_EQ(sorted(steam_installed_apps(nothing_running())), (std::vector<std::string>{"steam:440", "steam:730"}));
}

TEST(SteamLibraries, ListsThatNameNothingUsable) {
    struct Case {
        const char* name;
        std::string text;
        // nullopt means the list could not be read or parsed; an empty vector means it was parsed
        // but named no library.
        std::optional<std::vector<std::string>> libraries;
    };
    // In the first case key 0 has no path, which ends the walk before key 1 and its /a. The last
    // case has "l" as its top-level key and is still read, so that name is not checked.
    const Case cases[] = {
        {"key 0 without path", "\"libraryfolders\" { \"0\" { \"label\" \"x\" } \"1\" { \"path\" \"/a\" } }",
         std::vector<std::string>{}},
        {"path is an object", "\"libraryfolders\" { \"0\" { \"path\" { } } }", std::vector<std::string>{}},
        {"top level is a text", "\"libraryfolders\" \"x\"", std::vector<std::string>{}},
        {"empty document", "", std::vector<std::string>{}},
        {"not KeyValues", "\"libraryfolders\" {", std::nullopt},
        {"doubled backslashes read as one", "\"l\" { \"0\" { \"path\" \"D:\\\\Lib\" } }",
         std::vector<std::string>{"D:\\Lib"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        spit(dir.path() / "libraryfolders.vdf", c.text);
        EXPECT_EQ(steam_read_library_folders(dir.path() / "libraryfolders.vdf"), c.libraries);
    }
    EXPECT_EQ(steam_read_library_folders("/nonexistent/libraryfolders.vdf"), std::nullopt);
}

TEST(SteamLibraries, NetworkAndRelativeLibrariesAreNotRead) {
    SteamWorld w;
    // A relative library would resolve against the working folder; make one there to be sure it is not read.
    const fs::path cwd = fs::current_path();
    // The working folder belongs to the whole process. It has to change before the app is written
    // to "rel", and is put back before the comparison and before the scratch folder goes.
    fs::current_path(w.dir.path());
    w.app("rel", "a.acf", manifest("111", "4"));
    // A refused path is skipped without ending the walk, unlike a missing key: 0, 1 and 2 are
    // passed over and key 3 is still read.
    w.libraries({{"0", "\\\\host\\share"}, {"1", "//host/share"}, {"2", "rel"}, {"3", w.steam}});
    w.app(w.steam, "b.acf", manifest("730", "4"));
    auto apps = steam_installed_apps(nothing_running());
    fs::current_path(cwd);
    EXPECT_EQ(apps, std::vector<std::string>{"steam:730"});
}

TEST(SteamFolder, WithoutAUsableSteamFolderNothingIsRead) {
    struct Case {
        const char* name;
        std::optional<std::string> cached;
    };
    const Case cases[] = {{"no cached folder, no steam running", std::nullopt},
                          {"a drive path names nothing here", "D:\\Steam"},
                          {"network folder", "\\\\host\\Steam"},
                          {"folder without library list", "${dir}/empty"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ScopedEnv registry("PLOVIN_REGISTRY_DIR", dir / "registry");
        if (c.cached) {
            std::string path = *c.cached;
            // The scratch folder exists only once the case runs, so the table holds a placeholder;
            // 6 is the length of "${dir}".
            if (path.starts_with("${dir}")) path = dir.str() + path.substr(6);
            ASSERT_TRUE(set_game_path("steam", path));
        }
        EXPECT_TRUE(steam_installed_apps(nothing_running()).empty());
    }
}

TEST(SteamFolder, ARunningSteamNamesTheFolderAndIsCached) {
    SteamWorld w;
    // Hides the path that SteamWorld's constructor cached in the first registry, so the folder can
    // come only from the running process.
    ScopedEnv registry("PLOVIN_REGISTRY_DIR", w.dir / "registry2");
    w.libraries({{"0", w.steam}});
    w.app(w.steam, "a.acf", manifest("730", "4"));
    const std::string image = w.steam + "/steam.exe";
    ProcessLookup running{[](std::string_view name) -> std::uint32_t { return name == "steam.exe" ? 7 : 0; },
                          [image](std::uint32_t pid) -> std::optional<std::string> {
                              return pid == 7 ? std::optional(image) : std::nullopt;
                          }};
    EXPECT_EQ(steam_installed_apps(running), std::vector<std::string>{"steam:730"});
    // The folder is stored, not the image path, so a later call can do without the process.
    EXPECT_EQ(get_game_path_from_registry("steam"), w.steam);
}

}  // namespace
}  // namespace plovin::game_platform
