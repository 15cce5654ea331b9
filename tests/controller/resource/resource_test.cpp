// Resource downloads against the stand-in service: the events window "main"
// receives, cancellation, refused starts and failed answers.
#include "controller/resource/resource.hpp"

#include "runtime/log.hpp"
#include "shell/headless.hpp"
#include "store/resource_download.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace plovin::controller::resource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using plovin::testing::StandInService;

constexpr std::size_t kBig = 64 * 1024;

// The stand-in service with a few files of its own, a headless shell with
// window "main", and the application data in a scratch folder.
class Downloads : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one service and its growing request list.
    // If the start fails, the assertion leaves service_ null, and SetUp then stops each test
    // before it can use it.
    static void SetUpTestSuite() {
        overlay_ = new ScratchDir();
        std::string big(kBig, '\0');
        // The body repeats the alphabet: byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a' again.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        spit(overlay_->path() / "res" / "big.bin", big);
        spit(overlay_->path() / "res" / "empty.bin", "");
        auto started = StandInService::start(StandInService::default_fixtures(), 0, overlay_->path());
        ASSERT_TRUE(started) << started.error();
        service_ = started->release();
    }
    static void TearDownTestSuite() {
        delete service_;
        delete overlay_;
    }

    // A new shell for each test means events() starts empty, so no test sees the events of the one
    // before. The window must carry the label "main", because start() and cancel() pass that label
    // in their handle.
    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        ASSERT_TRUE(shell_->build(shell::AppContext{}));
        shell::WindowOptions main;
        main.label = "main";
        main.page.url = "https://localhost/main";
        ASSERT_TRUE(shell_->open_window(main));
    }

    std::string url(const std::string& target) const { return service_->url(target); }
    // Slow enough that a test acts while it runs: 64 pieces 150 ms apart.
    std::string slow(const std::string& tag) const {
        return url("/res/big.bin?standin_piece_bytes=1024&standin_pause_ms=150&tag=" + tag);
    }
    // Mirrors where a download must land: below the scratch folder that PLOVIN_APPDATA points to,
    // in a folder made of name and id. Name "Pack" with id 12 and big.bin gives
    // download/Pack-12/big.bin.
    std::string target(const std::string& folder, const std::string& file) const {
        return (dir_.path() / "com.plovin.client" / "download" / folder / file).string();
    }

    // Two layers can fail here: running the task, and the command inside it. A failure of the
    // first is recorded as a test failure and then handed on as an ordinary error, so callers have
    // just one result to look at. A refusal by the command passes through without failing the
    // test.
    static BodyResult joined(std::expected<BodyResult, std::string> r) {
        EXPECT_TRUE(r) << r.error();
        if (!r) return std::unexpected(r.error());
        return std::move(*r);
    }
    BodyResult start(const Json& params, store::ResourceDownloadOptions options = {}) {
        return joined(runtime::block_on(resource_download(params, services::app::AppHandle{"main"}, options)));
    }
    BodyResult cancel(const std::string& path) {
        return joined(runtime::block_on(resource_cancel_download(Json{{"path", path}}, services::app::AppHandle{"main"})));
    }
    std::vector<Json> events() const {
        std::vector<Json> out;
        // Reading the events also checks them: an event of another kind sent to "main" fails
        // whichever test is looking.
        for (const auto& e : shell_->events("main")) {
            EXPECT_EQ(e.event, "resource_download_status");
            out.push_back(e.payload);
        }
        return out;
    }
    // Waits for an event with `status` for `link`.
    bool wait_status(int status, const std::string& link) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : events()) {
                if (e.value("status", 0) == status && e.value("link", "") == link) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits until the download task of `link` has ended.
    bool wait_ended(const std::string& link) const {
        return log_.wait_for(
            [&](const log::Record& r) { return r.message == "资源下载结束" && r.field("url") == link; }, 60s);
    }
    std::size_t requests_for(const std::string& tag) const {
        std::size_t n = 0;
        for (const auto& r : service_->requests()) {
            // Matches the tag anywhere in the request target. The service outlives the single
            // test, so a tag must be unique in the suite and must not be the beginning of another
            // one, or foreign requests are counted too.
            if (r.value("target", "").find(tag) != std::string::npos) ++n;
        }
        return n;
    }
    std::vector<Json> of(const std::string& link) const {
        std::vector<Json> out;
        for (auto& e : events()) {
            if (e.value("link", "") == link) out.push_back(e);
        }
        return out;
    }

    static ScratchDir* overlay_;
    static StandInService* service_;
    ScratchDir dir_;
    // Members are built in the order they are declared, so dir_ has to stand above this line. Both
    // variables are set before SetUp runs and stay set for the life of the fixture.
    ScopedEnv appdata_{"PLOVIN_APPDATA", dir_.str()};
    // The fixture is built after SetUpTestSuite, so service_ is normally there to name its
    // certificate file. The null check covers a failed start, where this line still runs before
    // SetUp reports the problem.
    ScopedEnv ca_{"PLOVIN_CA_FILE", service_ ? service_->ca_file().string() : std::string()};
    std::shared_ptr<shell::HeadlessShell> shell_;
    log::Capture log_;
};

ScratchDir* Downloads::overlay_ = nullptr;
StandInService* Downloads::service_ = nullptr;

// The full record expected from an accepted start or cancel. For a start it only says that the
// download was taken on; how it went is told by the events.
Json success() { return tools::write_record(tools::InvokeResult{true, "成功", nullptr}); }

TEST_F(Downloads, ProgressThenDoneInOrder) {
    // At 2048 bytes a piece the body comes in 32 pieces, and 60 ms between them stretches it to
    // roughly 1.9 s. That leaves room for several reports 0.333 s apart, which the lower bound of
    // three events below depends on.
    const std::string link = url("/res/big.bin?standin_piece_bytes=2048&standin_pause_ms=60&tag=done");
    auto r = start(Json{{"path", link}, {"name", "Pack"}, {"id", 12}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tools::write_record(*r), success());
    ASSERT_TRUE(wait_status(1, link));
    ASSERT_TRUE(wait_ended(link));

    const auto got = of(link);
    ASSERT_GE(got.size(), 3u) << "progress is reported while the body arrives";
    double last = 0;
    // The last event is left out because it must be the closing status 1. Those before it must all
    // be progress, above 0, at most 100 and never falling; equal neighbours are allowed.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i]["status"], 2) << got[i].dump();
        const double p = got[i]["progress"].get<double>();
        EXPECT_GT(p, 0);
        EXPECT_LE(p, 100);
        EXPECT_GE(p, last);
        last = p;
    }
    // Paced: one report per 0.333 s at most, so far fewer than the 32 pieces.
    EXPECT_LT(got.size(), 32u);
    EXPECT_EQ(got.back(), (Json{{"status", 1}, {"link", link}, {"full_path", target("Pack-12", "big.bin")}}));
    EXPECT_EQ(slurp(target("Pack-12", "big.bin")).size(), kBig);
    EXPECT_EQ(requests_for("tag=done"), 1u);
}

TEST_F(Downloads, EmptyFileIsDone) {
    const std::string link = url("/res/empty.bin");
    // A negative id is valid. Its minus sign follows the joining dash, which is why the folder is
    // "E--7".
    ASSERT_TRUE(start(Json{{"path", link}, {"name", "E"}, {"id", -7}}));
    ASSERT_TRUE(wait_status(1, link));
    ASSERT_TRUE(wait_ended(link));
    EXPECT_TRUE(fs::is_regular_file(target("E--7", "empty.bin")));
    EXPECT_EQ(fs::file_size(target("E--7", "empty.bin")), 0u);
    // An empty body may finish with or without a progress report, so none is demanded. If one
    // comes it has to be 100, with no division by the zero length showing through.
    for (const auto& e : of(link)) {
        if (e["status"] == 2) {
            EXPECT_EQ(e["progress"], 100.0);
        }
    }
}

TEST_F(Downloads, CancelSendsMinusOneAtOnceAndMinusTwoWhenTheTaskGivesUpWithoutRetry) {
    const std::string link = slow("cancel");
    ASSERT_TRUE(start(Json{{"path", link}, {"name", "C"}, {"id", 1}}));
    // Waiting for the first progress event makes sure the cancel hits a transfer under way, not
    // one still about to begin.
    ASSERT_TRUE(wait_status(2, link));
    auto r = cancel(link);
    ASSERT_TRUE(r);
    EXPECT_EQ(tools::write_record(*r), success());
    ASSERT_TRUE(wait_ended(link));
    // The task has ended: after the -1 only its -2, and nothing was asked again.
    const auto got = of(link);
    // Guards the index below: size() is unsigned, so subtracting 2 from a shorter list would wrap
    // around.
    ASSERT_GE(got.size(), 2u);
    // The -1 comes from the cancel command and carries no full_path. The -2 comes from the task as
    // it gives up and names the file it was writing.
    EXPECT_EQ(got[got.size() - 2], (Json{{"status", -1}, {"link", link}}));
    EXPECT_EQ(got.back(), (Json{{"status", -2}, {"link", link}, {"full_path", target("C-1", "big.bin")}}));
    for (std::size_t i = 0; i + 2 < got.size(); ++i) EXPECT_EQ(got[i]["status"], 2);
    // A cancel after the end says nothing.
    ASSERT_TRUE(cancel(link));
    EXPECT_EQ(of(link).size(), got.size());
    EXPECT_EQ(requests_for("tag=cancel"), 1u);
    EXPECT_FALSE(fs::exists(target("C-1", "big.bin")));
    std::vector<std::string> left;
    // The folder itself stays, and the iterator would throw if it were missing. It must hold
    // nothing, so a partial file under whatever name shows up here.
    for (const auto& e : fs::directory_iterator(fs::path(target("C-1", "big.bin")).parent_path())) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
}

TEST_F(Downloads, SecondStartOfARunningAddressIsRefused) {
    const std::string link = slow("twice");
    ASSERT_TRUE(start(Json{{"path", link}, {"name", "T"}, {"id", 1}}));
    // The id differs, so this would go to folder T-2 instead of T-1. It is refused all the same,
    // because a running download is known by its address and not by its target.
    auto again = start(Json{{"path", link}, {"name", "T"}, {"id", 2}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "该资源正在下载中");
    ASSERT_TRUE(cancel(link));
    ASSERT_TRUE(wait_ended(link));
    // At most the first start's request (a cancel before it sends none).
    EXPECT_LE(requests_for("tag=twice"), 1u);
}

TEST_F(Downloads, AnEndingDownloadRemovesOnlyItsOwnEntry) {
    // A download cancelled and started again: the first task, ending later,
    // must leave the second one's entry (and so its cancel) in place.
    const std::string link = url("/res/missing.bin?tag=own");
    auto first = std::make_shared<store::ResourceDownloadFlag>();
    auto second = std::make_shared<store::ResourceDownloadFlag>();
    // Only the second flag is registered, which is the state after a cancel and a new start. The
    // first task then runs with a flag that is no longer the one in the store.
    ASSERT_EQ(runtime::block_on(store::resource_download_begin(link, second)).value_or(false), true);
    // No retries means a single attempt, so each task fails quickly on the missing file and
    // reaches its clean-up.
    const store::ResourceDownloadOptions once{.retries = 0};
    runtime::block_on(store::resource_download_status_task(link, target("O-1", "missing.bin"), first, once));
    {
        // The braces give the store's lock back before the next task runs, as that task has to
        // change the store to remove its entry.
        auto entries = store::resource_download_store().lock_blocking();
        ASSERT_TRUE(entries->contains(link));
        EXPECT_EQ(entries->at(link), second);
    }
    runtime::block_on(store::resource_download_status_task(link, target("O-1", "missing.bin"), second, once));
    EXPECT_FALSE(store::resource_download_store().lock_blocking()->contains(link));
}

TEST_F(Downloads, FailedAnswersAreRetriedThenReported) {
    struct Case {
        const char* name;
        std::string link;
    };
    const Case cases[] = {
        {"no length", url("/res/big.bin?standin_chunked=1&tag=nolength")},
        {"error page", url("/res/missing.bin?tag=errorpage")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cuts out what lies between the last slash and the question mark:
        // ".../res/missing.bin?tag=errorpage" gives "missing.bin". This works as long as the query
        // holds no slash.
        const std::string file = c.link.substr(c.link.rfind('/') + 1, c.link.find('?') - c.link.rfind('/') - 1);
        ASSERT_TRUE(start(Json{{"path", c.link}, {"name", "F"}, {"id", 3}}));
        ASSERT_TRUE(wait_status(-2, c.link));
        ASSERT_TRUE(wait_ended(c.link));
        // The list must be exactly this one event: no progress, and no report for the single
        // failed attempts. Only the final failure reaches the window.
        EXPECT_EQ(of(c.link), (std::vector<Json>{Json{{"status", -2}, {"link", c.link}, {"full_path", target("F-3", file)}}}));
        // Four requests are the first attempt plus three retries, the default when no options are
        // passed.
        EXPECT_EQ(requests_for(c.link.substr(c.link.find("tag="))), 4u);
        EXPECT_FALSE(fs::exists(target("F-3", file)));
    }
}

TEST_F(Downloads, UnusableArgumentsAreRejectedBeforeAnything) {
    struct Case {
        const char* name;
        Json params;
        std::string error;
    };
    const std::string link = url("/res/big.bin?tag=args");
    // Each row has one unusable value and the error it must give. An id must be a whole JSON
    // number other than 0 that fits a signed 64-bit integer; 9223372036854775808 is one more than
    // the largest of those.
    const Case cases[] = {
        {"null params", nullptr, "path 不能为空"},
        {"empty path", Json{{"path", ""}, {"name", "N"}, {"id", 1}}, "path 不能为空"},
        {"path not a text", Json{{"path", 5}, {"name", "N"}, {"id", 1}}, "path 不能为空"},
        {"no name", Json{{"path", link}, {"id", 1}}, "name 不能为空"},
        {"id as text", Json{{"path", link}, {"name", "N"}, {"id", "12"}}, "id 不能为空"},
        {"id 0", Json{{"path", link}, {"name", "N"}, {"id", 0}}, "id 不能为空"},
        {"id a fraction", Json{{"path", link}, {"name", "N"}, {"id", 1.5}}, "id 不能为空"},
        {"id past 64 bits", Json{{"path", link}, {"name", "N"}, {"id", 9223372036854775808ULL}}, "id 不能为空"},
        {"no file name", Json{{"path", url("/")}, {"name", "N"}, {"id", 1}}, "分析extract_filename失败"},
        {"not a URL", Json{{"path", "big.bin"}, {"name", "N"}, {"id", 1}}, "分析extract_filename失败"},
        {"slash in name", Json{{"path", link}, {"name", "../x"}, {"id", 1}}, "name 含有无效字符"},
        {"backslash in name", Json{{"path", link}, {"name", "a\\b"}, {"id", 1}}, "name 含有无效字符"},
        {"colon in name", Json{{"path", link}, {"name", "C:"}, {"id", 1}}, "name 含有无效字符"},
        {"line break in name", Json{{"path", link}, {"name", "a\nb"}, {"id", 1}}, "name 含有无效字符"},
        {"colon in file name", Json{{"path", url("/res/a:b")}, {"name", "N"}, {"id", 1}}, "文件名含有无效字符"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start(c.params);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // The store is shared by the whole process, so this also relies on earlier tests having waited
    // for their tasks to end. An entry left here by a rejected start would block later downloads
    // of that address.
    EXPECT_TRUE(store::resource_download_store().lock_blocking()->empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(requests_for("tag=args"), 0u);
}

TEST_F(Downloads, CancelOfNothingRunningAnswersSuccessSilently) {
    // An address that isn't being downloaded is no error for a cancel, so the page may send one
    // late or twice. Only an empty path is refused.
    auto r = cancel(url("/res/none.bin"));
    ASSERT_TRUE(r);
    EXPECT_EQ(tools::write_record(*r), success());
    auto empty = joined(runtime::block_on(resource_cancel_download(Json{{"path", ""}}, services::app::AppHandle{"main"})));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "path 不能为空");
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace plovin::controller::resource
