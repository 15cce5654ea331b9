// The gtk back end in the test's own process (needs an X display): the test
// thread is its UI thread. Work from other threads runs on the UI thread
// only, whether the loop runs yet or has ended; a window's handlers are gone
// with the window, though its toplevel and view live on.
#include <gtest/gtest.h>

#include "shell/gtk_webkit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using plovin::shell::Shell;

std::shared_ptr<Shell> make_shell() {
    auto shell = plovin::shell::make_gtk_webkit_shell();
    if (!shell) return nullptr;
    return *shell;
}

class GtkShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        shell_ = make_shell();
        ASSERT_NE(shell_, nullptr);
    }
    std::shared_ptr<Shell> shell_;
};

TEST_F(GtkShell, WorkFromOtherThreadsRunsOnTheUiThreadOnceTheLoopRunsAndNeverAfterItEnded) {
    const auto ui = std::this_thread::get_id();
    std::promise<std::thread::id> ran_on;
    std::promise<void> posted;
    // Posted and asked for before the loop starts: both wait for it.
    std::thread before([&] {
        shell_->dispatch([&] { ran_on.set_value(std::this_thread::get_id()); });
        posted.set_value();
        (void)shell_->has_window("none");
        shell_->exit(0);
    });
    posted.get_future().wait();
    EXPECT_EQ(shell_->run(), 0);
    before.join();
    auto ran = ran_on.get_future();
    ASSERT_EQ(ran.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(ran.get(), ui);

    // After the loop: nothing runs, on any thread, and questions get their
    // fallback at once.
    std::atomic<bool> ran_after{false};
    std::promise<bool> answered;
    std::thread after([&] {
        shell_->dispatch([&] { ran_after = true; });
        answered.set_value(shell_->has_window("none"));
    });
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    after.join();
    EXPECT_FALSE(answer.get());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran_after);
}

// A program that ends before its loop ever runs: what was posted never
// runs, and a thread waiting for an answer gets its fallback.
TEST_F(GtkShell, WorkPostedForALoopThatNeverRunsIsDroppedAndItsWaiterAnswered) {
    std::atomic<bool> ran{false};
    std::promise<void> posted;
    std::promise<bool> answered;
    std::thread waiter([&] {
        shell_->dispatch([&] { ran = true; });
        posted.set_value();
        answered.set_value(shell_->has_window("none"));
    });
    posted.get_future().wait();
    shell_->exit(0);
    EXPECT_EQ(shell_->run(), 0);
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    waiter.join();
    EXPECT_FALSE(answer.get());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

TEST_F(GtkShell, AClosedWindowLeavesNoHandlerOnTheToplevelOrTheViewThatOutliveIt) {
    plovin::shell::WindowOptions o;
    o.label = "probe";
    o.page.url = "about:blank";
    ASSERT_TRUE(shell_->open_window(o));
    GtkWidget* toplevel = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
        if (WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data)))) toplevel = GTK_WIDGET(l->data);
    g_list_free(all);
    ASSERT_NE(toplevel, nullptr);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel));
    // Held past the window's end, as a queued event or the web view's own work may hold them.
    g_object_ref(toplevel);
    g_object_ref(view);
    const guint state_signal = g_signal_lookup("window-state-event", GTK_TYPE_WIDGET);
    const guint close_signal = g_signal_lookup("close", WEBKIT_TYPE_WEB_VIEW);
    ASSERT_TRUE(g_signal_has_handler_pending(toplevel, state_signal, 0, TRUE));
    ASSERT_TRUE(g_signal_has_handler_pending(view, close_signal, 0, TRUE));

    ASSERT_TRUE(shell_->close("probe"));
    EXPECT_FALSE(shell_->has_window("probe"));
    EXPECT_FALSE(g_signal_has_handler_pending(toplevel, state_signal, 0, TRUE));
    EXPECT_FALSE(g_signal_has_handler_pending(view, close_signal, 0, TRUE));
    for (const char* name : {"load-changed", "load-failed", "decide-policy", "web-process-terminated"})
        EXPECT_FALSE(g_signal_has_handler_pending(view, g_signal_lookup(name, WEBKIT_TYPE_WEB_VIEW), 0, TRUE)) << name;

    // A late state change and close request reach nothing of the window.
    GdkEventWindowState event{};
    event.type = GDK_WINDOW_STATE;
    event.new_window_state = GDK_WINDOW_STATE_ICONIFIED;
    gboolean handled = FALSE;
    g_signal_emit(toplevel, state_signal, 0, &event, &handled);
    g_object_unref(toplevel);  // the toplevel goes; the view stays
    g_signal_emit(view, close_signal, 0);
    g_object_unref(view);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(shell_->has_window("probe"));
}

}  // namespace
