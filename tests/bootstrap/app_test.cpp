/*
 * Runs whole program starts in the test process, on a headless shell, and checks the steps,
 * windows, shared state, exit code and error text they leave. A test takes StartupHooks from the
 * fixture, changes what it wants to break, and gives them to a Start, which calls process_main on
 * its own thread. Steps and exit code come back through one mutex and condition variable, so a
 * test waits for a step or the code before it looks at results. The managed states are shared by
 * the whole process and are cleared around each test.
 */
#include "bootstrap/app.hpp"

#include "services/bridge/socket_state.hpp"
#include "shell/headless.hpp"
#include "shell/managed_state.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <mutex>
#include <thread>

namespace plovin::bootstrap {
namespace {

using namespace std::chrono_literals;


// One start of the program on the headless shell, run on its own thread.
struct Start {
    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> steps;
    std::optional<int> code;
    std::thread thread;

    // Replaces any on_step already in the hooks. The callback holds the address of this object, so
    // a Start must stay where it is until its thread has ended.
    void run(StartupHooks hooks) {
        hooks.on_step = [this](std::string_view s) {
            std::lock_guard lock(mutex);
            steps.emplace_back(s);
            cv.notify_all();
        };
        thread = std::thread([this, hooks = std::move(hooks)] {
            // Called without the mutex held: on_step takes the same mutex during this call, so
            // holding it here would block the start at its first reported step.
            int c = process_main(*shell, {"/opt/plovin/plovin", "--flag"}, "/work", hooks);
            std::lock_guard lock(mutex);
            code = c;
            cv.notify_all();
        });
    }
    // Searches all steps recorded so far, so a step that passed before the call counts too. Gives
    // false after 30 seconds, which lets a stuck start fail its test instead of hanging it.
    bool wait_step(const std::string& s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return std::ranges::find(steps, s) != steps.end(); });
    }
    // Empty if process_main has not returned within 30 seconds; an expectation such as
    // EXPECT_EQ(wait_code(), 0) then fails, since an empty optional equals no number.
    std::optional<int> wait_code() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 30s, [&] { return code.has_value(); });
        return code;
    }
    // The exit comes first because a start that reached its event loop stays there until told to
    // leave, and the join would wait for it. Joining here also ends the thread's use of the mutex,
    // the steps and the fixture's folder, which outlives the test body.
    ~Start() {
        shell->exit(0);
        if (thread.joinable()) thread.join();
    }
};

class AppStart : public ::testing::Test {
protected:
    void SetUp() override {
        shell::managed_states().clear();
    }
    void TearDown() override { shell::managed_states().clear(); }
    // The folder belongs to the fixture, so two starts in one test share a runtime_dir, as two
    // runs on one machine would. An empty `port` plays a machine without a free one.
    StartupHooks hooks(std::optional<std::uint16_t> port) {
        StartupHooks h;
        h.runtime_dir = dir.path();
        h.find_free_port = [port] { return port; };
        h.log_init = [this]() -> std::expected<std::shared_ptr<void>, std::string> {
            log_started = true;
            // A null pointer inside a successful result: the start goes on, with nothing to keep
            // alive for the log.
            return std::shared_ptr<void>();
        };
        return h;
    }
    testing::ScratchDir dir;
    bool log_started = false;
};

TEST_F(AppStart, RunsItsStepsInOrderAndOpensTheLoadingWindow) {
    Start start;
    shell::install_shell(start.shell);
    start.run(hooks(40123));
    ASSERT_TRUE(start.wait_step("event_loop"));
    EXPECT_TRUE(log_started);
    // Compares the whole list, so an added, missing or swapped step fails here as well.
    EXPECT_EQ(start.steps, (std::vector<std::string>{"log", "tray", "single_instance", "port", "bridge_socket",
                                                     "dispatcher", "context", "build", "leftovers", "loading_window",
                                                     "event_loop"}));

    auto socket = shell::managed_states().get<services::bridge::BridgeSocket>("shareGameBridgeSocket");
    ASSERT_TRUE(socket);
    {
        // The block limits how long the socket's lock is held; it is released before the shell is
        // questioned below.
        auto s = socket->lock_blocking();
        EXPECT_EQ(s->host, "localhost");
        EXPECT_EQ(s->port, 40123);
        // At this point the state is only registered: the port is chosen, but the bridge is not
        // marked as running and has no connections.
        EXPECT_FALSE(*s->running->lock_blocking());
        EXPECT_TRUE(s->connections->lock_blocking()->empty());
    }

    EXPECT_EQ(start.shell->tray_items().size(), 1u);
    EXPECT_EQ(start.shell->context().identifier, app_identifier);
    EXPECT_EQ(start.shell->opened(), std::vector<std::string>{"loading"});
    auto w = start.shell->window("loading");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.page.embedded, "loading.html");
    EXPECT_EQ(w->options.title, "Plovin");
    EXPECT_EQ(w->options.width, 735);
    EXPECT_EQ(w->options.height, 420);
    EXPECT_EQ(w->options.min_width, 735);
    EXPECT_EQ(w->options.min_height, 420);
    EXPECT_TRUE(w->options.centered);
    EXPECT_FALSE(w->options.resizable);
    EXPECT_FALSE(w->options.decorations);
    EXPECT_TRUE(w->options.transparent);
    EXPECT_TRUE(w->options.always_on_top);  // while created…
    EXPECT_FALSE(w->always_on_top);          // …and off afterwards

    // The dispatcher is in place: the loading page's call gets its answer.
    auto reply = start.shell->invoke_as_blocking("loading", "plovin://app", "no_such_command", nullptr);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "command no_such_command not found");

    start.shell->exit(0);
    // The code given to exit comes out as the return value of process_main.
    EXPECT_EQ(start.wait_code(), 0);
}

TEST_F(AppStart, UsesTheFallbackPortWhenNoneIsFree) {
    Start start;
    shell::install_shell(start.shell);
    start.run(hooks(std::nullopt));
    ASSERT_TRUE(start.wait_step("event_loop"));
    auto socket = shell::managed_states().get<services::bridge::BridgeSocket>("shareGameBridgeSocket");
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->lock_blocking()->port, fallback_bridge_port);
}

TEST_F(AppStart, SecondStartHandsOverAndEndsWithoutALoadingWindow) {
    Start first;
    shell::install_shell(first.shell);
    first.run(hooks(40001));
    ASSERT_TRUE(first.wait_step("event_loop"));
    shell::WindowOptions main;
    main.label = "main";
    main.page.url = "https://page.plovin.com/";
    // Hidden here and minimized below, so that the checks at the end can only pass if the second
    // start brought the window back.
    main.visible = false;
    ASSERT_TRUE(first.shell->open_window(main));
    ASSERT_TRUE(first.shell->minimize("main"));

    shell::managed_states().clear();  // the second start is another process
    Start second;
    // Only the first shell is installed; the second start gets its own directly, which keeps the
    // windows of the two apart.
    second.run(hooks(40002));
    // Waiting for the code also means that the second thread has added its last step before the
    // list is read.
    EXPECT_EQ(second.wait_code(), 0);
    EXPECT_TRUE(second.shell->opened().empty());
    EXPECT_EQ(std::ranges::find(second.steps, "loading_window"), second.steps.end());

    auto w = first.shell->window("main");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);
}

TEST_F(AppStart, DoesNotStartWhenTheLogCannotStart) {
    Start start;
    auto h = hooks(40003);
    // Takes the place of the fixture's log_init. The error must end the start with code 1 before
    // any window opens.
    h.log_init = []() -> std::expected<std::shared_ptr<void>, std::string> {
        return std::unexpected("initializing rolling file appender failed");
    };
    start.run(h);
    EXPECT_EQ(start.wait_code(), 1);
    EXPECT_TRUE(start.shell->opened().empty());
}

// The standard error stream's text while it lives.
class ErrorStream {
public:
    // rdbuf swaps in the new buffer and returns the previous one. text_ has to be declared before
    // old_, because members are initialized in that order and this initializer already uses text_.
    ErrorStream() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    // Runs before text_ is destroyed, so std::cerr is not left pointing at a dead buffer.
    ~ErrorStream() { std::cerr.rdbuf(old_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

TEST_F(AppStart, ALoadingWindowThatCannotBeMadeEndsTheStartWithItsMessage) {
    Start start;
    shell::install_shell(start.shell);
    auto h = hooks(40004);
    h.assets = [](std::string_view) -> const shell::Asset* { return nullptr; };  // no loading page to show
    ErrorStream err;
    start.run(h);
    // Once the code is there process_main has returned, so the captured text is complete when it
    // is compared.
    EXPECT_EQ(start.wait_code(), 1);
    EXPECT_TRUE(start.shell->opened().empty());
    EXPECT_EQ(std::ranges::find(start.steps, "event_loop"), start.steps.end());
    // The message alone on its line, the shell's cause on the next.
    EXPECT_EQ(err.text(), "error build loading window\nembedded page loading.html not found\n");
}

}  // namespace
}  // namespace plovin::bootstrap
