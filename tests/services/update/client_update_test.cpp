/*
 * Runs the update flow against a local server that plays both the version service and the package
 * download. A test registers its replies first and then starts init. Where init returns by itself
 * the test blocks on it; otherwise start_init runs it in the background and the test waits for the
 * installer's record or for the recorded exit. Events, dialogs and log records then show which
 * steps were taken. The last test calls the flow's small helper functions directly.
 */
#include "services/update/client_update.hpp"

#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "services/update/update_fixture.hpp"
#include "tools/crypto.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace plovin::services::update {
namespace {

using namespace std::chrono_literals;
using devkit::RecordedRequest;
using devkit::Reply;

std::string installer_program() { return PLOVIN_BUILD_DIR "/devkit/installer/plovin_installer"; }

class ClientUpdateTest : public testing::UpdateFixture {
protected:
    // The final exit is recorded, so the windows and their events stay readable.
    void SetUp() override {
        // The base fixture goes first here and last in TearDown. The failure test also calls both
        // methods by hand, so they have to bear being run repeatedly on one object.
        UpdateFixture::SetUp();
        exit_ = std::make_shared<ExitRecord>();
        // The hook holds its own reference to the record, so a late exit still has a valid place
        // to write after exit_ has been replaced.
        app::set_final_exit([exit = exit_](shell::Shell&, int code) { exit->set(code); });
    }
    void TearDown() override {
        // Tests that block on init never start the task. A started one is stopped and joined
        // before the hook is cleared, or it could reach the final exit with no recorder in place.
        if (task_.valid()) {
            task_.abort();
            (void)task_.join_blocking();
        }
        app::set_final_exit({});
        app::app_exit_reset();
        UpdateFixture::TearDown();
    }

    // Carries the exit code from the thread that runs the flow to the test's thread; the mutex
    // guards the code.
    struct ExitRecord {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<int> code;
        void set(int c) {
            std::lock_guard lock(mutex);
            code = c;
            changed.notify_all();
        }
        // Gives nothing if no exit came in time. The predicate is checked before waiting, so an
        // earlier exit is not missed, and a timeout of 0s simply looks at the present state.
        std::optional<int> wait(std::chrono::seconds timeout) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, timeout, [this] { return code.has_value(); });
            return code;
        }
    };

    // The service offers version 2.0.1 at /pkg/setup.exe with digest `md5`.
    void offer(const std::string& md5) {
        const std::string url = server_->url("/pkg/setup.exe");
        // The handler runs after offer has returned, so it keeps copies of the address and the
        // digest.
        server_->on("/anon/build/version/get", [url, md5](const RecordedRequest&) {
            const Json blockurl = Json::array({Json{{"url", url}, {"md5", md5}}});
            return Reply::json(200, Json{{"success", true},
                                         {"result", {{"version", "2.0.1"}, {"force_update", true}, {"blockurl", blockurl}}}}
                                        .dump());
        });
    }
    // The same reply answers every request, so a package that fails once fails on each retry too.
    void serve_package(Reply reply) {
        server_->on("/pkg/setup.exe", [reply](const RecordedRequest&) { return reply; });
    }

    void start_init() {
        ClientUpdateOptions options;
        options.check.request_timeout = 10s;
        task_ = runtime::spawn(init(app::AppHandle{"loading"}, options));
    }

    std::vector<shell::EmittedEvent> loading_events() const { return shell_->events("loading"); }
    // Event names without the progress reports, whose number depends on timing.
    std::vector<std::string> steps() const {
        std::vector<std::string> names;
        for (const auto& e : loading_events())
            if (e.event != "change_client_update") names.push_back(e.event);
        return names;
    }
    std::filesystem::path installer_path() const { return update_dir() / "plovin_update@2.0.1.exe"; }

    runtime::JoinHandle<std::expected<void, std::string>> task_;
    std::shared_ptr<ExitRecord> exit_;
};

// An empty version with no download entries means there is nothing to update. Init then returns
// success by itself, so the test can block on it.
TEST_F(ClientUpdateTest, NoOfferReturnsAtOnceWithoutTouchingAnything) {
    server_->on("/anon/build/version/get", [](const RecordedRequest&) {
        return Reply::json(200, R"({"success":true,"result":{"version":"","force_update":false,"blockurl":[]}})");
    });
    log::Capture capture;
    const auto result = runtime::block_on(init(app::AppHandle{"loading"}));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_TRUE(loading_events().empty());
    // The update folder may exist as long as it is empty; only content in it fails the check.
    EXPECT_FALSE(std::filesystem::exists(update_dir()) && !std::filesystem::is_empty(update_dir()));
    const auto records = capture.records("Plovin::bootstarp::update");
    // Exactly one record shows that the flow logged nothing beyond the outcome of the check.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].field("need_update"), "false");
}

// Here "success" is a string instead of a boolean, which makes the reply invalid. The error goes
// back to the caller, with no event sent and no exit.
TEST_F(ClientUpdateTest, CheckErrorIsReturnedUnchangedWithoutEvents) {
    server_->on("/anon/build/version/get", [](const RecordedRequest&) { return Reply::json(200, R"({"success":"yes"})"); });
    const auto result = runtime::block_on(init(app::AppHandle{"loading"}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::unexpected(std::string("更新配置返回错误")));
    EXPECT_TRUE(loading_events().empty());
    EXPECT_FALSE(exit_->wait(0s));
}

TEST_F(ClientUpdateTest, DownloadsWithProgressChecksTheDigestAndStartsTheInstaller) {
    const auto program = testing::slurp(installer_program());
    ASSERT_FALSE(program.empty());
    std::string md5 = tools::md5_hex(program);
    // The offer carries the digest in upper case while the file's own is logged in lower case, so
    // the installer starts only if letter case is ignored. The cast is needed because toupper is
    // undefined for negative char values.
    for (auto& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    offer(md5);
    // The last byte comes well after the rest, so it is reported too.
    Reply package;
    package.body = program;
    package.headers = {{"Content-Type", "application/octet-stream"}};
    package.piece_size = program.size() - 1;
    package.piece_pause = 1500ms;
    serve_package(package);

    log::Capture capture;
    start_init();
    const auto record_file = update_dir() / "installer_record.json";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(record_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(record_file)) << testing::slurp(installer_path());

    const auto record = Json::parse(testing::slurp(record_file));
    EXPECT_EQ(record["argv"], (Json::array({installer_path().string(), "/S", "/R"})));
    EXPECT_EQ(record["cwd"], update_dir().string());
    EXPECT_EQ(testing::slurp(installer_path()), program);

    const auto events = loading_events();
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events.front().event, "start_client_update");
    EXPECT_EQ(events.front().payload, Json(""));
    EXPECT_EQ(events.back().event, "end_client_update");
    EXPECT_EQ(events.back().payload, Json(""));
    // Starting below zero lets a first report of 0 percent pass. Progress must then rise strictly,
    // so the same percentage sent twice would fail.
    double last = -1;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        SCOPED_TRACE(events[i].payload.dump());
        ASSERT_EQ(events[i].event, "change_client_update");
        const auto& p = events[i].payload;
        ASSERT_EQ(p.size(), 2U);
        // Holds only if the JSON type keeps insertion order; sorted keys would put "progress"
        // first.
        EXPECT_EQ(p.begin().key(), "speed_bytes_sec");
        EXPECT_GT(p["speed_bytes_sec"].get<double>(), 0.0);
        EXPECT_GT(p["progress"].get<double>(), last);
        last = p["progress"].get<double>();
    }
    EXPECT_EQ(last, 100.0);

    EXPECT_FALSE(task_.finished()) << "init does not return once the installer runs";
    const auto records = capture.records("Plovin::bootstarp::update");
    auto has = [&](const char* field, const std::string& value) {
        return std::ranges::any_of(records, [&](const log::Record& r) { return r.field(field) == value; });
    };
    EXPECT_TRUE(has("need_update", "true"));
    EXPECT_TRUE(has("is_downloaded", "true"));
    // The offered digest is logged as it came, in upper case, not in the form used for comparing.
    EXPECT_TRUE(has("config_md5", md5));
    EXPECT_TRUE(has("file_md5", tools::md5_hex(program)));
    EXPECT_FALSE(exit_->wait(0s));
}

TEST_F(ClientUpdateTest, FailuresShowTheErrorAndExitWithTheUpdateReason) {
    // The first line names an interpreter that does not exist, so the file can be downloaded and
    // can match its digest but cannot be started.
    const std::string program = "#!not a program\n";
    struct Case {
        const char* name;
        std::string md5;
        Reply package;
        std::vector<std::string> steps;
        std::size_t package_requests;
        const char* error_log;  // ERROR record of the flow, if any
    };
    Reply wrong_body = Reply::text(200, "something else");
    Reply chunked = Reply::text(200, program);
    // A chunked reply has no Content-Length, which the flow treats as a failed download: one try
    // and three retries make the four requests expected below.
    chunked.framing = Reply::Framing::chunked;
    // The download of an empty body succeeds, hence a single request. It is the digest step that
    // rejects the file, with an error record of its own.
    Reply empty = Reply::text(200, "");
    Reply not_runnable = Reply::text(200, program);
    // The page hears of a failed download; a failed digest only ends the program.
    const std::vector<std::string> failed = {"start_client_update", "err_client_update"};
    const std::vector<std::string> digest_failed = {"start_client_update"};
    const Case cases[] = {
        {"digest differs", tools::md5_hex(program), wrong_body, digest_failed, 1, nullptr},
        {"no Content-Length", tools::md5_hex(program), chunked, failed, 4, nullptr},
        {"empty file", tools::md5_hex(program), empty, digest_failed, 1, "更新文件md5读取失败"},
        {"installer does not start", tools::md5_hex(program), not_runnable,
         {"start_client_update", "end_client_update", "err_client_update"}, 1, "安装程序启动失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request and dialog counts below are absolute, so each case needs a fresh fixture.
        // This runs on top of the SetUp that GoogleTest has already done, and its TearDown follows
        // the one at the end of the loop.
        SetUp();
        offer(c.md5);
        serve_package(c.package);
        log::Capture capture;
        start_init();
        // The exit comes last in the flow, so once it is recorded the events and the dialog can be
        // read. The code is 0 even though the update failed.
        ASSERT_EQ(exit_->wait(60s), std::optional<int>(0));
        EXPECT_EQ(steps(), c.steps);
        const auto dialogs = shell_->dialogs();
        // The user sees the same text whatever went wrong; the causes differ only in the steps and
        // the log.
        ASSERT_EQ(dialogs.size(), 1U);
        EXPECT_EQ(dialogs[0].title, "程序异常退出");
        EXPECT_EQ(dialogs[0].text, "错误原因:下载更新异常，请联系客服\n错误代码:1002");
        EXPECT_EQ(server_->request_count("/pkg/setup.exe"), c.package_requests);
        if (c.package_requests > 1) {
            EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::tools::utils", "开始第3次重试"));
        }
        const auto records = capture.records("Plovin::bootstarp::update");
        // With a null error_log the condition ends before the message is compared, which matters
        // because a string must not be compared with a null pointer.
        const bool logged = std::ranges::any_of(records, [&](const log::Record& r) {
            return r.level == log::Level::error && c.error_log && r.field("msg") == c.error_log &&
                   r.field("update_path") == installer_path().string();
        });
        EXPECT_EQ(logged, c.error_log != nullptr);
        TearDown();
    }
}

TEST(ClientUpdate, InstallerLaunchAndDigestComparison) {
    // The folder's name has a space in it, so the command line works only with the program path in
    // quotes. The working folder is passed without quotes.
    const auto launch = installer_launch("/home/a b/update/plovin_update@2.0.1.exe");
    EXPECT_EQ(launch.cmd_line, "\"/home/a b/update/plovin_update@2.0.1.exe\" /S /R");
    EXPECT_EQ(launch.working_dir, "/home/a b/update");

    // Letter case is ignored but length is not: the second pair differs only by a missing last
    // digit, 31 against 32, and an empty digest matches nothing.
    EXPECT_TRUE(md5_matches("abcdef0123456789abcdef0123456789", "ABCDEF0123456789abcdef0123456789"));
    EXPECT_FALSE(md5_matches("abcdef0123456789abcdef0123456789", "abcdef0123456789abcdef012345678"));
    EXPECT_FALSE(md5_matches("abcdef0123456789abcdef0123456789", ""));

    // The input gives progress first and speed second, while the page gets the speed first.
    EXPECT_EQ(client_update_progress({100.0, 2048.5}).dump(), R"({"speed_bytes_sec":2048.5,"progress":100.0})");
}

}  // namespace
}  // namespace plovin::services::update
