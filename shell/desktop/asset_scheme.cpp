/*
 * Serves the front end's files to the web views over the application's own URI scheme.
 * Registration moves the AssetSource to the heap and gives it to WebKit as user data; WebKit
 * passes it back to the request handler and finally to the function that deletes it. The handler
 * turns the requested path into a lookup in that source and finishes the request with either a
 * response or a not-found error.
 */
#include "shell/app_config.hpp"
#include "shell/desktop/desktop_impl.hpp"

#include <cstring>

namespace quillora {

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const std::string& path) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const AssetSource& assets = *static_cast<AssetSource*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // A null, empty or "/" path means the entry page; another path goes to the source with its
    // leading slash.
    std::string path = raw_path && std::strcmp(raw_path, "/") != 0 && *raw_path
                           ? std::string(raw_path)
                           : std::string("/") + k_entry_page;
    std::optional<Asset> asset = assets(path);
    if (!asset) {
        finish_not_found(request, path);
        return;
    }
    // The stream neither copies nor frees the bytes, so they must stay valid for as long as WebKit
    // reads.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (asset->mime_type.starts_with("text/html"))
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    content_security_policy().c_str());
    // This call takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void drop_source(gpointer data) {
    delete static_cast<AssetSource*>(data);
}

} // namespace

void register_asset_scheme(AssetSource assets) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "quillora", serve_asset,
                                           new AssetSource(std::move(assets)), drop_source);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quillora");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillora");
}

} // namespace quillora
