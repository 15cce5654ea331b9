/*
 * Checks the path and file helpers against real folders: each test that touches the disk works in
 * its own scratch folder and points the environment variables at it where a root is looked up. The
 * app folders hang off one roaming root, and plugin resources are copied from the resource folder
 * into the plugins folder below that root. Other tables cover pure text work on URLs and
 * Windows-form paths. Failing helpers report through a line on standard output as well as their
 * return value, so those tests capture the output around the call.
 */
#include "tools/path.hpp"

#include "support/scratch_dir.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace plovin::tools {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;

constexpr const char* kIdentifier = "com.plovin.test";

TEST(AppDataFolders, LieUnderTheRoamingRootAndComeBackWhenDeleted) {
    ScratchDir root;
    ScopedEnv appdata("PLOVIN_APPDATA", root.str());
    const AppPaths app{kIdentifier, {}};
    const auto base = root.path() / kIdentifier;
    EXPECT_EQ(app_data_dir(app), base.string());

    struct Case {
        std::string (*fn)(const AppPaths&);
        const char* name;
    };
    const Case cases[] = {{download_dir, "download"}, {update_dir, "update"}, {plugins_dir, "plugins"},
                          {temp_dir, "temp"},         {config_dir, "config"}};
    // Each getter is called, its folder deleted, and the getter called again. The second call has
    // to make the folder anew, so a getter must not rely on having created it once.
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(app), (base / c.name).string());
        EXPECT_TRUE(fs::is_directory(base / c.name)) << c.name;
        fs::remove_all(base / c.name);
        EXPECT_EQ(c.fn(app), (base / c.name).string());
        EXPECT_TRUE(fs::is_directory(base / c.name)) << c.name;
    }
}

TEST(AppDataFolders, RootsFallBackToTheXdgFolders) {
    ScratchDir home;
    struct Case {
        std::string appdata, xdg_config, expected_roaming;
    };
    // The rows go down the order of precedence: PLOVIN_APPDATA wins over XDG_CONFIG_HOME, which
    // wins over .config under HOME. An empty value falls through to the next source, and so does a
    // relative XDG_CONFIG_HOME, because the XDG rules accept absolute paths only.
    const Case cases[] = {
        {home / "set", home / "xdg", home / "set"},
        {"", home / "xdg", home / "xdg"},
        {"", "relative/ignored", home / ".config"},
        {"", "", home / ".config"},
    };
    ScopedEnv home_env("HOME", home.str());
    for (const auto& c : cases) {
        ScopedEnv a("PLOVIN_APPDATA", c.appdata);
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg_config);
        EXPECT_EQ(app_data_dir({"id", {}}), c.expected_roaming + "/id") << c.appdata << " | " << c.xdg_config;
    }
}

TEST(ResourceStoredPath, MapsStepsOutsideTheFolderToNames) {
    struct Case {
        const char* resource;
        const char* stored;
    };
    // Each step that would leave the resource folder becomes an ordinary name: ".." turns into
    // "_up_" and a leading root into "_root_". Separators of both kinds end up as "/", "." steps
    // vanish and a drive letter is dropped, so "C:rel", which has no root, is just "rel", while
    // "C:\Windows\x.dll" keeps a "_root_" in front.
    const Case cases[] = {
        {R"(extends\cert\identity.pfx)", "extends/cert/identity.pfx"},
        {"extends/cert/identity.pfx", "extends/cert/identity.pfx"},
        {R"(..\..\x.dll)", "_up_/_up_/x.dll"},
        {"./a/./b", "a/b"},
        {"/etc/x", "_root_/etc/x"},
        {R"(C:\Windows\x.dll)", "_root_/Windows/x.dll"},
        {"C:rel", "rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(resource_stored_path(c.resource), c.stored) << c.resource;
}

TEST(ResolvePluginResources, CopiesOnceIntoThePluginsFolder) {
    ScratchDir root;
    ScopedEnv appdata("PLOVIN_APPDATA", root / "appdata");
    const AppPaths app{kIdentifier, root / "resources"};
    spit(root.path() / "resources/extends/cert/identity.pfx", "identity v1");

    const auto copy = resolve_plugin_resources(app, R"(extends\cert\identity.pfx)");
    EXPECT_EQ(copy, (root.path() / "appdata" / kIdentifier / "plugins/app/extends/cert/identity.pfx").string());
    EXPECT_EQ(slurp(copy), "identity v1");
    // One entry in the folder means the copy left nothing beside it, such as a partial file.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(copy).parent_path()), fs::directory_iterator()), 1);

    // An existing working copy is kept as it is.
    spit(root.path() / "resources/extends/cert/identity.pfx", "identity v2");
    EXPECT_EQ(resolve_plugin_resources(app, R"(extends\cert\identity.pfx)"), copy);
    EXPECT_EQ(slurp(copy), "identity v1");
}

TEST(ResolvePluginResources, FailedCopyLeavesNoFileThatLaterCallsWouldTrust) {
    ScratchDir root;
    ScopedEnv appdata("PLOVIN_APPDATA", root / "appdata");
    const AppPaths app{kIdentifier, root / "resources"};

    ::testing::internal::CaptureStdout();
    // The path comes back even when the copy fails, so a caller learns of the failure from the
    // printed line or from the file being absent.
    const auto copy = resolve_plugin_resources(app, "missing.pfx");
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "资源文件复制失败: " + (root.path() / "resources/missing.pfx").string() + "\n");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::is_empty(fs::path(copy).parent_path()));

    // An existing copy is never refreshed, so a partial file left by the failed call would be
    // served from then on. With nothing left behind, the next call copies again once the resource
    // is there.
    spit(root.path() / "resources/missing.pfx", "arrived");
    EXPECT_EQ(slurp(resolve_plugin_resources(app, "missing.pfx")), "arrived");
}

TEST(UrlFileName, TakesTheLastPathSegmentAsEncoded) {
    struct Case {
        const char* url;
        std::optional<std::string> name;
    };
    // The URL is read by browser rules before its last segment is taken: outer whitespace is
    // trimmed, tabs are dropped, and query and fragment are cut. Characters not allowed in a path
    // are percent-encoded byte by byte, so the UTF-8 pair for "é" becomes "%C3%A9", while an
    // existing "%20" is not encoded twice. A trailing slash is passed over, giving "dir"; "/a/.."
    // resolves to the root and so has no name.
    const Case cases[] = {
        {"https://cdn.example.com/images/banner.png", "banner.png"},
        {"https://cdn.example.com/images/banner.png?x=1#top", "banner.png"},
        {"https://cdn.example.com/a%20b.png", "a%20b.png"},
        {"https://cdn.example.com/a b.png", "a%20b.png"},
        {" https://cdn.example.com/x y/\xc3\xa9 \"1\".png?q=a b#f g\n", "%C3%A9%20%221%22.png"},
        {"https://cdn.example.com/pic\t.png", "pic.png"},
        {"https://cdn.example.com/dir/", "dir"},
        {"https://cdn.example.com/a\\b.png", "b.png"},  // "\" separates as in a browser
        {"https://cdn.example.com/x/a|b^c[1].png?v={1}", "a%7Cb%5Ec%5B1%5D.png"},
        {"https://\xe5\x9b\xbe.example.com/p.png", "p.png"},
        {"https://cdn.example.com/100%.png", std::nullopt},  // a lone "%" is no URL
        {"https://cdn.example.com/", std::nullopt},
        {"https://cdn.example.com", std::nullopt},
        {"https://cdn.example.com/a/..", std::nullopt},
        {"file:///C:/games/x.exe", "x.exe"},
        {"not a url", std::nullopt},
        {"/images/banner.png", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(url_file_name(c.url), c.name) << c.url;
}

TEST(FileHelpers, WriteCreatesMissingFoldersAndReadsBack) {
    ScratchDir dir;
    const std::string file = dir / "X/Y/Z/a.txt";
    EXPECT_TRUE(write_file(file, std::string_view("first")));
    // The second text is shorter on purpose: if the file were not truncated, it would read back as
    // "2ndst" instead of "2nd".
    EXPECT_TRUE(write_file(file, std::vector<std::uint8_t>{'2', 'n', 'd'}));
    EXPECT_EQ(read_file_to_string(file), "2nd");
    EXPECT_EQ(read_file_bytes(file), (std::vector<std::uint8_t>{'2', 'n', 'd'}));
    EXPECT_TRUE(path_exists(file));
    EXPECT_TRUE(path_exists(fs::path(file)));
}

TEST(FileHelpers, FailuresPrintTheirLine) {
    ScratchDir dir;
    spit(dir.path() / "plain.txt", "x");
    // Four bytes, the last being "é" in Latin-1. In UTF-8 that byte must be followed by
    // continuation bytes, so the text reader refuses the file while the byte reader still returns
    // all 4.
    spit(dir.path() / "latin1.txt", "caf\xe9");
    struct Case {
        const char* what;
        std::function<bool()> call;
        std::string printed;
    };
    // The printed path is that of the step that failed. Writing below plain.txt fails while making
    // the parent, so the line names "plain.txt/sub" and not the file; writing onto a folder fails
    // at the write and names the target itself.
    const Case cases[] = {
        {"folder under a file", [&] { return write_file(dir / "plain.txt/sub/a.txt", std::string_view("x")); },
         "文件或者目录创建失败: " + dir / "plain.txt/sub" + "\n"},
        {"write onto a folder", [&] { return write_file(dir.str(), std::string_view("x")); },
         "文件写入失败: " + dir.str() + "\n"},
        {"missing text", [&] { return read_file_to_string(dir / "none.txt").has_value(); },
         "文件不存在: " + dir / "none.txt" + "\n"},
        {"missing bytes", [&] { return read_file_bytes(dir / "none.txt").has_value(); },
         "文件不存在: " + dir / "none.txt" + "\n"},
        {"text not UTF-8", [&] { return read_file_to_string(dir / "latin1.txt").has_value(); },
         "文件读取失败: " + dir / "latin1.txt" + "\n"},
        {"folder read as a file", [&] { return read_file_bytes(dir.str()).has_value(); },
         "文件读取失败: " + dir.str() + "\n"},
        {"ensure_dir on a file", [&] { return ensure_dir(dir / "plain.txt"); },
         "文件或者目录创建失败: " + dir / "plain.txt" + "\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const bool ok = c.call();
        // Capturing ends before the checks, because GoogleTest prints its failure messages to
        // standard output too and they would be swallowed.
        const auto printed = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(printed, c.printed) << c.what;
    }
    EXPECT_EQ(read_file_bytes(dir / "latin1.txt")->size(), 4u);
}

TEST(FileHelpers, EnsureParentDirReportsOnlyACreation) {
    ScratchDir dir;
    EXPECT_TRUE(ensure_parent_dir(dir / "new/deeper/file.txt"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "new/deeper"));
    // False here is no error: the parent already exists, or the name has no parent at all.
    // ensure_dir differs and returns true for a folder that was already there.
    EXPECT_FALSE(ensure_parent_dir(dir / "new/deeper/file.txt"));
    EXPECT_FALSE(ensure_parent_dir("file.txt"));
    EXPECT_TRUE(ensure_dir(dir / "new"));
    EXPECT_FALSE(path_exists(dir / "nothing"));
}


struct LocalPathCase {
    const char* name;
    std::string text;
    // This may be true while local is empty: "D:\Steam" is a valid absolute path but has no place
    // on this system.
    bool absolute_local;
    std::optional<std::string> local;  // "${pd}" is the program-data folder
};

TEST(WindowsFormPaths, AbsoluteLocalPathsAndWhereTheyLie) {
    ScratchDir pd;
    ScopedEnv program_data("PLOVIN_PROGRAMDATA", pd.str());
    // Only two forms map to a local path: a root path, and a drive path that still lies in
    // C:\ProgramData after its dots are resolved. "C:\ProgramData\..\Windows" steps out and maps
    // to nothing. Two leading separators of either kind mark a network path and are refused,
    // whereas repeats further in collapse. Control characters are refused as well; the NUL row
    // passes a length because a plain literal would end at the NUL.
    const LocalPathCase cases[] = {
        {"drive path", "D:\\Steam", true, std::nullopt},
        {"drive path with slashes", "d:/Steam", true, std::nullopt},
        {"program data", "C:\\ProgramData\\Epic\\Manifests", true, "${pd}/Epic/Manifests"},
        {"program data in other casing", "c:/programdata//Epic", true, "${pd}/Epic"},
        {"program data left by ..", "C:\\ProgramData\\..\\Windows", true, std::nullopt},
        {"root path", "/srv/games/steam", true, "/srv/games/steam"},
        {"root path in backslashes", "\\srv\\games", true, "/srv/games"},
        {"repeated separators and dots", "/srv//games/./x/../steam", true, "/srv/games/steam"},
        {"dot-dot above the root", "/../etc", true, "/etc"},
        {"network path", "\\\\host\\share\\steam", false, std::nullopt},
        {"network path in slashes", "//host/share", false, std::nullopt},
        {"mixed network path", "\\/host/share", false, std::nullopt},
        {"relative", "games\\steam", false, std::nullopt},
        {"drive-relative", "C:games", false, std::nullopt},
        {"drive alone", "C:", false, std::nullopt},
        {"empty", "", false, std::nullopt},
        {"line break", "/srv/a\nb", false, std::nullopt},
        {"NUL", std::string("/srv/a\0b", 7), false, std::nullopt},
        {"DEL", "/srv/a\x7f", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_absolute_local_path(c.text), c.absolute_local);
        auto local = local_path_of(c.text);
        if (!c.local) {
            EXPECT_FALSE(local) << *local;
            continue;
        }
        ASSERT_TRUE(local);
        std::string want = *c.local;
        // The marker is 5 characters long, so "${pd}/Epic" leaves "/Epic" to append to the scratch
        // folder.
        if (want.starts_with("${pd}")) want = pd.str() + want.substr(5);
        EXPECT_EQ(local->string(), want);
    }
}

// Joining inserts a backslash, but the parent is found at either kind of separator. A bare file
// name has no parent and gives an empty text.
TEST(WindowsFormPaths, JoinAndParent) {
    EXPECT_EQ(windows_path_join("D:\\Steam", "config\\libraryfolders.vdf"), "D:\\Steam\\config\\libraryfolders.vdf");
    EXPECT_EQ(windows_path_parent("D:\\Steam\\steam.exe"), "D:\\Steam");
    EXPECT_EQ(windows_path_parent("/opt/steam/steam.exe"), "/opt/steam");
    EXPECT_EQ(windows_path_parent("steam.exe"), "");
}

}  // namespace
}  // namespace plovin::tools
