// The GTK back end's web contexts, one per data folder, and the scheme that
// serves embedded pages.

#include "shell/gtk_shell.hpp"

#include "shell/access.hpp"

namespace plovin::shell::gtk {

WebKitWebContext* GtkWebkitShell::web_context(const std::string& data_directory) {
    // A window without a data folder of its own joins a context in use: one
    // network process per data folder, not one per window.
    if (data_directory.empty() && !web_contexts_.empty()) return web_contexts_.begin()->second;
    if (auto it = web_contexts_.find(data_directory); it != web_contexts_.end()) return it->second;
    WebKitWebContext* ctx = nullptr;
    if (data_directory.empty()) {
        // Not the default context: that one lives as long as the process.
        ctx = webkit_web_context_new();
    } else {
        const std::string cache = data_directory + "/cache";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_directory.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        ctx = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    webkit_web_context_register_uri_scheme(ctx, std::string(embedded_scheme).c_str(), &on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(embedded_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(embedded_scheme).c_str());
    web_contexts_.emplace(data_directory, ctx);
    return ctx;
}

void GtkWebkitShell::release_web_context(WebKitWebContext* ctx) {
    for (const auto& [label, w] : windows_)
        if (webkit_web_view_get_context(w->view) == ctx) return;
    // The views hold their context; the last one gone ends its processes.
    for (auto it = web_contexts_.begin(); it != web_contexts_.end(); ++it) {
        if (it->second != ctx) continue;
        web_contexts_.erase(it);
        g_object_unref(ctx);
        return;
    }
}

void GtkWebkitShell::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = nullptr;
    if (uri && path && origin_of(uri) == embedded_origin && self->context_.assets) asset = self->context_.assets(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri ? uri : "page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr);
    const std::string mime(asset->mime);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()), mime.c_str());
    g_object_unref(stream);
}

}  // namespace plovin::shell::gtk
