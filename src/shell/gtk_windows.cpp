// The GTK back end's window operations: each runs on the UI thread on the
// window of its label.

#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

namespace plovin::shell::gtk {

bool GtkWebkitShell::do_has_window(const std::string& label) {
    return ui([this, label] { return windows_.contains(label); }, false);
}

Result GtkWebkitShell::do_show(const std::string& label) {
    return on_window(label, [](Window& w) { gtk_widget_show(w.window); });
}

Result GtkWebkitShell::do_hide(const std::string& label) {
    return on_window(label, [](Window& w) { gtk_widget_hide(w.window); });
}

// Destroying the toplevel emits "destroy", and window_destroyed then deletes the Window. The
// reference w is dead after this call, so nothing may use it afterwards.
Result GtkWebkitShell::do_close(const std::string& label) {
    return on_window(label, [](Window& w) { gtk_widget_destroy(w.window); });
}

// Presenting does more than move the focus: it also shows a hidden window and restores a minimized
// one.
Result GtkWebkitShell::do_focus(const std::string& label) {
    return on_window(label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

// This is a request to the window manager. The minimized flag changes only when on_window_state
// gets the event, so do_is_minimized may still answer false right after.
Result GtkWebkitShell::do_minimize(const std::string& label) {
    return on_window(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

Result GtkWebkitShell::do_unminimize(const std::string& label) {
    return on_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

std::expected<bool, std::string> GtkWebkitShell::do_is_minimized(const std::string& label) {
    return query(label, [](Window& w) { return w.minimized; });
}

Result GtkWebkitShell::do_set_always_on_top(const std::string& label, bool on) {
    return on_window(label, [on](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
}

// Only the flag changes here. The window's input_region is kept, so turning this off brings the
// earlier region back.
Result GtkWebkitShell::do_set_ignore_cursor_events(const std::string& label, bool on) {
    return on_window(label, [on](Window& w) {
        w.ignore_cursor = on;
        apply_input_shape(w);
    });
}

// Picks one of three input shapes. With neither setting in force, a null region lets the whole
// window take input. With ignore_cursor on, the region stays empty and the pointer reaches what
// lies behind. Otherwise input is taken only inside the listed rectangles.
void GtkWebkitShell::apply_input_shape(Window& w) {
    if (!w.ignore_cursor && !w.input_region) {
        gtk_widget_input_shape_combine_region(w.window, nullptr);
        return;
    }
    cairo_region_t* region = cairo_region_create();
    if (!w.ignore_cursor) {
        for (const auto& r : *w.input_region) {
            // Positions are cut to whole pixels and sizes rounded up: x 10.6 with width 20.2
            // becomes 10 and 21.
            const cairo_rectangle_int_t rect{static_cast<int>(r.x), static_cast<int>(r.y),
                                             static_cast<int>(std::ceil(r.width)), static_cast<int>(std::ceil(r.height))};
            cairo_region_union_rectangle(region, &rect);
        }
    }
    // GTK copies the region, so ours can be destroyed at once.
    gtk_widget_input_shape_combine_region(w.window, region);
    cairo_region_destroy(region);
}

// GTK 3 reports whole factors only, such as 1 or 2, so a fractional desktop scale does not show
// here.
std::expected<double, std::string> GtkWebkitShell::do_scale_factor(const std::string& label) {
    return query(label, [](Window& w) { return double(gtk_widget_get_scale_factor(w.window)); });
}

Result GtkWebkitShell::do_set_bounds(const std::string& label, const WindowBounds& b) {
    return on_window(label, [b](Window& w) {
        // A window the user may not resize takes its size from its content.
        if (!w.options.resizable)
            gtk_widget_set_size_request(GTK_WIDGET(w.view), std::max(1, static_cast<int>(b.width)),
                                        std::max(1, static_cast<int>(b.height)));
        // GTK wants sizes above zero, hence the lower bound of 1: a width of 0.4 is cut to 0 and
        // raised to 1.
        gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(b.x), static_cast<int>(b.y));
        gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(b.width)),
                          std::max(1, static_cast<int>(b.height)));
    });
}

// The size leaves out the title bar and borders that the window manager adds, while the position
// normally refers to the outer frame.
std::expected<WindowBounds, std::string> GtkWebkitShell::do_bounds(const std::string& label) {
    return query(label, [](Window& w) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return WindowBounds{double(x), double(y), double(width), double(height)};
    });
}

// Reads the widget's own flag, so a minimized window or one covered by others still counts as
// visible.
std::expected<bool, std::string> GtkWebkitShell::do_is_visible(const std::string& label) {
    return query(label, [](Window& w) { return bool(gtk_widget_get_visible(w.window)); });
}

std::expected<bool, std::string> GtkWebkitShell::do_is_focused(const std::string& label) {
    return query(label, [](Window& w) { return bool(gtk_window_is_active(GTK_WINDOW(w.window))); });
}

Result GtkWebkitShell::do_navigate(const std::string& label, const std::string& url) {
    return on_window(label, [url](Window& w) { load_page(w, url.c_str()); });
}

// The flag is set by hand after the inspector is shown; the "closed" handler connected in open_ui
// clears it again.
Result GtkWebkitShell::do_open_devtools(const std::string& label) {
    return on_window(label, [](Window& w) {
        webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
        w.devtools_open = true;
    });
}

Result GtkWebkitShell::do_close_devtools(const std::string& label) {
    return on_window(label, [](Window& w) {
        webkit_web_inspector_close(webkit_web_view_get_inspector(w.view));
        w.devtools_open = false;
    });
}

std::expected<bool, std::string> GtkWebkitShell::do_is_devtools_open(const std::string& label) {
    return query(label, [](Window& w) { return w.devtools_open; });
}

// Gives the X11 window id, or 0 when the window is missing or the display is not X11, as under
// Wayland.
std::uint64_t GtkWebkitShell::do_native_handle(const std::string& label) {
    auto r = query(label, [](Window& w) -> std::uint64_t {
        // Realizing creates the native window without showing it, so a window that was never shown
        // has an id too.
        gtk_widget_realize(w.window);
        GdkWindow* gw = gtk_widget_get_window(w.window);
        if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
        return gdk_x11_window_get_xid(gw);
    });
    return r.value_or(0);
}

}  // namespace plovin::shell::gtk
