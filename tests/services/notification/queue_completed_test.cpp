/*
 * Drives the notification flow from call parameters to a raised toast and checks what comes out:
 * the answer, the toast's texts and picture, the events sent to the window and the files left on
 * disk. Most tests go through call(), which blocks until the flow ends and then look at the newest
 * toast; tests about overlapping calls spawn several flows and join them. The fake toast list and
 * the picture folder live as long as one test, so calls in a test build on each other: a picture
 * stored by an earlier call is reused under its file name, and toast counts keep growing.
 */
#include "services/notification/queue_completed.hpp"

#include "devkit/common/test_http_server.hpp"
#include "main/child_process.hpp"
#include "runtime/log.hpp"
#include "shell/headless.hpp"
#include "static_config/app.hpp"
#include "support/fake_toasts.hpp"
#include "support/notify_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/path.hpp"
#include "tools/utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace plovin::services::notification {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devkit::Reply;
using devkit::TestHttpServer;
using plovin::testing::FakeToastsScope;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;

// Compared through dump(), so a further member or a status of another type would fail the check
// too.
const Json success_data{{"status", 1}};

// A scratch application folder, the headless shell with window "main" and
// the fake toast service. Downloads pause 1 ms and wait 3 s for a head.
class QueueCompleted : public ::testing::Test {
protected:
    // The shell has to be installed before a window is opened on it. The fixture keeps its own
    // pointer, through which tests later read events and close the window.
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        open_main();
    }

    // Kept apart from SetUp because the activation test closes "main" and opens it again. A failed
    // ASSERT leaves only this function, not its caller.
    void open_main() {
        shell::WindowOptions options;
        options.label = "main";
        options.page.url = "https://page.test/main";
        ASSERT_TRUE(shell_->open_window(options).has_value());
    }

    // Two results are nested here: the outer one tells whether the runtime finished the task, the
    // inner one is the flow's own answer. An outer failure gets the prefix "runtime: ", so it
    // cannot pass for an expected refusal such as "gameID 参数错误". The streamed r.error() is
    // evaluated only when the expectation fails, which is why it may follow a check that normally
    // holds a value.
    std::expected<tools::InvokeResult, std::string> call(Json params, QueueCompletedNames names = share_game_queue_names) {
        auto r = runtime::block_on(queue_completed_notification(std::move(params), app::AppHandle{"main"}, names, fast));
        EXPECT_TRUE(r.has_value()) << r.error();
        if (!r) return std::unexpected("runtime: " + r.error());
        return std::move(*r);
    }
    // The ASSERT returns from this helper before an empty result is dereferenced, but the calling
    // test carries on with its next statement.
    static void expect_success(const std::expected<tools::InvokeResult, std::string>& r) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->msg, "成功");
        EXPECT_EQ(r->data.dump(), success_data.dump());
    }
    // The folder where a fetched picture is expected, directly under its file name. Tests compare
    // this string with the toast's image path, so the separators have to match as well.
    std::string image_dir() const { return tools::temp_dir(static_config::app_paths()) + "/image"; }

    // Declaration order matters: appdata takes its value from dir, so dir must be constructed
    // first, and it is destroyed after the variable that points into it.
    ScratchDir dir;
    ScopedEnv appdata{"PLOVIN_APPDATA", dir / "appdata"};
    FakeToastsScope toasts;
    std::shared_ptr<shell::HeadlessShell> shell_;
    // The 3 counts retries after the first attempt, so a picture that keeps failing is requested 1
    // + 3 = 4 times. The total time and size bounds stay at their defaults, and tests that need
    // others change a copy.
    PictureDownloadOptions fast{3, 1ms, 3000ms};
};

// The id must be a string under the key of the feature in use; the other feature's key does not
// help, while an empty string is accepted. The remaining texts are optional, and a value of
// another type counts as an empty text instead of refusing the call.
TEST_F(QueueCompleted, IdAndTextsOfTheParams) {
    struct Case {
        const char* name;
        QueueCompletedNames names;
        Json params;
        std::optional<std::string> failure;  // else a toast
        // The body is text, a line break, then text2, and the break stays when both are missing.
        // So the default is "\n", while "一" and "二" give "一\n二".
        std::string summary = "", body = "\n", btn1 = "", btn2 = "";
    };
    const Case cases[] = {
        {"no gameID", share_game_queue_names, Json{{"appName", "a"}}, "gameID 参数错误"},
        {"numeric gameID", share_game_queue_names, Json{{"gameID", 12}}, "gameID 参数错误"},
        {"null gameID", share_game_queue_names, Json{{"gameID", nullptr}}, "gameID 参数错误"},
        {"object gameID", share_game_queue_names, Json{{"gameID", Json::object()}}, "gameID 参数错误"},
        {"params a string", share_game_queue_names, Json("gameID"), "gameID 参数错误"},
        {"params null", share_game_queue_names, Json(nullptr), "gameID 参数错误"},
        {"the other feature's key", share_game_queue_names, Json{{"cloudgameID", "7"}}, "gameID 参数错误"},
        {"numeric cloudgameID", cloud_game_queue_names, Json{{"cloudgameID", 7}}, "cloudgameID 参数错误"},
        {"no cloudgameID", cloud_game_queue_names, Json{{"gameID", "7"}}, "cloudgameID 参数错误"},
        {"only the id", share_game_queue_names, Json{{"gameID", "7"}}, std::nullopt},
        {"empty id", cloud_game_queue_names, Json{{"cloudgameID", ""}}, std::nullopt},
        {"every text", share_game_queue_names,
         Json{{"gameID", "7"}, {"appName", "排队完成"}, {"text", "一"}, {"text2", "二"}, {"btn1", "取消"},
              {"btn2", "开始"}, {"other", 5}},
         std::nullopt, "排队完成", "一\n二", "取消", "开始"},
        {"texts that are no strings count as empty", cloud_game_queue_names,
         Json{{"cloudgameID", "7"}, {"appName", 1}, {"text", nullptr}, {"text2", Json::array()}, {"btn1", true},
              {"btn2", "b"}, {"image", 5}},
         std::nullopt, "", "\n", "", "b"},
    };
    // The toast list is not cleared between cases, so the expected length is carried along. The
    // nine refused cases leave it at 0, then each of the four accepted ones adds one, up to 4.
    std::size_t shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.params, c.names);
        if (c.failure) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.failure);
            EXPECT_EQ(toasts->shown().size(), shown) << "a toast for a refused call";
            continue;
        }
        expect_success(r);
        ASSERT_EQ(toasts->shown().size(), ++shown);
        const auto t = toasts->shown().back();
        EXPECT_EQ(t.summary, c.summary);
        EXPECT_EQ(t.body, c.body);
        // Both buttons exist even when their labels are empty. This has to be an ASSERT, because
        // the next lines index the list.
        ASSERT_EQ(t.buttons.size(), 2U);
        EXPECT_EQ(t.buttons[0].label, c.btn1);
        EXPECT_EQ(t.buttons[1].label, c.btn2);
        EXPECT_FALSE(t.image_path.has_value());
    }
    // The flow makes the temporary folder even without a picture.
    EXPECT_TRUE(fs::is_directory(tools::temp_dir(static_config::app_paths())));
}

// The file name is the last non-empty segment of the address's path, without query or fragment and
// with percent escapes left as they are: "/a/b/pic.png?q=1#f" gives "pic.png" and "/a/b/" gives
// "b". The names differ from case to case, so no case is answered by a file that an earlier one
// stored.
TEST_F(QueueCompleted, PictureFileNames) {
    TestHttpServer server;
    for (const char* path : {"/a/b/pic.png", "/a/b/", "/a/my%20pic.png", "/a/empty.png"}) {
        const bool empty = std::string(path) == "/a/empty.png";
        // The handler runs after this loop step is over, so it copies both values. The copied
        // pointer stays valid because it refers to a string literal.
        server.on(path, [path, empty](const devkit::RecordedRequest&) {
            return Reply::text(200, empty ? "" : std::string("bytes of ") + path, "image/png");
        });
    }
    struct Case {
        std::string url;
        std::optional<std::string> file;  // none: no picture, no request
        std::string bytes;
    };
    const Case cases[] = {
        {server.url("/a/b/pic.png?q=1#f"), "pic.png", "bytes of /a/b/pic.png"},
        {server.url("/a/b/"), "b", "bytes of /a/b/"},
        {server.url("/a/my%20pic.png"), "my%20pic.png", "bytes of /a/my%20pic.png"},
        {server.url("/a/empty.png"), "empty.png", ""},
        {server.url("/"), std::nullopt, ""},
        {"pic.png", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Requests add up over the table, so a case is judged by the growth: one for a fetched
        // picture, none where the address yields no file name.
        const auto requests = server.requests().size();
        expect_success(call(Json{{"gameID", "1"}, {"image", c.url}}));
        const auto t = toasts->shown().back();
        if (!c.file) {
            EXPECT_FALSE(t.image_path.has_value());
            EXPECT_EQ(server.requests().size(), requests);
            continue;
        }
        // The case with an empty body comes through here too: a 200 reply of zero bytes still
        // counts as a picture and is attached to the toast.
        const std::string local = image_dir() + "/" + *c.file;
        EXPECT_EQ(t.image_path, local);
        EXPECT_EQ(plovin::testing::slurp(local), c.bytes);
        EXPECT_EQ(server.requests().size(), requests + 1);
    }
    // Checked once over all recorded requests, which are those of the four cases that have a file.
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.header("Accept"), "application/octet-stream,image/avif,image/webp,image/apng");
        EXPECT_EQ(r.header("User-Agent"), "plovin-client");
    }
}

// The file name alone identifies a stored picture. Both addresses end in "art.png", so the second
// call takes the first one's file although the path, the query and the feature differ.
TEST_F(QueueCompleted, CachedPictureIsUsedWithoutARequestWhicheverFeatureFetchedIt) {
    TestHttpServer server;
    server.on("/cloud/art.png", [](auto&) { return Reply::text(200, "cloud picture", "image/png"); });
    server.on("/share/art.png", [](auto&) { return Reply::text(200, "share picture", "image/png"); });
    expect_success(call(Json{{"cloudgameID", "c"}, {"image", server.url("/cloud/art.png")}}, cloud_game_queue_names));
    ASSERT_EQ(server.request_count("/cloud/art.png"), 1U);

    ::testing::internal::CaptureStdout();
    expect_success(call(Json{{"gameID", "s"}, {"image", server.url("/share/art.png?v=2")}}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.request_count("/share/art.png"), 0U);
    // An attempt prints this line to standard output, so its absence confirms, next to the request
    // count, that no fetch was started.
    EXPECT_EQ(out.find("image_remote_url: "), std::string::npos) << out;
    EXPECT_EQ(toasts->shown().back().image_path, image_dir() + "/art.png");
    // The bytes show who wrote the file: "cloud picture" means the second call neither fetched nor
    // overwrote it.
    EXPECT_EQ(plovin::testing::slurp(image_dir() + "/art.png"), "cloud picture");
}

// Three kinds of bad reply go through the same checks: a 200 without framing, an error status, and
// a body shorter than announced. In each case the call still succeeds and its toast simply has no
// picture.
TEST_F(QueueCompleted, FailedDownloadsAreRetriedAndLeaveNoPicture) {
    TestHttpServer server;
    server.on("/nolength.png", [](auto&) {
        Reply r = Reply::text(200, "picture", "image/png");
        r.framing = Reply::Framing::none;
        return r;
    });
    server.on("/missing.png", [](auto&) { return Reply::text(404, "<html>not found</html>", "text/html"); });
    server.on("/short.png", [](auto&) {
        Reply r = Reply::text(200, "pic", "image/png");
        // The body has 3 bytes, so the connection ends 97 bytes before the announced length.
        // Without a length check, "pic" would be kept as a whole picture.
        r.announced_length = 100;
        return r;
    });
    for (const char* path : {"/nolength.png", "/missing.png", "/short.png"}) {
        SCOPED_TRACE(path);
        // A new capture for each path keeps the retry lines of the previous path out of the count.
        log::Capture capture;
        ::testing::internal::CaptureStdout();
        expect_success(call(Json{{"gameID", "1"}, {"image", server.url(path)}}));
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(server.request_count(path), 4U);
        std::size_t lines = 0;
        // The first search asks for the complete line with this address, the later ones only for
        // its prefix. Starting at at + 1 steps past the previous hit; otherwise the loop would
        // find the same line forever.
        for (std::size_t at = out.find("image_remote_url: " + server.url(path) + "\n"); at != std::string::npos;
             at = out.find("image_remote_url: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 4U) << out;
        // Retry lines are picked out by their opening words. They are numbered from 1, so three
        // retries give 1, 2, 3, and ElementsAre checks the order as well as the number.
        std::vector<std::string> retries;
        for (const auto& r : capture.records())
            if (auto msg = r.field("msg"); msg && msg->starts_with("开始第")) retries.push_back(*msg);
        EXPECT_THAT(retries, ::testing::ElementsAre("开始第1次重试", "开始第2次重试", "开始第3次重试"));
        EXPECT_TRUE(capture.contains(log::Level::error, "Plovin::controller::share_game", "图片下载失败"));

        EXPECT_FALSE(toasts->shown().back().image_path.has_value());
        // Neither an error page nor a partial body becomes the picture.
        const std::string file = image_dir() + path;
        EXPECT_FALSE(fs::exists(file));
        std::size_t leftovers = 0;
        // Comparing by prefix also catches temporary files named after the picture with something
        // appended. The iterator throws if the folder does not exist, so the flow must have
        // created it even though the download failed.
        for (const auto& e : fs::directory_iterator(image_dir())) leftovers += e.path().filename().string().starts_with(fs::path(path).filename().string());
        EXPECT_EQ(leftovers, 0U);
    }
}

// Runs the flow inside a span of its own, as the two commands do.
runtime::Async<std::expected<tools::InvokeResult, std::string>> in_span(std::string id, Json params,
                                                                         QueueCompletedNames names,
                                                                         PictureDownloadOptions options) {
    // The span is a local of the coroutine, so it stays open across the await until the flow has
    // its result. Its name and id, for example "gameID_call" with id "0", are what the test below
    // searches for. The parameters are taken by value because the coroutine can outlive the
    // caller's temporaries.
    log::Span span(std::string(names.id_key) + "_call", {{"id", id}});
    auto flow = queue_completed_notification(std::move(params), app::AppHandle{"main"}, names, options);
    auto result = co_await std::move(flow);
    co_return result;
}

// Calls that share one failing fetch: each call's span carries the fetch's
// retry lines, once each.
TEST_F(QueueCompleted, RetryLinesFallInTheSpanOfEveryCallWaitingForTheFetch) {
    TestHttpServer server;
    // No attempt can succeed, so the shared fetch goes through all its retries.
    server.on("/shared.png", [](auto&) {
        Reply r = Reply::text(200, "picture", "image/png");
        r.framing = Reply::Framing::none;
        r.head_delay = 500ms;  // every call joins while the first attempt waits
        return r;
    });
    log::Capture capture;
    ::testing::internal::CaptureStdout();
    std::vector<runtime::JoinHandle<std::expected<tools::InvokeResult, std::string>>> calls;
    for (int i = 0; i < 4; ++i) {
        // Even calls belong to one feature and odd calls to the other, so the fetch is shared
        // across features as well as between calls.
        const auto names = i % 2 ? cloud_game_queue_names : share_game_queue_names;
        Json params{{std::string(names.id_key), std::to_string(i)}, {"image", server.url("/shared.png")}};
        calls.push_back(runtime::spawn(in_span(std::to_string(i), std::move(params), names, fast)));
    }
    // All calls are joined before the log is read; reading earlier could miss retry lines still to
    // come.
    for (auto& c : calls) {
        auto r = c.join_blocking();
        ASSERT_TRUE(r);
        expect_success(*r);
    }
    (void)::testing::internal::GetCapturedStdout();

    for (int i = 0; i < 4; ++i) {
        const std::string span = std::string(i % 2 ? "cloudgameID" : "gameID") + "_call";
        std::vector<std::string> retries;
        for (const auto& r : capture.records(tools::utils_target)) {
            const auto msg = r.field("msg");
            // The call's span may sit at any depth among the record's spans. Both features appear
            // twice, so the name is not enough and the id has to match too.
            const bool mine = std::ranges::any_of(r.spans, [&](const log::SpanRecord& s) {
                return s.name == span && s.fields == log::Fields{{"id", std::to_string(i)}};
            });
            if (msg && msg->starts_with("开始第") && mine) retries.push_back(*msg);
        }
        EXPECT_THAT(retries, ::testing::ElementsAre("开始第1次重试", "开始第2次重试", "开始第3次重试")) << span << i;
    }
}

// A head that misses its bound counts as a failed attempt like any other, and the next attempt can
// still deliver the picture.
TEST_F(QueueCompleted, ALateHeadIsRetried) {
    TestHttpServer server;
    // Atomic, so the count can be read here even if the server runs the handler on another thread.
    std::atomic<int> served = 0;
    server.on("/late.png", [&](auto&) {
        Reply r = Reply::text(200, "late picture", "image/png");
        // The first head comes after the bound; the second at once.
        if (served++ == 0) r.head_delay = 2000ms;
        return r;
    });
    PictureDownloadOptions options = fast;
    // Far below the first reply's delay of 2000 ms, so the first attempt gives up, yet long enough
    // for a prompt reply over loopback.
    options.head_timeout = 300ms;
    // Started directly because call() always passes the fixture's options.
    auto r = runtime::block_on(queue_completed_notification(Json{{"gameID", "1"}, {"image", server.url("/late.png")}},
                                                            app::AppHandle{"main"}, share_game_queue_names, options));
    ASSERT_TRUE(r);
    expect_success(*r);
    EXPECT_EQ(toasts->shown().back().image_path, image_dir() + "/late.png");
    EXPECT_EQ(plovin::testing::slurp(image_dir() + "/late.png"), "late picture");
    // At least two rather than exactly two: on a busy machine the second head may also miss 300
    // ms, and a further retry is then legitimate.
    EXPECT_GE(served.load(), 2);
}

TEST_F(QueueCompleted, CallsNeedingTheSameMissingPictureFetchItOnce) {
    TestHttpServer server;
    server.on("/same.png", [](auto&) {
        Reply r = Reply::text(200, std::string(256 * 1024, 'p'), "image/png");
        // 256 KiB in pieces of 16 KiB makes 16 pieces, and with 5 ms between them the transfer
        // lasts some 75 ms. That leaves time for the other calls to arrive while it is running.
        r.piece_size = 16 * 1024;
        r.piece_pause = 5ms;
        return r;
    });
    std::vector<runtime::JoinHandle<std::expected<tools::InvokeResult, std::string>>> calls;
    for (int i = 0; i < 4; ++i) {
        const auto names = i % 2 ? cloud_game_queue_names : share_game_queue_names;
        Json params{{std::string(names.id_key), std::to_string(i)}, {"image", server.url("/same.png")}};
        calls.push_back(runtime::spawn(queue_completed_notification(std::move(params), app::AppHandle{"main"}, names, fast)));
    }
    for (auto& c : calls) {
        auto r = c.join_blocking();
        ASSERT_TRUE(r);
        expect_success(*r);
    }
    // Holds for a late call as well: if the fetch is already over, the stored file answers it
    // without a request.
    EXPECT_EQ(server.request_count("/same.png"), 1U);
    ASSERT_EQ(toasts->shown().size(), 4U);
    for (const auto& t : toasts->shown()) EXPECT_EQ(t.image_path, image_dir() + "/same.png");
    // The exact size shows that four callers sharing the picture neither cut it short nor wrote it
    // twice into one file.
    EXPECT_EQ(fs::file_size(image_dir() + "/same.png"), 256U * 1024U);
}

// A fetch that exceeds its total time or its size is given up, and every call waiting for it gets
// its toast without a picture.
TEST_F(QueueCompleted, APictureBeyondItsBoundsLeavesTheToastWithoutOneForEveryCaller) {
    TestHttpServer server;
    // One byte every half second: never stalled, never done.
    server.on("/drip.png", [](auto&) {
        Reply r = Reply::text(200, std::string(1000, 'd'), "image/png");
        r.piece_size = 1;
        r.piece_pause = 500ms;
        return r;
    });
    server.on("/huge.png", [](auto&) {
        Reply r;
        // 64 MiB, against a bound of 1 MiB in the case below. The content type is set by hand
        // because this reply is not built by Reply::text.
        r.generated_size = 64u << 20;
        r.headers = {{"Content-Type", "image/png"}};
        return r;
    });
    struct Case {
        const char* path;
        std::chrono::milliseconds total;
        std::uint64_t max_bytes;
    };
    // Each case can reach just one bound. The dripping picture has 1000 bytes, far below 10 MiB,
    // so the 1500 ms end it; the huge one has a full minute, so its size ends it.
    const Case cases[] = {
        {"/drip.png", 1500ms, 10u << 20},
        {"/huge.png", 60000ms, 1u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        log::Capture capture;
        // Both cases share one toast list, so the second starts from the four toasts of the first.
        const std::size_t shown_before = toasts->shown().size();
        PictureDownloadOptions options = fast;
        options.total_timeout = c.total;
        options.max_bytes = c.max_bytes;
        // Calls at once, and one more while their fetch runs: each is
        // answered within its own bound, none waits behind another.
        std::vector<runtime::JoinHandle<std::expected<tools::InvokeResult, std::string>>> calls;
        std::vector<std::chrono::steady_clock::time_point> starts;
        for (int i = 0; i < 4; ++i) {
            // The last call starts half a second in, well inside the 1500 ms of the dripping
            // fetch, so it meets a fetch that is already running.
            if (i == 3) std::this_thread::sleep_for(500ms);
            starts.push_back(std::chrono::steady_clock::now());
            Json params{{"gameID", std::to_string(i)}, {"image", server.url(c.path)}};
            calls.push_back(runtime::spawn(
                queue_completed_notification(std::move(params), app::AppHandle{"main"}, share_game_queue_names, options)));
        }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto r = calls[i].join_blocking();
            // Calls are joined in turn, so the time measured for a later one includes waiting for
            // the earlier joins. It can only come out too long, which the 20 s margin absorbs: the
            // limit is 21.5 s for the dripping picture.
            const auto took = std::chrono::steady_clock::now() - starts[i];
            ASSERT_TRUE(r);
            expect_success(*r);
            // The dripping body would take 500 s, the large one its transfer.
            EXPECT_LT(took, c.total + 20s);
        }
        const auto shown = toasts->shown();
        ASSERT_EQ(shown.size(), shown_before + 4);
        for (std::size_t i = shown_before; i < shown.size(); ++i) EXPECT_FALSE(shown[i].image_path.has_value());
        EXPECT_TRUE(capture.contains(log::Level::error, "Plovin::controller::share_game", "图片下载失败"));
        // Nothing of the picture is left to be taken for it later.
        EXPECT_TRUE(plovin::testing::wait_until(
            [&] {
                // Polled rather than checked once, because a partial file may disappear only after
                // the callers have been answered.
                for (const auto& e : fs::directory_iterator(image_dir()))
                    if (e.path().filename().string().starts_with(fs::path(c.path).filename().string())) return false;
                return true;
            },
            30s));
    }
}

// Action "1" sends the feature's cancel event; "2" and "default", a click on the toast itself,
// send its start event. The payload holds nothing but the id, under that feature's key.
TEST_F(QueueCompleted, ActivationsSendTheChoiceWithTheRaisingId) {
    struct Case {
        QueueCompletedNames names;
        std::string id;
        std::string action;  // the server's action key
        std::string event;
    };
    const Case cases[] = {
        {share_game_queue_names, "g1", "1", "notify_share_game_cancel"},
        {share_game_queue_names, "g2", "2", "notify_share_game_start"},
        {share_game_queue_names, "g3", "default", "notify_share_game_start"},
        {share_game_queue_names, "", "1", "notify_share_game_cancel"},
        {cloud_game_queue_names, "c1", "1", "notify_cloud_game_cancel"},
        {cloud_game_queue_names, "c2", "2", "notify_cloud_game_start"},
        {cloud_game_queue_names, "c3", "default", "notify_cloud_game_start"},
    };
    // Every toast is raised first; they are answered afterwards, in reverse.
    for (const auto& c : cases) expect_success(call(Json{{std::string(c.names.id_key), c.id}}, c.names));
    // Answering in reverse shows that the id comes from the activated toast and not from the one
    // raised last. The condition compares before it decrements, so the unsigned index runs from 6
    // down to 0 and the loop ends without using a wrapped value.
    for (std::size_t i = std::size(cases); i-- > 0;) ASSERT_TRUE(toasts->activate(i, cases[i].action));
    const auto events = shell_->events("main");
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Undoes the reversal: events[0] belongs to cases[6] with id "c3", and events[6] to
        // cases[0] with id "g1".
        const auto& c = cases[std::size(cases) - 1 - i];
        SCOPED_TRACE(c.event + " " + c.id);
        EXPECT_EQ(events[i].event, c.event);
        // The parentheses around the Json value keep the macro from splitting its arguments at the
        // comma inside the braces.
        EXPECT_EQ(events[i].payload.dump(), (Json{{std::string(c.names.id_key), c.id}}).dump());
    }

    // Without window "main" an activation emits nothing.
    ASSERT_TRUE(shell_->close("main").has_value());
    // The toast is still live, so activating it succeeds; just the event has nowhere to go.
    ASSERT_TRUE(toasts->activate(0, "1"));
    // The window is opened again so that its events can be read. Being empty, they also show that
    // the event was not held back for a later window.
    open_main();
    EXPECT_TRUE(shell_->events("main").empty());
    // A toast closed by the server runs nothing any more.
    toasts->close(1);
    EXPECT_FALSE(toasts->activate(1, "1"));
    EXPECT_TRUE(shell_->events("main").empty());
}

TEST_F(QueueCompleted, ARefusedToastStillAnswersSuccess) {
    // The toast service's error stays out of the answer: the caller sees the same success as with
    // a shown toast.
    toasts->fail_with("GDBus.Error: refused");
    expect_success(call(Json{{"gameID", "1"}}));
}

// The process's own toast service against the stand-in notification server
// on a private bus: the server's button press reaches window "main".
TEST_F(QueueCompleted, ARealNotificationsActivationReachesMain) {
    plovin::testing::NotifyBus bus(dir.path());
    ASSERT_TRUE(bus.ready());
    // Set before the toast service is made, because GDBus takes the session bus address from this
    // variable when it connects.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Makes the notification server answer the toast with action "2", which has to arrive as the
    // start event.
    const plovin::testing::Json script = {{"notify", {{{{"action", "2"}}}}}};
    auto notifyd = bus.start_notifyd({}, script);
    ASSERT_TRUE(notifyd);
    // Replaces the fake that the fixture installed, so the toast really travels over the bus.
    set_toast_service(platform::make_libnotify_toast_service());
    TestHttpServer server;
    server.on("/p/art.png", [](auto&) { return Reply::text(200, "png", "image/png"); });

    expect_success(call(Json{{"gameID", "42"}, {"appName", "排队"}, {"btn1", "取消"}, {"btn2", "开始"},
                             {"image", server.url("/p/art.png")}}));
    // The button press returns over the bus after the call has been answered, so the event is
    // waited for and not expected at once.
    EXPECT_TRUE(shell_->wait_events("main", 1, 60s));
    const auto events = shell_->events("main");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].event, "notify_share_game_start");
    EXPECT_EQ(events[0].payload.dump(), R"({"gameID":"42"})");
    const auto notified = notifyd->events("Notify");
    ASSERT_EQ(notified.size(), 1U);
    EXPECT_EQ(notified[0]["summary"], "排队");
    // Searches the dumped hints for the file name, which leaves open which hint carries the
    // picture.
    EXPECT_NE(notified[0]["hints"].dump().find("art.png"), std::string::npos) << notified[0].dump();
    // Takes the libnotify service out of use while the bus and the notification server still
    // exist; both are locals that go away at the closing brace.
    set_toast_service(nullptr);
}

}  // namespace
}  // namespace plovin::services::notification
