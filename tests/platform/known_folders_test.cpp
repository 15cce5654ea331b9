/*
 * Changes the process environment, asks for a folder, and compares the answer with an exact path
 * or error text. Each test first applies a common baseline and then lays its own variables over
 * it, so the results do not depend on the settings of the account running the tests. The guards
 * nest, and leaving the scope undoes them in reverse order.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace plovin::platform {
namespace {

namespace fs = std::filesystem;

// Sets the given variables (nullopt: unset) and restores them afterwards.
using EnvVars = std::map<std::string, std::optional<std::string>>;

// The environment is shared by the whole process, so guards that overlap must be destroyed
// last-made first; as local variables they are.
class ScopedEnv {
public:
    explicit ScopedEnv(const EnvVars& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            // Copied before the change below, since `setenv` may invalidate the pointer from
            // `getenv`. A null result becomes nullopt, which keeps an unset variable apart from
            // one set to "".
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Variables that a case does not mention must be explicitly unset, or a value from the real
// session would decide the result. HOME is fixed so that the default paths can be written out in
// full.
const std::map<std::string, std::optional<std::string>> clean{
    {"HOME", "/home/u"},          {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
    {"XDG_DESKTOP_DIR", std::nullopt}, {"PLOVIN_APPDATA", std::nullopt}, {"PLOVIN_LOCALAPPDATA", std::nullopt},
    {"PLOVIN_COMMON_DESKTOP", std::nullopt},
};

TEST(SpecialFolders, LinuxFormsFollowSettingsThenXdgThenHome) {
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        int csidl;
        std::string path;
    };
    const Case cases[] = {
        {"roaming default", {}, CSIDL_APPDATA, "/home/u/.config"},
        {"roaming from XDG", {{"XDG_CONFIG_HOME", "/x/conf"}}, CSIDL_APPDATA, "/x/conf"},
        {"roaming setting wins", {{"XDG_CONFIG_HOME", "/x/conf"}, {"PLOVIN_APPDATA", "/p/roam"}}, CSIDL_APPDATA, "/p/roam"},
        {"relative XDG value ignored", {{"XDG_CONFIG_HOME", "conf"}}, CSIDL_APPDATA, "/home/u/.config"},
        {"local default", {}, CSIDL_LOCAL_APPDATA, "/home/u/.local/share"},
        {"local setting", {{"XDG_DATA_HOME", "/x/data"}, {"PLOVIN_LOCALAPPDATA", "/p/local"}}, CSIDL_LOCAL_APPDATA, "/p/local"},
        {"desktop default", {}, CSIDL_DESKTOPDIRECTORY, "/home/u/Desktop"},
        {"desktop from env, trailing slashes dropped", {{"XDG_DESKTOP_DIR", "/x/desk//"}}, CSIDL_DESKTOPDIRECTORY, "/x/desk"},
        {"common desktop default", {}, CSIDL_COMMON_DESKTOPDIRECTORY, "/etc/skel/Desktop"},
        {"common desktop setting", {{"PLOVIN_COMMON_DESKTOP", "/p/public"}}, CSIDL_COMMON_DESKTOPDIRECTORY, "/p/public"},
        {"start menu", {{"XDG_DATA_HOME", "/x/data"}}, CSIDL_PROGRAMS, "/x/data/applications"},
    };
    for (const auto& c : cases) {
        ScopedEnv base(clean);
        // Applied over the baseline. For "roaming from XDG", XDG_CONFIG_HOME goes from unset to
        // /x/conf, back to unset when this guard ends, and then to its value from before the test
        // when `base` ends.
        ScopedEnv env(c.env);
        EXPECT_EQ(get_special_folder_path(c.csidl), c.path) << c.what;
    }
}

TEST(SpecialFolders, DesktopFromUserDirsFile) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto conf = fs::temp_directory_path() / ("plovin-userdirs-" + std::to_string(::getpid()));
    fs::create_directories(conf);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the lookup reads the file.
    std::ofstream(conf / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                               "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    // Leaves XDG_DESKTOP_DIR unset in the environment, so the folder name can come only from the
    // file, with its $HOME expanded to /home/u.
    ScopedEnv base(clean);
    ScopedEnv env(EnvVars{{"XDG_CONFIG_HOME", conf.string()}});
    EXPECT_EQ(get_special_folder_path(CSIDL_DESKTOPDIRECTORY), "/home/u/Schreibtisch");
    fs::remove_all(conf);
}

TEST(SpecialFolders, FailuresAreReported) {
    ScopedEnv base(clean);
    EXPECT_FALSE(get_special_folder_path(0x7F).has_value());
    {
        // The bytes 0xFF and 0xFE never occur in valid UTF-8. The two lookups word that failure
        // differently, and both texts are compared in full.
        ScopedEnv env(EnvVars{{"PLOVIN_APPDATA", "/x/\xff"}, {"PLOVIN_LOCALAPPDATA", "/x/\xfe"}});
        EXPECT_EQ(get_special_folder_path(CSIDL_APPDATA), std::unexpected(std::string("无法将OsString转为str")));
        EXPECT_EQ(get_app_data_local_path(), std::unexpected(std::string("无法将path转为str")));
    }
    // The guard of the inner block has ended, so the invalid value is gone before this one is set.
    ScopedEnv env(EnvVars{{"PLOVIN_LOCALAPPDATA", "/p/local/"}});
    EXPECT_EQ(get_app_data_local_path(), "/p/local");
}

}  // namespace
}  // namespace plovin::platform
