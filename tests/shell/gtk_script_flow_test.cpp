// The scripts of one window's page through a real web view in the test's own
// process (needs an X display; the test thread is the UI thread): the order
// they were sent in, few at once in the web process, events dropped past
// their bound while replies and evaluations wait, emitters held back while
// the page is behind but not by a page that takes nothing.
#include <gtest/gtest.h>

#include "shell/gtk_script_flow.hpp"
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using plovin::shell::ScriptFlow;
using plovin::shell::ScriptLimits;
using Kind = ScriptFlow::Kind;
using Json = nlohmann::ordered_json;

class ScriptFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display";
        window_ = gtk_offscreen_window_new();
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer loaded) {
                             if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                         }),
                         &loaded_);
        webkit_web_view_load_html(view_, "<!DOCTYPE html><script>window.seen = [];</script>", "http://localhost/");
        ASSERT_TRUE(spin([&] { return loaded_; }));
    }
    void TearDown() override {
        if (flow_) {
            flow_->close();
            // WebKit answers every evaluation started; the tickets go with them.
            (void)spin([&] { return flow_->counts().running == 0; });
        }
        if (window_) gtk_widget_destroy(window_);
    }

    ScriptFlow& make_flow(ScriptLimits limits) {
        flow_ = std::make_shared<ScriptFlow>(view_, "probe", limits);
        return *flow_;
    }

    // Runs the main loop until `done` holds (false after a generous deadline);
    // `each` is called after every turn.
    bool spin(const std::function<bool()>& done, const std::function<void()>& each = {}) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        bool ok = true;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ok = false;
                break;
            }
            g_main_context_iteration(nullptr, TRUE);
            if (each) each();
        }
        g_source_remove(tick);
        return ok;
    }

    // The value of `script` as JSON, run after everything sent before it.
    Json evaluate(const std::string& script) {
        std::optional<std::expected<std::string, std::string>> got;
        flow_->send(script, Kind::evaluation, [&](std::expected<std::string, std::string> v) { got = std::move(v); });
        if (!spin([&] { return got.has_value(); })) return "no answer";
        if (!*got) return "failed: " + got->error();
        return Json::parse(**got);
    }

    static std::string push(int i) { return "window.seen.push(" + std::to_string(i) + ");"; }
    static Json range(int from, int to) {
        Json out = Json::array();
        for (int i = from; i < to; ++i) out.push_back(i);
        return out;
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
    std::shared_ptr<ScriptFlow> flow_;
};

// Replies, events and evaluations, mixed, run in the order they were sent,
// never more than the bound at once in the web process.
TEST_F(ScriptFlowTest, ScriptsRunInTheOrderSentAndFewAtOnce) {
    ScriptFlow& flow = make_flow({.running = 3});
    std::size_t most = 0;
    std::vector<std::optional<std::expected<std::string, std::string>>> lengths(6);
    for (int i = 0; i < 300; ++i) {
        if (i % 50 == 49) {
            flow.send(push(i) + "window.seen.length", Kind::evaluation,
                      [&, k = i / 50](std::expected<std::string, std::string> v) { lengths[k] = std::move(v); });
        } else {
            EXPECT_TRUE(flow.send(push(i), i % 3 ? Kind::event : Kind::reply));
        }
        most = std::max(most, flow.counts().running);
    }
    EXPECT_EQ(flow.counts().waiting, 297u);
    ASSERT_TRUE(spin([&] { return flow.counts().running == 0 && flow.counts().waiting == 0; },
                     [&] { most = std::max(most, flow.counts().running); }));
    EXPECT_EQ(most, 3u);
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(lengths[k].has_value()) << k;
        EXPECT_EQ(*lengths[k], std::to_string(50 * k + 50)) << k;
    }
    EXPECT_EQ(evaluate("window.seen"), range(0, 300));
}

// While the page takes nothing (here: the loop does not turn), events past
// the bound of waiting scripts are dropped; replies and evaluations are
// not, and what was taken runs in order once the page moves again.
TEST_F(ScriptFlowTest, PastTheBoundEventsAreDroppedButRepliesAndEvaluationsWait) {
    ScriptFlow& flow = make_flow({.running = 2, .drop_scripts = 5});
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(flow.send(push(i), Kind::event)) << i;
    EXPECT_FALSE(flow.send(push(100), Kind::event));
    EXPECT_TRUE(flow.send(push(7), Kind::reply));
    EXPECT_FALSE(flow.send(push(101), Kind::event));
    // A large event past the bound of waiting bytes is dropped as well.
    ScriptLimits bytes = flow.limits();
    bytes.drop_scripts = 100;
    bytes.drop_bytes = 4096;
    flow.set_limits(bytes);
    EXPECT_FALSE(flow.send(push(102) + "//" + std::string(4096, 'x'), Kind::event));
    EXPECT_TRUE(flow.send(push(8), Kind::event));
    EXPECT_EQ(flow.counts().running, 2u);
    EXPECT_EQ(flow.counts().waiting, 7u);
    EXPECT_EQ(flow.counts().dropped, 3u);
    EXPECT_EQ(evaluate("window.seen"), range(0, 9));
}

// An emitting thread waits while the page is behind and takes scripts, and
// goes on once few wait; for a page that takes nothing it waits no longer
// than the limit.
TEST_F(ScriptFlowTest, AnEmitterWaitsForAPageThatIsBehindButNotForOneThatTakesNothing) {
    ScriptFlow& flow = make_flow({.running = 1, .pace_scripts = 2, .pace_limit = 60s});
    for (int i = 0; i < 12; ++i) flow.send(push(i), Kind::event);
    std::atomic<bool> paced{false};
    std::size_t waiting_after = 0;
    std::thread emitter([&] {
        flow.pace();
        waiting_after = flow.counts().waiting;
        paced = true;
    });
    ASSERT_TRUE(spin([&] { return paced.load(); }));
    emitter.join();
    EXPECT_LE(waiting_after, 2u);
    ASSERT_TRUE(spin([&] { return flow.counts().running == 0; }));

    // The loop stands still from here: the page takes nothing.
    ScriptLimits limits = flow.limits();
    limits.pace_limit = 200ms;
    flow.set_limits(limits);
    for (int i = 12; i < 24; ++i) flow.send(push(i), Kind::event);
    std::promise<std::size_t> stalled;
    std::thread hung([&] {
        flow.pace();
        stalled.set_value(flow.counts().waiting);
    });
    auto waiting = stalled.get_future();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the emitter waits for a page that takes nothing";
    hung.join();
    EXPECT_EQ(waiting.get(), 11u);
    EXPECT_EQ(evaluate("window.seen"), range(0, 24));
}

// A closed flow answers its waiting evaluations at once and runs nothing
// more; what the web process had already started still finishes.
TEST_F(ScriptFlowTest, ClosingAnswersWaitingEvaluationsAndRunsNothingMore) {
    ScriptFlow& flow = make_flow({.running = 1});
    std::optional<std::expected<std::string, std::string>> started, waiting;
    flow.send(push(0) + "1", Kind::evaluation, [&](auto v) { started = std::move(v); });
    flow.send(push(1), Kind::event);
    flow.send(push(2) + "2", Kind::evaluation, [&](auto v) { waiting = std::move(v); });
    flow.close();
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(*waiting, std::unexpected(std::string("window closed")));
    EXPECT_FALSE(flow.send(push(3), Kind::event));
    EXPECT_TRUE(flow.send(push(4), Kind::reply));
    ASSERT_TRUE(spin([&] { return started.has_value(); }));
    EXPECT_EQ(*started, "1");
    EXPECT_EQ(flow.counts().waiting, 0u);

    std::optional<std::expected<std::string, std::string>> after;
    flow.send("window.seen", Kind::evaluation, [&](auto v) { after = std::move(v); });
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(*after);
    // The page saw only what had started before the close.
    gchar* seen = nullptr;
    webkit_web_view_evaluate_javascript(
        view_, "JSON.stringify(window.seen)", -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer out) {
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            *static_cast<gchar**>(out) = v ? jsc_value_to_string(v) : g_strdup("failed");
            if (v) g_object_unref(v);
        },
        &seen);
    ASSERT_TRUE(spin([&] { return seen != nullptr; }));
    EXPECT_STREQ(seen, "[0]");
    g_free(seen);
}

}  // namespace
