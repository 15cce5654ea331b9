/*
 * Downloads from a local HTTPS server into a scratch folder and checks the result handed back, the
 * bytes in the target file and the number of part files left behind. A test first registers a
 * canned reply for a path on server_, then runs tools::download_to_file, either to its end with
 * block_on or in the background with spawn. Progress callbacks append to a shared vector that the
 * test reads once the download has returned. The last two tests work on state shared by the
 * transfers of the whole process, so their fixture opens it again afterwards.
 */
#include "tools/download.hpp"

#include "main/child_process.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "support/https_fixture.hpp"
#include "tools/fetch.hpp"
#include "tools/http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace plovin;
using namespace std::chrono_literals;
using devkit::Reply;
using plovin::testing::generated;
using plovin::testing::generated_text;

namespace {

class DownloadTest : public plovin::testing::HttpsFixture {};

}  // namespace

TEST_F(DownloadTest, DownloadOutcomesKeepTheTargetSafe) {
    Reply chunked = Reply::text(200, "abc");
    chunked.framing = Reply::Framing::chunked;
    Reply unframed = Reply::text(200, "abc");
    unframed.framing = Reply::Framing::none;
    Reply truncated = Reply::text(200, std::string(500, 'x'));
    truncated.announced_length = 1000;
    Reply overlong = Reply::text(200, std::string(1000, 'y'));
    overlong.announced_length = 500;
    // The arguments of generated are the total size, the piece size and the pause between pieces:
    // here 1000 bytes in pieces of 100 without a pause, falling silent after 300.
    Reply stalled = generated(1000, 100, 0ms);
    stalled.stall_after = 300;
    // A byte now and then: never a stall, never the end.
    Reply dripping = generated(1000, 1, 200ms);

    struct Case {
        const char* name;
        Reply reply;
        std::expected<std::string, std::string> want;  // the new file content, or the failure
        // A case without limits of its own still gets the one-second stall bound, so a silent body
        // ends the case quickly.
        tools::DownloadLimits limits = {.stall = 1s};
    };
    // The byte limit is inclusive: 1000 bytes pass with max_bytes 1000, 1001 do not. The dripping
    // reply needs about 200 s for its 1000 single bytes, so the total of 1.5 s ends it although
    // each gap of 200 ms is well below the stall bound.
    const Case cases[] = {
        {"complete", Reply::text(200, "payload"), std::string("payload")},
        {"zero length", Reply::text(200, ""), std::string()},
        {"over-long body stops at the announced length", overlong, std::string(500, 'y')},
        {"error page", Reply::text(500, "<html>error</html>"), std::unexpected(std::string("接口请求失败"))},
        {"chunked", chunked, std::unexpected(std::string("获取文件大小失败"))},
        {"no length", unframed, std::unexpected(std::string("获取文件大小失败"))},
        {"truncated", truncated, std::unexpected(std::string("解析数据失败"))},
        {"stalled", stalled, std::unexpected(std::string("解析数据失败"))},
        {"dripping past the whole bound", dripping, std::unexpected(std::string("timeout")),
         {.stall = 1s, .total = 1500ms}},
        {"larger than allowed", Reply::text(200, std::string(1001, 'z')), std::unexpected(std::string("文件过大")),
         {.stall = 1s, .max_bytes = 1000}},
        {"as large as allowed", Reply::text(200, std::string(1000, 'z')), std::string(1000, 'z'),
         {.stall = 1s, .max_bytes = 1000}},
        // Five bytes a second: never a stall, far below the rate.
        {"dripping below the lowest rate", dripping, std::unexpected(std::string("解析数据失败")),
         {.stall = 10s, .min_rate = tools::MinRate{1000, 500ms}}},
        {"above the lowest rate", generated(2000, 200, 20ms), generated_text(2000),
         {.stall = 10s, .min_rate = tools::MinRate{10, 100ms}}},
    };
    const auto target = work_ / "sub" / "dir" / "file.bin";
    for (const auto& c : cases) {
        // Each case starts without the folders. A case that should succeed thus also shows that
        // missing parents are made, while one that should fail gets an old file whose content must
        // survive.
        fs::remove_all(work_ / "sub");
        if (!c.want) {
            fs::create_directories(target.parent_path());
            write_file(target, "old");
        }
        server_->on("/d", [r = c.reply](auto&) { return r; });
        // The outer value() unwraps the result of the runtime; got keeps the download's own
        // outcome.
        auto got = runtime::block_on(tools::download_to_file(
                                         {.url = url("/d"), .save_path = target.string(), .limits = c.limits}))
                       .value();
        if (c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(read_file(target), *c.want) << c.name;
        } else {
            EXPECT_EQ(got, std::unexpected(c.want.error())) << c.name;
            EXPECT_EQ(read_file(target), "old") << c.name;
        }
        EXPECT_EQ(leftover_parts(), 0u) << c.name;
    }

    // A target whose folder cannot be made.
    write_file(work_ / "plain-file", "x");
    // A regular file stands where the parent folder would have to be. /d still answers with the
    // good reply of the last case, which leaves the target as the cause of the failure.
    const auto blocked_target = (work_ / "plain-file" / "f.bin").string();
    auto blocked = runtime::block_on(tools::download_to_file({.url = url("/d"), .save_path = blocked_target})).value();
    EXPECT_EQ(blocked, std::unexpected(std::string("创建文件失败")));
}

namespace {

// Stores the report and, if given a flag, raises it, which cancels the download from within its
// own callback. The parameters are taken by value so that they live in the coroutine frame and do
// not depend on the caller's variables. A null flag means record only.
runtime::Async<void> record_progress(std::shared_ptr<std::vector<tools::DownloadProgress>> seen, tools::CancelFlag flag,
                                     tools::DownloadProgress p) {
    seen->push_back(p);
    if (flag) flag->store(true);
    co_return;
}

}  // namespace

TEST_F(DownloadTest, ProgressReportsAreSpacedAndGrow) {
    server_->on("/p", [](auto&) { return generated(4000, 100, 50ms); });  // about 2 s
    auto seen = std::make_shared<std::vector<tools::DownloadProgress>>();
    tools::ProgressCallback cb = [seen](tools::DownloadProgress p) { return record_progress(seen, nullptr, p); };
    const auto dest = work_ / "p.bin";
    auto r =
        runtime::block_on(tools::download_to_file({.url = url("/p"), .save_path = dest.string(), .progress = cb}))
            .value();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dest), generated_text(4000));
    // Forty pieces at 50 ms leave room for several reports. Stopping here on fewer also guards the
    // back() calls below, which need a non-empty vector.
    ASSERT_GE(seen->size(), 2u);
    // Growing percentages; the last piece may be reported (100) but nothing
    // after it.
    for (std::size_t i = 1; i < seen->size(); ++i) EXPECT_GT((*seen)[i].percent, (*seen)[i - 1].percent);
    EXPECT_LE(seen->back().percent, 100.0);
    EXPECT_GT(seen->back().speed, 0.0);
}

// A head that comes a second after the request, then the whole body at
// once: counted from the attempt, the speed is an average over that second
// and the body's piece comes past the first report's 0.333 s; counted from
// the opened file, it comes at once.
TEST_F(DownloadTest, TheProgressClockStartsAtTheAttemptWhenAskedTo) {
    Reply late = Reply::text(200, std::string(100, 'x'));
    late.head_delay = 1s;
    server_->on("/late", [late](auto&) { return late; });
    for (const auto clock : {tools::ProgressClock::attempt, tools::ProgressClock::file_opened}) {
        auto seen = std::make_shared<std::vector<tools::DownloadProgress>>();
        tools::ProgressCallback cb = [seen](tools::DownloadProgress p) { return record_progress(seen, nullptr, p); };
        const auto dest = work_ / "late.bin";
        auto r = runtime::block_on(tools::download_to_file({.url = url("/late"),
                                                            .save_path = dest.string(),
                                                            .progress = cb,
                                                            .clock = clock}))
                     .value();
        ASSERT_TRUE(r) << r.error();
        if (clock == tools::ProgressClock::attempt) {
            // The whole body is one piece that arrives after about 1 s, past the 0.333 s, so it is
            // reported once and at 100 percent.
            ASSERT_EQ(seen->size(), 1u);
            EXPECT_EQ(seen->front().percent, 100.0);
            EXPECT_LE(seen->front().speed, 100.0);  // 100 bytes over at least a second
            EXPECT_GT(seen->front().speed, 0.0);
        } else {
            // No number of reports is required, as the single piece may come too early for one. A
            // report that does come must exceed 100 bytes a second, since the wait for the head is
            // not counted.
            for (const auto& p : *seen) EXPECT_GT(p.speed, 100.0);
        }
    }
}

TEST_F(DownloadTest, CancellationIsFinalEvenUnderRetry) {
    server_->on("/c", [](auto&) { return generated(4000, 100, 50ms); });
    const auto target = work_ / "c.bin";
    write_file(target, "old");
    auto flag = tools::make_cancel_flag();
    auto seen = std::make_shared<std::vector<tools::DownloadProgress>>();
    tools::ProgressCallback cb = [seen, flag](tools::DownloadProgress p) { return record_progress(seen, flag, p); };

    // Each call builds a new download from captured copies, which is what lets retry_async start
    // over. The flag is shared by all attempts and stays raised once set.
    auto attempt = [u = url("/c"), t = target.string(), flag, cb] {
        return tools::download_to_file({.url = u, .save_path = t, .cancel = flag, .progress = cb});
    };
    auto r = runtime::block_on(tools::retry_async(3, 100ms, attempt, tools::download_should_retry)).value();
    EXPECT_EQ(r, std::unexpected(std::string("下载已取消")));
    // The first report raises the flag, and download_should_retry turns the cancelled result down,
    // so none of the three allowed retries is used.
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_EQ(server_->request_count("/c"), 1u);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(leftover_parts(), 0u);
}

TEST_F(DownloadTest, OtherFailuresAreRetried) {
    server_->on("/e", [](auto&) { return Reply::text(503, "busy"); });
    const auto dest = (work_ / "e.bin").string();
    auto attempt = [u = url("/e"), dest] { return tools::download_to_file({.url = u, .save_path = dest}); };
    auto r = runtime::block_on(tools::retry_async(3, 100ms, attempt, tools::download_should_retry)).value();
    EXPECT_EQ(r, std::unexpected(std::string("接口请求失败")));
    // The first try plus three retries: the number given to retry_async does not include the first
    // try.
    EXPECT_EQ(server_->request_count("/e"), 4u);
}

TEST_F(DownloadTest, DroppedDownloadStopsAndCleansUp) {
    Reply stalled = generated(1000, 100, 0ms);
    stalled.stall_after = 200;
    server_->on("/s", [stalled](auto&) { return stalled; });
    const auto dest = (work_ / "s.bin").string();
    auto r = runtime::block_on(runtime::with_timeout(1s, tools::download_to_file({.url = url("/s"), .save_path = dest}))).value();
    EXPECT_EQ(r, std::unexpected(std::string("timeout")));
    // The transfer notices within about a second that nobody waits for it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (leftover_parts() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(leftover_parts(), 0u);
    EXPECT_FALSE(fs::exists(dest));
}

namespace {

// A download whose body stops after `after` bytes, and a request whose head
// never comes, both still running when the program exits.
class TransfersAtExit : public DownloadTest {
protected:
    // The effect of close_transfers outlasts the test that called it; without reopening, later
    // tests in the same process would have their requests refused. TearDown runs even when an
    // assertion ended the test early.
    void TearDown() override { tools::http::reopen_transfers(); }
    // Neither reply can finish during a test: the body falls silent after 200 of 100000 bytes, and
    // the head is held back for 600 s, far beyond the 30 s waits.
    void serve_stalled() {
        Reply stalled = generated(100000, 100, 0ms);
        stalled.stall_after = 200;
        server_->on("/stalled", [stalled](auto&) { return stalled; });
        server_->on("/slow-head", [](auto&) {
            Reply r = Reply::text(200, "late");
            r.head_delay = 600s;
            return r;
        });
    }
    // Waits until the download has written its part file.
    bool part_file_written() {
        return plovin::testing::wait_until([&] { return leftover_parts() == 1; }, 30s);
    }
};

}  // namespace

TEST_F(TransfersAtExit, ClosingStopsEveryTransferRemovesItsPartFileAndRefusesLaterOnes) {
    serve_stalled();
    const auto dest = work_ / "big.bin";
    auto download = runtime::spawn(tools::download_to_file({.url = url("/stalled"), .save_path = dest.string()}));
    auto head = runtime::spawn(tools::fetch_get_text(url("/slow-head")));
    ASSERT_TRUE(part_file_written());
    // The request must have reached the server before the close. Otherwise the test could see a
    // refused start in place of a stopped transfer.
    ASSERT_TRUE(plovin::testing::wait_until([&] { return server_->request_count("/slow-head") == 1; }, 30s));
    EXPECT_EQ(tools::http::running_transfers(), 2u);

    tools::http::close_transfers();
    // This wait has a deadline and the joins below have none, so it goes first and reports a
    // transfer that does not stop.
    EXPECT_TRUE(tools::http::wait_transfers_ended(std::chrono::steady_clock::now() + 30s));
    EXPECT_FALSE(download.join_blocking().value());
    EXPECT_EQ(head.join_blocking().value(), std::unexpected(std::string("接口请求失败")));
    EXPECT_EQ(leftover_parts(), 0u);
    EXPECT_FALSE(fs::exists(dest));

    // Nothing new reaches the network after the close.
    auto late = runtime::block_on(tools::fetch_get_text(url("/slow-head"))).value();
    EXPECT_EQ(late, std::unexpected(std::string("接口请求失败")));
    auto late_download = runtime::block_on(tools::download_to_file({.url = url("/stalled"), .save_path = dest.string()})).value();
    EXPECT_FALSE(late_download);
    // Still the one request each from before the close, so the two late calls were refused without
    // contacting the server.
    EXPECT_EQ(server_->request_count("/slow-head"), 1u);
    EXPECT_EQ(server_->request_count("/stalled"), 1u);
}

// The exit's last resort when a transfer did not end in time.
TEST_F(TransfersAtExit, PartFilesOfRunningDownloadsCanBeRemovedFromOutside) {
    serve_stalled();
    auto download = runtime::spawn(tools::download_to_file({.url = url("/stalled"), .save_path = (work_ / "f.bin").string()}));
    ASSERT_TRUE(part_file_written());
    tools::remove_partial_downloads();
    EXPECT_EQ(leftover_parts(), 0u);
    // Ends the task before the fixture's folder and server go away; its result does not matter
    // here.
    download.abort();
    (void)download.join_blocking();
}
