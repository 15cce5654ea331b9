// The bare stack the benchmarks compare the program with: one GTK window
// holding one WebKitGTK web view and nothing else. It answers the script
// message "bare" with a reply, the way the shell answers page calls.
//
//   bench_bare_webview --title T --size WxH --uri URI [--calls N] [--trust-host HOST]
//                      [--hide-content 1]
//
// With --calls the page makes N sequential calls once it has loaded, after
// a few unmeasured ones; the program notes when each call arrives and then
// prints one line "calls: [ms, ...]" (the time from one call's arrival to
// the next one's: a whole round trip each) and exits. With --hide-content
// the page's content leaves the layout first (baseline/page_content.hpp).
#include "page_content.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string title = "Bare";
    int width = 800, height = 600;
    std::string uri = "about:blank";
    int calls = 0;
    std::string trust_host;  // host whose certificate is taken as it is
    bool hide_content = false;
};

// Calls made before the measured ones.
constexpr int warm_up = 20;

// The page's side of the call loop: each call waits for the previous reply.
constexpr const char* call_loop = R"JS(
(async function (n) {
  const bare = window.webkit.messageHandlers.bare;
  %s
  for (let i = 0; i < n; i++) {
    const text = await bare.postMessage({ name: "common_get_download_path", args: null });
    const reply = JSON.parse(text);
    if (!reply.ok) throw new Error("call failed");
  }
  bare.postMessage({ done: true });
})(%d);
)JS";

std::vector<std::chrono::steady_clock::time_point> arrivals;

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    const auto now = std::chrono::steady_clock::now();
    if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "done")) {
        std::string line = "calls: [";
        for (std::size_t i = warm_up + 1; i < arrivals.size(); ++i) {
            const double ms = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
            line += (i > warm_up + 1 ? "," : "") + std::to_string(ms);
        }
        std::printf("%s]\n", line.c_str());
        std::fflush(stdout);
        webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
        gtk_main_quit();
        return TRUE;
    }
    arrivals.push_back(now);
    // The same shape of answer as a page call of the program gets.
    JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":"/tmp/downloads"})");
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const auto* options = static_cast<const Options*>(data);
    if (event != WEBKIT_LOAD_FINISHED || options->calls <= 0) return;
    static bool started = false;
    if (started) return;
    started = true;
    char script[2048];
    std::snprintf(script, sizeof script, call_loop, options->hide_content ? plovin::bench::hide_page_content : "",
                  warm_up + options->calls + 1);
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
    const auto* options = static_cast<const Options*>(data);
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return FALSE;
    const bool ours = g_uri_get_host(uri) && options->trust_host == g_uri_get_host(uri);
    g_uri_unref(uri);
    static bool allowed = false;
    if (!ours || allowed) return FALSE;
    allowed = true;
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                      options->trust_host.c_str());
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--title") {
            o.title = value;
        } else if (key == "--size") {
            std::sscanf(value, "%dx%d", &o.width, &o.height);
        } else if (key == "--uri") {
            o.uri = value;
        } else if (key == "--calls") {
            o.calls = std::atoi(value);
        } else if (key == "--trust-host") {
            o.trust_host = value;
        } else if (key == "--hide-content") {
            o.hide_content = std::string(value) == "1";
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    static Options options = parse(argc, argv);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(&on_message), nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), &options);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(&on_tls_errors), &options);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, options.uri.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
