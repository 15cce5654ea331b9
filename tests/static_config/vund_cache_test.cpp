// The catalogue cache files: names, readers, the order and atomicity of
// the writes.
#include "static_config/vund_cache.hpp"

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/service_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <thread>
#include <vector>

namespace plovin::static_config {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using tools::TitleListInfo;

// Gives each test a scratch folder of its own and points PLOVIN_LOCALAPPDATA into it, so the cache
// functions under test work there and tests do not see each other's files.
class VundCache : public ::testing::Test {
protected:
    VundCache() : local_("PLOVIN_LOCALAPPDATA", dir_.str() + "/local") {}
    // The rename hook is set through a free function and so outlives the fixture. Clearing it here
    // keeps a test that stops early from handing its failing rename to the next one.
    ~VundCache() override { set_cache_rename({}); }

    // Spelled out by hand and not taken from the code under test, so a change of the folder layout
    // shows up as a failure. It computes a path and creates nothing.
    fs::path cache() const { return dir_.path() / "local" / "com.plovin.client" / "temp_cache" / "xgq"; }
    std::string file(const std::string& name) const { return slurp(cache() / name); }

    // Everything printed while `f` runs.
    template <class F>
    std::string printed(F f) {
        ::testing::internal::CaptureStdout();
        // gtest allows one stdout capture at a time, so `f` must not start another, nor call
        // printed() itself.
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    // Must stay declared before local_, whose constructor argument reads it: members are
    // initialised in declaration order, whatever the initialiser list says.
    ScratchDir dir_;
    ScopedEnv local_;
    services::app::AppHandle app_{"main"};
};

TEST_F(VundCache, FolderAndFileNames) {
    EXPECT_EQ(title_list_cache_dir(app_), cache().string());
    EXPECT_FALSE(fs::exists(cache())) << "naming the folder creates nothing";
    struct Case {
        std::int32_t id;
        const char* name;
    };
    // The sign of the id is kept in the name, and the two limits of the 32-bit range show that
    // nothing is cut off or wrapped.
    const Case cases[] = {{1024, "game_detail_1024.txt"},
                          {-5, "game_detail_-5.txt"},
                          {0, "game_detail_0.txt"},
                          {INT32_MAX, "game_detail_2147483647.txt"},
                          {INT32_MIN, "game_detail_-2147483648.txt"}};
    for (const auto& c : cases) {
        EXPECT_EQ(game_detail_file_name(c.id), c.name);
        // The folder does not exist before the first row, so that write also has to create it. The
        // text differs per id, which would reveal two ids sharing a file.
        ASSERT_TRUE(set_game_detail_by_cache(app_, c.id, std::string("text of ") + c.name));
        EXPECT_EQ(file(c.name), std::string("text of ") + c.name);
        EXPECT_EQ(get_game_detail_by_cache(app_, c.id), std::string("text of ") + c.name);
    }
}

TEST_F(VundCache, WithoutTheFolderEveryReaderPrintsItsLine) {
    // Declared outside the lambda so that the results are still there after the capture ends.
    std::optional<TitleListInfo> info;
    std::optional<std::string> value, detail;
    const std::string out = printed([&] {
        info = read_title_list_info_cache(app_);
        value = read_title_list_value_cache(app_);
        detail = get_game_detail_by_cache(app_, -5);
    });
    EXPECT_FALSE(info);
    EXPECT_FALSE(value);
    EXPECT_FALSE(detail);
    // Each reader prints two lines, first the path that is missing and then its own failure text.
    // The whole output is compared, so the order of the three calls above matters.
    const std::string missing = "文件不存在: " + cache().string();
    EXPECT_EQ(out, missing + "/title_list_info.txt\ntitle_list_info 文件读取失败\n" + missing +
                       "/title_list_value.txt\ntitle_list_value 文件读取失败\n" + missing +
                       "/game_detail_-5.txt\n文件解析失败 get_game_detail_by_cache: -5\n");
}

TEST_F(VundCache, InfoFileForms) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<TitleListInfo> info;
    };
    // Key order and unknown keys do not matter, but both fields must be present and be strings: a
    // version of 7 without quotes is refused and not converted.
    const Case cases[] = {
        {"compact", R"({"url":"https://h/l.txt","version":"7"})", TitleListInfo{"https://h/l.txt", "7"}},
        {"keys swapped and one more", R"({"version":"7","extra":1,"url":"u"})", TitleListInfo{"u", "7"}},
        {"no version", R"({"url":"u"})", std::nullopt},
        {"version a number", R"({"url":"u","version":7})", std::nullopt},
        {"not JSON", "url=u", std::nullopt},
        {"not UTF-8", "{\"url\":\"\xff\",\"version\":\"7\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(cache() / "title_list_info.txt", c.text);
        std::optional<TitleListInfo> got;
        const std::string out = printed([&] { got = read_title_list_info_cache(app_); });
        EXPECT_EQ(got, c.info);
        if (!c.info) {
            // The byte 0xff cannot occur in UTF-8, and such a file is expected to fail as
            // unreadable (读取失败), before any parsing. The other bad rows are read and then fail to
            // parse (解析失败).
            EXPECT_NE(out.find(c.text.find('\xff') != std::string::npos ? "title_list_info 文件读取失败"
                                                                        : "title_list_info 文件解析失败"),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(VundCache, EmptyFilesAreEmptyTexts) {
    spit(cache() / "title_list_value.txt", "");
    spit(cache() / "game_detail_3.txt", "");
    // An empty optional does not equal "", so these comparisons also prove that a value came back:
    // an empty file is a success, unlike a missing one.
    EXPECT_EQ(read_title_list_value_cache(app_), "");
    EXPECT_EQ(get_game_detail_by_cache(app_, 3), "");
}

TEST_F(VundCache, PairIsWrittenAsGiven) {
    // The line ending at the end of the text shows that the value is stored byte for byte, with no
    // trimming or conversion.
    set_title_list_info_to_cache(app_, {"https://h/list_2.txt", "2"}, "c2VhbGVk\r\n");
    EXPECT_EQ(file("title_list_info.txt"), R"({"url":"https://h/list_2.txt","version":"2"})");
    EXPECT_EQ(file("title_list_value.txt"), "c2VhbGVk\r\n");
    EXPECT_EQ(read_title_list_info_cache(app_), (TitleListInfo{"https://h/list_2.txt", "2"}));
}

// A program that ends before a rename leaves a temporary file and the old
// content; the value file goes first, so the info file never names a
// version whose text is missing.
TEST_F(VundCache, ARenameThatNeverHappenedLeavesTheOldPair) {
    set_title_list_info_to_cache(app_, {"u1", "1"}, "old text");
    struct Case {
        const char* name;
        const char* skipped;  // the file whose rename never happens
        const char* info;     // what the info file then holds
        const char* value;
    };
    const Case cases[] = {
        {"value rename skipped", "title_list_value.txt", R"({"url":"u1","version":"1"})", "old text"},
        {"info rename skipped", "title_list_info.txt", R"({"url":"u1","version":"1"})", "new text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts again from the old pair, because the hook of a row may let one of the
        // two files change.
        set_title_list_info_to_cache(app_, {"u1", "1"}, "old text");
        // The hook gets the temporary path and the final one, and false stands for a rename that
        // failed. It captures the row by reference, so it must be cleared before the iteration
        // ends, as is done below.
        set_cache_rename([&](const fs::path& from, const fs::path& to) {
            if (to.filename() == c.skipped) return false;  // the temporary file stays, as after a crash
            std::error_code ec;
            fs::rename(from, to, ec);
            return !ec;
        });
        const std::string out = printed([&] { set_title_list_info_to_cache(app_, {"u2", "2"}, "new text"); });
        set_cache_rename({});
        EXPECT_NE(out.find("set_title_list_info_to_cache 数据写入失败"), std::string::npos) << out;
        EXPECT_EQ(file("title_list_info.txt"), c.info);
        // In the first row both files stay old, so a failed value rename also stops the info file
        // from being replaced. In the second the value is already new while the info file still
        // says version 1.
        EXPECT_EQ(file("title_list_value.txt"), c.value);
        EXPECT_EQ(read_title_list_info_cache(app_), (TitleListInfo{"u1", "1"}));
    }
}

TEST_F(VundCache, AFailedDetailWriteKeepsTheOldFile) {
    ASSERT_TRUE(set_game_detail_by_cache(app_, 9, "old"));
    set_cache_rename([](const fs::path&, const fs::path&) { return false; });
    // Starts as true, so the later check for false proves that the call itself reported the
    // failure.
    bool ok = true;
    const std::string out = printed([&] { ok = set_game_detail_by_cache(app_, 9, "new"); });
    set_cache_rename({});
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("数据写入失败 set_game_detail_by_cache: 9 \n"), std::string::npos) << out;
    EXPECT_EQ(get_game_detail_by_cache(app_, 9), "old");
    // No temporary file is left behind by a failed write.
    std::size_t files = 0;
    // Adds one for each regular file; the single file expected is game_detail_9.txt with its old
    // content.
    for (const auto& e : fs::directory_iterator(cache())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(VundCache, AFolderThatCannotBeMadeFailsTheWrites) {
    // A plain file takes the place of the temp_cache folder, so the xgq folder beneath it cannot
    // be created.
    spit(dir_.path() / "local" / "com.plovin.client" / "temp_cache", "a file where the folder goes");
    bool ok = true;
    const std::string out = printed([&] {
        ok = set_game_detail_by_cache(app_, -5, "x");
        // This setter's result is not looked at; its failure is checked through the line it
        // prints.
        set_title_list_info_to_cache(app_, {"u", "1"}, "v");
    });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("数据写入失败 set_game_detail_by_cache: -5 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("set_title_list_info_to_cache 数据写入失败\n"), std::string::npos) << out;
}

// Overlapping writers never mix two pairs, and a reader meanwhile sees
// whole texts only.
TEST_F(VundCache, OverlappingWritesKeepThePairWhole) {
    // Length and letter both follow from n, so a text identifies its writer. For n = 305 it is
    // 20305 times 't', since 305 % 26 is 19.
    const auto text_of = [](int n) { return std::string(20000 + n, static_cast<char>('a' + n % 26)); };
    // A first pair is in place before the reader starts, so a missing value counts as an error
    // from the beginning.
    set_title_list_info_to_cache(app_, {"u0", "0"}, text_of(0));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto value = read_title_list_value_cache(app_);
            // The length is tested before front() is called, so an empty text is counted as torn
            // without touching its first character. A second letter in the text would mean that
            // two writes were mixed.
            if (!value || value->size() < 20000 || value->find_first_not_of(value->front()) != std::string::npos) ++torn;
        }
    });
    std::vector<std::thread> writers;
    ::testing::internal::CaptureStdout();
    for (int w = 1; w <= 8; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                // The numbers run from 100 to 819 without repeats, because each writer uses 20 of
                // its own hundred.
                const int n = w * 100 + i;
                set_title_list_info_to_cache(app_, {"u" + std::to_string(n), std::to_string(n)}, text_of(n));
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set after the writers have been joined, so the reader keeps reading for as long as anything
    // is being written.
    done = true;
    reader.join();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(torn, 0);
    auto info = read_title_list_info_cache(app_);
    ASSERT_TRUE(info);
    // Which writer comes last is left open. The version in the info file says which text must be
    // in the value file, and a pair mixed from two writers would differ in length.
    EXPECT_EQ(read_title_list_value_cache(app_), text_of(std::stoi(info->version)));
}

}  // namespace
}  // namespace plovin::static_config
