/*
 * Checks the text of ver.ini and config.ini, the two files written into a plugin's folder. The
 * fixture points PLOVIN_APPDATA at a scratch folder and fills the two sources of the values, the
 * config store and the application's own config.ini. A test may change a source or put older
 * plugin files in place, then runs the writers to their end with block_on and reads the result
 * from disk. The store is shared by the whole process, so it is filled before a test and emptied
 * after it.
 */
#include "services/plugins/plugin_files.hpp"

#include "runtime/log.hpp"
#include "static_config/app.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/path.hpp"

#include <gtest/gtest.h>

namespace plovin::services::plugins {
namespace {

using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The fresh config.ini of a store with channel "ch7" and published state "2",
// for an application config.ini with processName "Game.exe" and product "P".
const std::string fresh_config =
    "[app]\r\n"
    "CHANNEL=ch7\r\n"
    "test=0\r\n"
    "prd=0\r\n"
    "LogLevel=0\r\n"
    "box=1\r\n"
    "product=P\r\n"
    "disk_min_size=0\r\n"
    "error_code=0\r\n"
    "cloudgame_autosave=0\r\n"
    "apply_mod_error_code=0\r\n"
    "use_local_app=0\r\n"
    "use_local_gametools=0\r\n"
    "ProcessName=Game.exe\r\n"
    "PublishedState=2\r\n"
    "proxyUrl=\r\n"
    "DomainProxyUrl=\r\n"
    "orderid=\r\n"
    "CountryCode=\r\n"
    "dumpfile=\r\n"
    "\r\n"
    "[game]\r\n"
    "type=PL\r\n";

class PluginFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before write_app_ini below, which asks tools::config_dir where the application's
        // config.ini belongs.
        appdata_.emplace("PLOVIN_APPDATA", scratch_.str());
        set_store(Json{{"channel", "ch7"},
                       {"published_state", "2"},
                       {"client_version", {{"major", 2}, {"minor", 7}, {"patch", 31}}}});
        write_app_ini("[static]\r\nprocessName=Game.exe\r\nproduct=P\r\n");
    }
    void TearDown() override { set_store(Json::object()); }

    // The lock is a temporary that is released at the end of the statement, so a writer can take
    // it right afterwards.
    static void set_store(Json value) { *store::config_store().lock_blocking() = std::move(value); }
    static void write_app_ini(const std::string& text) {
        spit(fs::path(tools::config_dir(static_config::app_paths())) / "config.ini", text);
    }
    std::string ver_path() const { return scratch_ / "plugin/ver.ini"; }
    std::string config_path() const { return scratch_ / "plugin/config.ini"; }
    // ASSERT_TRUE in a helper ends the helper, not the test. What it checks also holds when the
    // file is left alone, which the test with unloadable files relies on.
    void write_version() { ASSERT_TRUE(runtime::block_on(plugin_version_write(ver_path()))); }
    void write_config() { ASSERT_TRUE(runtime::block_on(plugin_config_write(config_path(), app::AppHandle{"main"}))); }

    ScratchDir scratch_;
    // Declared after scratch_, so it is destroyed first, while the scratch folder still exists.
    std::optional<ScopedEnv> appdata_;
};

TEST_F(PluginFilesTest, FreshFilesHaveTheirExactLayout) {
    write_version();
    write_config();
    EXPECT_EQ(slurp(ver_path()), "[basic]\r\nver=1.2.7.31\r\n");
    EXPECT_EQ(slurp(config_path()), fresh_config);
}

TEST_F(PluginFilesTest, VersionText) {
    struct Case {
        std::uint64_t major, minor, patch;
        const char* want;
    };
    for (const auto& c : {Case{2, 7, 31, "1.2.7.31"}, Case{10, 0, 5, "1.10.0.5"}, Case{0, 0, 0, "1.0.0.0"}}) {
        EXPECT_EQ(plugin_version_text({c.major, c.minor, c.patch}), c.want) << c.want;
    }
}

TEST_F(PluginFilesTest, ExistingFilesKeepWhatTheWritersDoNotSet) {
    // CHANNEL is a key the writer sets, while mine and the section extra are unknown to it and
    // must survive.
    spit(config_path(), "[app]\r\nCHANNEL=old\r\nmine=kept\r\n[extra]\r\nk=v\r\n");
    spit(ver_path(), "\xEF\xBB\xBF[basic]\r\nver=1.0.0.1\r\nbuild=9\r\n[more]\r\nx=1\r\n");
    write_version();
    write_config();
    // The byte order mark is accepted on reading and not written back. ver is replaced in its
    // place, build stays after it, and a blank line now parts the sections.
    EXPECT_EQ(slurp(ver_path()), "[basic]\r\nver=1.2.7.31\r\nbuild=9\r\n\r\n[more]\r\nx=1\r\n");
    const std::string config = slurp(config_path());
    // A key that exists keeps its position, and missing keys go after the section's last one, so
    // test=0 follows mine=kept.
    EXPECT_TRUE(config.starts_with("[app]\r\nCHANNEL=ch7\r\nmine=kept\r\ntest=0\r\n")) << config;
    // The file had no section game, so it is added behind extra, the last one there.
    EXPECT_NE(config.find("\r\n\r\n[extra]\r\nk=v\r\n\r\n[game]\r\ntype=PL\r\n"), std::string::npos) << config;
    EXPECT_EQ(config.find("old"), std::string::npos);
}

TEST_F(PluginFilesTest, ChineseProductIsWrittenRaw) {
    write_app_ini("[static]\r\nprocessName=游戏.exe\r\nproduct=云存档\r\n");
    write_config();
    const std::string config = slurp(config_path());
    // The line breaks in the searched text tie the key to the start of a line and the value to its
    // end.
    EXPECT_NE(config.find("\r\nproduct=云存档\r\n"), std::string::npos) << config;
    EXPECT_NE(config.find("\r\nProcessName=游戏.exe\r\n"), std::string::npos) << config;
}

TEST_F(PluginFilesTest, MissingSourcesGiveEmptyValues) {
    struct Case {
        const char* name;
        Json store;
        bool app_ini;
        std::vector<std::string> lines;  // expected in config.ini
    };
    const Case cases[] = {
        {"no application config.ini", Json{{"channel", "ch7"}, {"published_state", "2"}}, false,
         {"\r\nproduct=\r\n", "\r\nProcessName=\r\n", "CHANNEL=ch7\r\n"}},
        {"no channel or published state in the store", Json::object(), true,
         {"[app]\r\nCHANNEL=\r\n", "\r\nPublishedState=\r\n", "\r\nproduct=P\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The plugin's file must go because the writer keeps what it finds, so values of the
        // previous case could hide a missing one. The application's file goes because SetUp wrote
        // one.
        fs::remove(config_path(), ec);
        fs::remove(fs::path(tools::config_dir(static_config::app_paths())) / "config.ini", ec);
        if (c.app_ini) write_app_ini("[static]\r\nprocessName=Game.exe\r\nproduct=P\r\n");
        set_store(c.store);
        write_config();
        const std::string config = slurp(config_path());
        for (const auto& line : c.lines) EXPECT_NE(config.find(line), std::string::npos) << line << "\n" << config;
    }
}

TEST_F(PluginFilesTest, UnloadableFilesAndAMissingVersionLeaveFilesAlone) {
    // The byte 0xB9 can't begin a UTF-8 character, so the text fails to load as UTF-8.
    const std::string not_utf8 = "[app]\r\nCHANNEL=\xB9\xFA\r\n";
    spit(config_path(), not_utf8);
    spit(ver_path(), not_utf8);
    log::Capture capture;
    write_version();
    write_config();
    EXPECT_EQ(slurp(config_path()), not_utf8);
    EXPECT_EQ(slurp(ver_path()), not_utf8);
    EXPECT_TRUE(capture.contains(log::Level::warn, "Plovin::services::plugins::plugin_files", "plugin file left unchanged"));

    // The file has to be gone first, or its presence afterwards would not tell whether the writer
    // ran.
    fs::remove(ver_path());
    // This store has a channel but no client_version, which the version writer needs.
    set_store(Json{{"channel", "ch7"}});
    write_version();
    EXPECT_FALSE(fs::exists(ver_path()));
    EXPECT_TRUE(capture.contains(log::Level::warn, "Plovin::services::plugins::plugin_files",
                                 "no client version: ver.ini not written"));
}

}  // namespace
}  // namespace plovin::services::plugins
