// The GTK back end: the shell's life (build, run, exit, work from other
// threads) and its windows opened and closed.

#include "shell/gtk_webkit.hpp"

#include "platform/settings.hpp"
#include "runtime/log.hpp"
#include "shell/frame_script.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_bridge.hpp"

namespace plovin::shell::gtk {

GtkWebkitShell::~GtkWebkitShell() {
    // Stopped first: a control request waiting for the UI thread returns.
    stopped_ = true;
    // The queue closes before control_ is destroyed, so that a request still waiting on queued
    // work is let go before its owner is torn down.
    queue_.close();
    control_.reset();
    large_calls_.join();
}

// Keeps a copy of the context, because open_ui and on_scheme look up embedded assets in it long
// after this call. An icon that is missing or cannot be decoded only leaves the default icon
// unset; the build still succeeds.
Result GtkWebkitShell::build_ui(const AppContext& c) {
    context_ = c;
    page_calls_.set_access(c.access);
    g_set_prgname(c.identifier.c_str());
    g_set_application_name(c.product_name.c_str());
    if (c.assets && !c.icon.empty()) {
        if (const Asset* icon = c.assets(c.icon)) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            // Closing the loader finishes the decoding, so the picture is used only when both the
            // write and the close succeed. A failed write closes the loader by itself, which is
            // why the close can be skipped then.
            if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data.data()), icon->data.size(),
                                        nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                // The pixbuf belongs to the loader. GTK takes its own reference here, so the
                // loader can be released right after.
                gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
            }
            g_object_unref(loader);
        }
    }
    return {};
}

// On the UI thread the work runs before this returns; from another thread it is handed to post, so
// the caller must not count on it being done.
void GtkWebkitShell::do_dispatch(std::function<void()> fn) {
    if (on_ui_thread()) {
        fn();
    } else {
        post(std::move(fn));
    }
}

int GtkWebkitShell::do_run() {
    // An exit asked for before the run has no loop to quit. The loop is then never entered and the
    // code stored by do_exit is returned at once.
    if (!exiting_) {
        running_ = true;
        gtk_main();
        running_ = false;
    }
    // Work queued from now on never runs; its waiters are released.
    stopped_ = true;
    queue_.close();
    return exit_code_;
}

// Ends the shell on the UI thread, whichever thread asks. The first request wins: do_exit(3)
// followed by do_exit(0) still makes do_run return 3.
void GtkWebkitShell::do_exit(int code) {
    auto end = [this, code] {
        if (exiting_) return true;
        // Set before the windows are destroyed. Otherwise window_destroyed would take the last of
        // them for the user's closing and put 0 in place of the exit code.
        exiting_ = true;
        exit_code_ = code;
        // The widgets are collected first, since destroying one erases its entry from windows_
        // through window_destroyed and would break a loop over the map.
        std::vector<GtkWidget*> open;
        for (auto& [_, w] : windows_) open.push_back(w->window);
        for (auto* w : open) gtk_widget_destroy(w);
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
            indicator_ = nullptr;
        }
        if (running_) gtk_main_quit();
        return true;
    };
    if (on_ui_thread()) {
        end();
    } else {
        post([end] { end(); });
    }
}

// Makes all checks before creating anything, so a refused window leaves nothing behind. Then it
// builds the scripts, the view and the toplevel in that order, records the window under its label
// and only then loads the page.
Result GtkWebkitShell::open_ui(const WindowOptions& o) {
    if (exiting_) return std::unexpected("the application is exiting");
    if (o.label.empty()) return std::unexpected("window label is empty");
    // The two tests are equal when both sources are empty or both are given, and either case is
    // refused.
    if (o.page.url.empty() == o.page.embedded.empty()) return std::unexpected("window needs one page source");
    if (windows_.contains(o.label)) return std::unexpected("a window with label " + o.label + " already exists");
    std::string url = o.page.url;
    if (!o.page.embedded.empty()) {
        if (!context_.assets || !context_.assets(embedded_asset_path(o.page.embedded)))
            return std::unexpected("embedded page " + o.page.embedded + " not found");
        // The page "index.html" gets the address embedded_origin + "/index.html", which on_scheme
        // later answers from the assets.
        url = std::string(embedded_origin) + "/" + o.page.embedded;
    }

    auto win = std::make_unique<Window>();
    // The signal handlers below keep this raw pointer. Moving the unique_ptr into windows_ does
    // not move the Window itself, so the pointer holds until window_destroyed erases the entry.
    Window* w = win.get();
    w->shell = this;
    w->label = o.label;
    w->options = o;

    // This reference is the shell's own and is dropped in window_destroyed; the view takes
    // another.
    w->content = webkit_user_content_manager_new();
    auto add_script = [w](const std::string& source) {
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
    };
    // Added ahead of the caller's init scripts, which share its place: the top frame, at document
    // start.
    add_script(std::string(page_bridge_script()));
    for (const auto& s : o.init_scripts) add_script(s);
    for (const auto& f : o.frame_scripts) {
        // Frames are picked by host; the guard in the source checks the port.
        const auto patterns = frame_script_patterns(f);
        // WebKit reads an allow list without patterns as no limit, so such a script is left out
        // rather than put into every frame.
        if (patterns.empty()) continue;
        std::vector<const char*> allow;
        // The list borrows the strings of patterns, which must stay unchanged until the script is
        // made, and WebKit finds its end by the null pointer.
        for (const auto& p : patterns) allow.push_back(p.c_str());
        allow.push_back(nullptr);
        const std::string source = guarded_frame_script(f);
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow.data(), nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
    }
    // The part after "::" in the signal name below is the handler's name, so it has to agree with
    // page_message_handler or no message arrives.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, std::string(page_message_handler).c_str(), nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::plovin", G_CALLBACK(&on_script_message), w);

    // Both properties can be set only while the view is constructed, hence g_object_new with the
    // context and the content manager ready beforehand.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(o.data_directory),
                                           "user-content-manager", w->content, nullptr));
    w->scripts = std::make_shared<ScriptFlow>(w->view, o.label);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&on_decide_policy), w);
    g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(&on_load_failed_with_tls_errors), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&on_load_failed), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), w);
    // The user can close the inspector by hand, so the flag is cleared from its signal and not
    // only in do_close_devtools.
    g_signal_connect(webkit_web_view_get_inspector(w->view), "closed",
                     G_CALLBACK(+[](WebKitWebInspector*, gpointer d) { static_cast<Window*>(d)->devtools_open = false; }),
                     w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         gtk_widget_destroy(static_cast<Window*>(d)->window);
                     }),
                     w);
    gtk_window_set_title(gw, o.title.c_str());
    // The visual with an alpha channel has to be set before the window is realized. On a screen
    // without one the window keeps its normal visual.
    if (o.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(w->window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
        gtk_widget_set_app_paintable(w->window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_window_set_decorated(gw, o.decorations);
    gtk_window_set_resizable(gw, o.resizable);
    gtk_window_set_keep_above(gw, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
    gtk_window_set_focus_on_map(gw, o.focused);
    const int width = static_cast<int>(o.width.value_or(800));
    const int height = static_cast<int>(o.height.value_or(600));
    // A resizable window starts at the default size. A fixed one is sized by what its content
    // requests, so the size goes on the view. A minimum given on one side only leaves the other at
    // 1: min_width 400 alone gives 400 by 1.
    if (o.resizable) {
        gtk_window_set_default_size(gw, width, height);
        if (o.min_width || o.min_height) {
            GdkGeometry g{};
            g.min_width = static_cast<int>(o.min_width.value_or(1));
            g.min_height = static_cast<int>(o.min_height.value_or(1));
            gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    }
    // A position needs both coordinates; with x alone, the window is centered if that was asked
    // for and otherwise left to the window manager.
    if (o.x && o.y) {
        gtk_window_move(gw, static_cast<int>(*o.x), static_cast<int>(*o.y));
    } else if (o.centered) {
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&on_window_state), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&on_destroy), w);

    windows_.emplace(o.label, std::move(win));
    load_page(*w, url.c_str());
    // Shown even when the window stays hidden, because do_show later shows just the toplevel and
    // gtk_widget_show does not reach its children.
    gtk_widget_show(GTK_WIDGET(w->view));
    if (o.visible) gtk_widget_show(w->window);
    return {};
}

// Keeps the flag that do_is_minimized reads in step with the window manager, also when the user
// minimizes the window. Returning FALSE lets other handlers see the event.
gboolean GtkWebkitShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void GtkWebkitShell::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->window_destroyed(w);
}

// Every handler that has `w` as its data goes before `w` does: the toplevel,
// its view and the view's parts may outlive it and still emit.
void GtkWebkitShell::window_destroyed(Window* w) {
    w->alive.reset();
    w->scripts->close();
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(w->view), w);
    auto it = windows_.find(w->label);
    // Only the entry that holds this very Window may be erased, not another one under the same
    // label.
    if (it == windows_.end() || it->second.get() != w) return;
    g_object_unref(w->content);
    // The erase deletes w, so the context is read first. The release has to follow the erase, as
    // it keeps a context that a window in windows_ still uses.
    WebKitWebContext* ctx = webkit_web_view_get_context(w->view);
    windows_.erase(it);
    release_web_context(ctx);
    // The last window closing ends the program.
    if (windows_.empty() && !exiting_ && running_) {
        // Marks the shell as exiting, so a later do_exit cannot change the code 0. Before the loop
        // runs, closing the last window ends nothing.
        exiting_ = true;
        exit_code_ = 0;
        gtk_main_quit();
    }
}

}  // namespace plovin::shell::gtk

namespace plovin::shell {

std::expected<std::shared_ptr<Shell>, std::string> make_gtk_webkit_shell() {
    // Unlike gtk_init, this form returns false without a display instead of ending the process, so
    // the caller gets an error to handle.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    auto shell = std::make_shared<gtk::GtkWebkitShell>();
    // A control socket that was asked for but cannot start fails the whole creation.
    if (const std::string path = platform::setting("PLOVIN_TEST_CONTROL"); !path.empty())
        if (auto started = shell->start_control(path); !started) return std::unexpected(started.error());
    return shell;
}

}  // namespace plovin::shell
