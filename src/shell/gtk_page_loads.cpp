// The GTK back end's page loads: certificates of the extra authority, loads
// tried again, stalled loads, failures reported to the window's owner, the
// web process ended, navigation and response policies.

#include "shell/gtk_shell.hpp"

#include "platform/settings.hpp"
#include "runtime/log.hpp"
#include "shell/ca_trust.hpp"
#include "shell/link_open.hpp"

#include <cstdlib>

namespace plovin::shell::gtk {

namespace {

// Allows a certificate that chains to PLOVIN_CA_FILE's authority and names
// the page's host in the view's context; every other certificate is refused.
bool allow_by_extra_authority(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate) {
    const std::string ca_file = extra_ca_file();
    if (ca_file.empty() || certificate == nullptr || failing_uri == nullptr) return false;
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return false;
    const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    if (host.empty()) return false;
    auto trusted = verify_against_ca_file(certificate, ca_file, host);
    if (!trusted) {
        LOG_WARN("Plovin::shell", "certificate of {} refused: {}", host, trusted.error());
        return false;
    }
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
    return true;
}

bool is_cancellation(const GError* error) {
    return error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

}  // namespace

// A crashed page is loaded again, up to kCrashReloads times in a row; a crash
// more than kCrashesApart after the last reload starts a new row.
constexpr int kCrashReloads = 3;
constexpr auto kCrashesApart = std::chrono::minutes(2);

void GtkWebkitShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded the memory limit"
                                                                            : "terminated on request";
    const char* uri = webkit_web_view_get_uri(view);
    const auto now = std::chrono::steady_clock::now();
    if (w->crash_reloads > 0 && now - w->last_crash_reload > kCrashesApart) w->crash_reloads = 0;
    LOG_ERROR_F("Plovin::shell",
                (log::Fields{{"window", w->label}, {"reason", why}, {"url", uri ? uri : ""},
                             {"reloads", w->crash_reloads}}),
                "web process terminated");
    if (w->shell->exiting_) return;
    if (w->crash_reloads >= kCrashReloads) {
        LOG_ERROR_F("Plovin::shell", (log::Fields{{"window", w->label}, {"reloads", w->crash_reloads}}),
                    "page not reloaded: it crashed after every reload");
        return;
    }
    ++w->crash_reloads;
    w->last_crash_reload = now;
    LOG_INFO_F("Plovin::shell", (log::Fields{{"window", w->label}, {"reload", w->crash_reloads}}),
               "reloading the page after its web process ended");
    webkit_web_view_reload(view);
}

// A load that fails for a passing reason is tried again a few times, a
// little later each time: the network process may see a certificate
// allowance after the reload that follows it, and a first load can be
// cancelled with nothing loading after it. A load that keeps failing stops.
constexpr int kLoadRetries = 5;
constexpr guint kLoadRetryStepMs = 200;

bool GtkWebkitShell::retry_load(Window& w, const char* uri, bool at_once) {
    if (w.shell->exiting_ || uri == nullptr) return false;
    if (w.load_retries >= kLoadRetries) {
        LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"retries", w.load_retries}}),
                   "page load not tried again: it failed after every retry");
        return false;
    }
    const guint delay = kLoadRetryStepMs * guint(w.load_retries + 1);
    ++w.load_retries;
    if (at_once) {
        load_page(w, uri);
        return true;
    }
    struct Retry {
        Window* w;
        std::weak_ptr<int> alive;
        std::string uri;
    };
    auto* retry = new Retry{&w, w.alive, uri};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay,
        +[](gpointer data) -> gboolean {
            auto* r = static_cast<Retry*>(data);
            if (r->alive.expired() || r->w->shell->exiting_) return G_SOURCE_REMOVE;
            // Only the load that failed is tried again, never over a newer one.
            const char* current = webkit_web_view_get_uri(r->w->view);
            const bool loading = webkit_web_view_is_loading(r->w->view);
            // A view whose failed load was handled shows no address.
            if (loading || (current != nullptr && *current != '\0' && r->uri != current)) {
                LOG_INFO_F("Plovin::shell",
                           (log::Fields{{"window", r->w->label}, {"loading", loading},
                                        {"current", current ? current : ""}}),
                           "page load not tried again: another load is under way");
                return G_SOURCE_REMOVE;
            }
            LOG_INFO_F("Plovin::shell", (log::Fields{{"window", r->w->label}}), "page load tried again");
            load_page(*r->w, r->uri.c_str());
            return G_SOURCE_REMOVE;
        },
        retry, +[](gpointer data) { delete static_cast<Retry*>(data); });
    return true;
}

gboolean GtkWebkitShell::on_load_failed_with_tls_errors(WebKitWebView* view, gchar* failing_uri,
                                                        GTlsCertificate* certificate, GTlsCertificateFlags,
                                                        gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (!allow_by_extra_authority(view, failing_uri, certificate)) return FALSE;
    LOG_INFO_F("Plovin::shell", (log::Fields{{"window", w.label}, {"retry", w.load_retries}}),
               "certificate trusted through the extra authority; loading again");
    // The first time at once, as most allowances arrive before the reload.
    return retry_load(w, failing_uri, w.load_retries == 0) ? TRUE : FALSE;
}

gboolean GtkWebkitShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                        gpointer data) {
    auto& w = *static_cast<Window*>(data);
    LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"url", failing_uri ? failing_uri : ""}}),
               "page load failed: {}", error != nullptr ? error->message : "");
    const std::string why = error != nullptr ? error->message : "unknown failure";
    if (!is_cancellation(error)) {
        report_load_failure(w, why);
    } else if (!retry_load(w, failing_uri, false)) {
        report_load_failure(w, "cancelled after every retry: " + why);
    }
    return FALSE;
}

namespace {

// Seconds a load may go without its first answer before it is stopped and
// tried again (PLOVIN_PAGE_LOAD_TIMEOUT, 30 by default).
guint page_load_timeout_ms() {
    static const guint ms = [] {
        const std::string v = platform::setting("PLOVIN_PAGE_LOAD_TIMEOUT");
        char* end = nullptr;
        const long seconds = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || seconds <= 0 || seconds > 3600) return 30'000u;
        return static_cast<guint>(seconds * 1000);
    }();
    return ms;
}

}  // namespace

void GtkWebkitShell::load_page(Window& w, const char* uri) {
    w.requested_uri = uri;
    webkit_web_view_load_uri(w.view, uri);
}

// A load still under way and not committed when its watch ends is stuck
// (its request unanswered, or its web process never came up): it is stopped
// and loaded again, counted with the other retries.
void GtkWebkitShell::watch_load(Window& w, std::string uri) {
    struct Watch {
        Window* w;
        std::weak_ptr<int> alive;
        std::uint64_t serial;
        std::string uri;
    };
    auto* watch = new Watch{&w, w.alive, w.load_serial, std::move(uri)};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, page_load_timeout_ms(),
        +[](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            if (watch->alive.expired()) return G_SOURCE_REMOVE;
            Window& w = *watch->w;
            // Moved on (committed, or another load started), or ended (failed).
            if (w.shell->exiting_ || w.load_serial != watch->serial || !webkit_web_view_is_loading(w.view))
                return G_SOURCE_REMOVE;
            if (w.load_retries >= kLoadRetries) {
                LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"retries", w.load_retries}}),
                           "page load stalled and not tried again: it failed after every retry");
                report_load_failure(w, "nothing arrived after every retry");
                return G_SOURCE_REMOVE;
            }
            ++w.load_retries;
            LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"url", watch->uri}}),
                       "page load stalled: nothing arrived within {} s; loading again", page_load_timeout_ms() / 1000);
            webkit_web_view_stop_loading(w.view);
            load_page(w, watch->uri.c_str());
            return G_SOURCE_REMOVE;
        },
        watch, +[](gpointer data) { delete static_cast<Watch*>(data); });
}

void GtkWebkitShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        ++w.load_serial;
        if (!w.requested_uri.empty()) watch_load(w, w.requested_uri);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        ++w.load_serial;
        w.requested_uri.clear();
        w.load_retries = 0;
    }
}

gboolean GtkWebkitShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open no windows of their own: a link for the default handler
        // goes there, anything else is dropped.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        if (auto opened = open_link(uri ? uri : ""); !opened)
            LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w->label}, {"error", opened.error()}}),
                       "new window not opened");
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(*w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !w->options.navigation_hook) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (w->options.navigation_hook(uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A window that watches its loads shows no error page and downloads nothing:
// such an answer to its document's request ends the load as a failure.
gboolean GtkWebkitShell::decide_response(Window& w, WebKitResponsePolicyDecision* decision) {
    if (!w.options.load_failed || !webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const guint status = webkit_uri_response_get_status_code(response);
    std::string why;
    if (status >= 400) {
        why = "the page host answered status " + std::to_string(status);
    } else if (!webkit_response_policy_decision_is_mime_type_supported(decision)) {
        const char* type = webkit_uri_response_get_mime_type(response);
        why = std::string("the page host's answer is not a page (") + (type && *type ? type : "no type") + ")";
    } else {
        return FALSE;
    }
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    report_load_failure(w, why);
    return TRUE;
}

void GtkWebkitShell::report_load_failure(Window& w, const std::string& why) {
    if (!w.options.load_failed || w.shell->exiting_ || w.failure_reported == w.load_serial) return;
    w.failure_reported = w.load_serial;
    w.options.load_failed(why);
}

}  // namespace plovin::shell::gtk
