/*
 * Checks the cache of game folders kept in the registry and the lookup that fills it from a
 * running process. A GamePathWorld gives a test an own registry folder, through a scoped
 * environment variable, and an in-memory process table. The cache tests write values and read them
 * back. The table-driven test prepares both sources, calls get_game_path with the fake lookup,
 * then compares the answer, whether the processes were consulted and what the registry holds
 * afterwards.
 */
#include "game_platform/game_path.hpp"

#include "platform/registry.hpp"
#include "static_config/vund.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace plovin::game_platform {
namespace {

using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;

// A registry of its own and a process table that the test writes.
struct GamePathWorld {
    // Must stay ahead of registry: members are initialised in declaration order and registry's
    // initialiser calls dir.str(). On the way out the variable goes before the folder it names.
    ScratchDir dir;
    ScopedEnv registry{"PLOVIN_REGISTRY_DIR", dir.str()};
    std::string running;      // name of the one running process, empty: none
    std::string image;        // its image path; empty: unreadable
    int lookups = 0;

    // Both functions hold this, so the result must not outlive the world; changes made to running
    // or image after the call are still seen.
    ProcessLookup lookup() {
        return {[this](std::string_view name) -> std::uint32_t {
                    // Counted before the name is compared, so a search that finds nothing still
                    // shows as a lookup.
                    ++lookups;
                    return !running.empty() && name == running ? 4242 : 0;
                },
                [this](std::uint32_t pid) -> std::optional<std::string> {
                    if (pid != 4242 || image.empty()) return std::nullopt;
                    return image;
                }};
    }
    // Reads the registry directly, so the stored value is checked without going through the cache
    // reader.
    std::optional<std::string> cached(std::string_view platform) {
        auto v = platform::registry_get_string(static_config::game_path_root, static_config::game_path_key, platform);
        return v ? std::optional(*v) : std::nullopt;
    }
};

TEST(GamePathCache, StoresAndReadsBackPerPlatform) {
    GamePathWorld w;
    EXPECT_FALSE(get_game_path_from_registry("steam"));
    // The read created the key.
    EXPECT_TRUE(platform::registry_open_key(static_config::game_path_root, static_config::game_path_key));

    ASSERT_TRUE(set_game_path("steam", "D:\\Steam"));
    ASSERT_TRUE(set_game_path("epic", "E:\\Epic"));
    ASSERT_TRUE(set_game_path("steam", "F:\\Steam"));
    ASSERT_TRUE(set_game_path("", "default"));
    EXPECT_EQ(get_game_path_from_registry("steam"), "F:\\Steam");
    EXPECT_EQ(get_game_path_from_registry("epic"), "E:\\Epic");
    EXPECT_EQ(get_game_path_from_registry(""), "default");
}

TEST(GamePathCache, ValuesOfOtherTypesCountAsMissing) {
    GamePathWorld w;
    using platform::RegistryValue;
    ASSERT_TRUE(platform::registry_create_key(static_config::game_path_root, static_config::game_path_key));
    // ASSERT_TRUE returns from the lambda alone, which must therefore return void; the test body
    // goes on after a failed write.
    const auto set = [](const char* name, const RegistryValue& v) {
        ASSERT_TRUE(platform::registry_set_value(static_config::game_path_root, static_config::game_path_key, name, v));
    };
    set("dword", RegistryValue::dword(7));
    set("expand", RegistryValue::expand_string("%ProgramFiles%\\Steam"));
    set("multi", RegistryValue::multi_string({"a", "b"}));
    EXPECT_FALSE(get_game_path_from_registry("dword"));
    // Only the number above counts as missing. The expandable text comes back with %ProgramFiles%
    // left as written, and the list's two texts are joined by a newline.
    EXPECT_EQ(get_game_path_from_registry("expand"), "%ProgramFiles%\\Steam");
    EXPECT_EQ(get_game_path_from_registry("multi"), "a\nb");
}

struct LookupCase {
    const char* name;
    // nullopt leaves the cache untouched, while an empty text is really written and must still
    // lead to the process lookup.
    std::optional<std::string> cached;
    std::string exe;
    std::string running;
    std::string image;
    std::string answer;
    std::optional<std::string> stored;
    bool looked_at_processes;
};

TEST(GetGamePath, CacheFirstThenTheRunningProcess) {
    const LookupCase cases[] = {
        {"cached value wins", "D:\\Steam", "steam.exe", "steam.exe", "/x/steam.exe", "D:\\Steam", "D:\\Steam", false},
        {"empty cached value falls back", "", "steam.exe", "steam.exe", "D:\\Steam\\steam.exe", "D:\\Steam",
         "D:\\Steam", true},
        {"steam.exe gives its folder", std::nullopt, "steam.exe", "steam.exe", "D:\\Steam\\steam.exe", "D:\\Steam",
         "D:\\Steam", true},
        {"steam.exe on this machine", std::nullopt, "steam.exe", "steam.exe", "/opt/steam/steam.exe", "/opt/steam",
         "/opt/steam", true},
        {"other executables give their path", std::nullopt, "game.exe", "game.exe", "E:\\G\\game.exe",
         "E:\\G\\game.exe", "E:\\G\\game.exe", true},
        {"Steam.exe is not steam.exe", std::nullopt, "Steam.exe", "Steam.exe", "D:\\Steam\\Steam.exe",
         "D:\\Steam\\Steam.exe", "D:\\Steam\\Steam.exe", true},
        {"nothing running", std::nullopt, "steam.exe", "", "", "", std::nullopt, true},
        {"image unreadable", std::nullopt, "steam.exe", "steam.exe", "", "", std::nullopt, true},
    };
    // The name is compared exactly: steam.exe at D:\Steam\steam.exe answers D:\Steam, but
    // Steam.exe answers its full path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GamePathWorld w;
        if (c.cached) {
            ASSERT_TRUE(set_game_path("steam", *c.cached));
        }
        w.running = c.running;
        w.image = c.image;
        EXPECT_EQ(get_game_path("steam", c.exe, w.lookup()), c.answer);
        EXPECT_EQ(w.lookups > 0, c.looked_at_processes);
        if (c.stored) {
            EXPECT_EQ(w.cached("steam"), c.stored);
        } else {
            // A failed lookup may leave the value absent or empty; both read as a miss next time.
            EXPECT_EQ(w.cached("steam").value_or(""), "");
        }
    }
}

}  // namespace
}  // namespace plovin::game_platform
