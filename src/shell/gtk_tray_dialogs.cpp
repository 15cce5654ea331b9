// The GTK back end's tray (an indicator), its icon and the message dialogs.

#include "shell/gtk_shell.hpp"

#include "platform/instance_lock.hpp"

#include <fstream>

namespace plovin::shell::gtk {

void GtkWebkitShell::do_message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                                       const std::optional<std::string>& owner) {
    // `ui` has to hand back a value, so the job returns a plain true. It captures copies because
    // `ui` can give up when the shell stops while the job is still queued.
    ui(
        [=, this] {
            GtkMessageType type = kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                                  : kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
            run_dialog(title, text, type, GTK_BUTTONS_OK, owner);
            return true;
        },
        false);
}

bool GtkWebkitShell::do_ask_dialog(const std::string& title, const std::string& text,
                                   const std::optional<std::string>& owner) {
    // Only Yes gives true: No, closing the dialog and a stopped shell all give false.
    return ui(
        [=, this] {
            return run_dialog(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, owner) == GTK_RESPONSE_YES;
        },
        false);
}

void GtkWebkitShell::do_set_tray(const std::vector<TrayItem>& items, TrayHandler handler) {
    ui(
        [=, this] {
            set_tray_ui(items, handler);
            return true;
        },
        false);
}

// Runs on the UI thread. `gtk_dialog_run` spins a main loop of its own until the user answers, so
// queued jobs and window events go on meanwhile and `windows_` may change; no iterator into it is
// kept across that call.
int GtkWebkitShell::run_dialog(const std::string& title, const std::string& text, GtkMessageType type,
                               GtkButtonsType buttons, const std::optional<std::string>& owner) {
    GtkWindow* parent = nullptr;
    if (owner)
        if (auto it = windows_.find(*owner); it != windows_.end()) parent = GTK_WINDOW(it->second->window);
    // The text goes in as an argument of "%s", so that a percent sign in it, as in "50% done", is
    // not read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

// Gives "" when there is no asset source, icon name, icon asset or runtime folder, or when a write
// error shows; `set_tray_ui` then falls back to an icon name.
std::string GtkWebkitShell::write_icon() {
    if (!context_.assets || context_.icon.empty()) return {};
    const Asset* icon = context_.assets(context_.icon);
    auto dir = platform::instance_runtime_dir();
    if (!icon || !dir) return {};
    const auto path = *dir / "plovin-tray.png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(icon->data.data(), static_cast<std::streamsize>(icon->data.size()));
    if (!out) return {};
    return path.string();
}

// Can be called again to change the tray: the indicator, its icon and its title are made on the
// first call and kept, while the menu is built anew from `items`. Entries look up `tray_handler_`
// when clicked rather than holding a handler.
void GtkWebkitShell::set_tray_ui(const std::vector<TrayItem>& items, TrayHandler handler) {
    tray_handler_ = std::move(handler);
    if (!indicator_) {
        // The icon goes by its file path, not by a name in a theme folder:
        // with a theme folder, the indicator's fallback to a plain tray icon
        // (no status-notifier host, or no session bus) reads past the end of
        // the theme's search path and crashes.
        const std::string icon_file = write_icon();
        indicator_ = app_indicator_new(context_.identifier.empty() ? "plovin" : context_.identifier.c_str(),
                                       icon_file.empty() ? "plovin-tray" : icon_file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, context_.product_name.c_str());
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        // The entry owns a copy of the id, freed along with it, because a click can come long
        // after `items` is gone.
        g_object_set_data_full(G_OBJECT(entry), "plovin-item", new std::string(item.id),
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        // The lambda must capture nothing to become a plain function pointer, so the shell comes
        // in as the signal's data. The connection does not keep the shell alive.
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                             auto* self = static_cast<GtkWebkitShell*>(d);
                             auto* item_id = static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "plovin-item"));
                             if (self->tray_handler_ && item_id)
                                 self->tray_handler_({TrayEventKind::item_clicked, *item_id});
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    // The indicator has no double click; its secondary activation (middle
    // click) stands for it through a hidden item.
    GtkWidget* front = gtk_menu_item_new();
    g_signal_connect(front, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                         auto* self = static_cast<GtkWebkitShell*>(d);
                         if (self->tray_handler_) self->tray_handler_({TrayEventKind::double_click, ""});
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), front);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // The item is new on each call, so the target is set again to replace the one from the
    // previous menu.
    app_indicator_set_secondary_activate_target(indicator_, front);
    // A new indicator starts out passive, which keeps it hidden, until its status is set.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace plovin::shell::gtk
