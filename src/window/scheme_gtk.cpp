/*
 * Answers WebKit requests under the application's own scheme by mapping the request path to an
 * asset key, finding that entry in the asset table and decoding it into the response body.
 * on_scheme_request runs serve_scheme_request inside a barrier, and the two share the `finished`
 * flag so the fault handler knows whether the request was already answered. A request is answered
 * either with 200 and a MIME type taken from the key, or with an empty text/plain 404.
 */
#include "window/scheme_gtk.hpp"

#include <string>

#include "app/asset_table.hpp"
#include "app/navigation.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "window/application_gtk.hpp"

namespace ostraval {

namespace {

// Serves the embedded front end: the request path looked up in the asset
// table and decoded; anything else is "404 Not Found".
void serve_scheme_request(Application& app, WebKitURISchemeRequest* request, bool& finished) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The fault seam runs before any lookup, so a test can make this entry throw with the request
    // path as its detail; a null path is passed as an empty text.
    app.seams.fault("page request", path != nullptr ? path : "");
    const AssetEntry* entry = nullptr;
    std::string key;
    // Only a URI whose origin equals the embedded front end's origin is looked up; any other
    // leaves `entry` null and ends in the 404 branch.
    if (uri != nullptr && url_origin(uri) == embedded_front_end_origin()) {
        key = asset_key_for_request_path(path != nullptr ? path : "/");
        entry = find_asset(app.context.assets, key);
    }
    // A missing entry is turned into a failed result, so a miss and an entry that fails to decode
    // share one 404 branch.
    Result<std::string> bytes = entry != nullptr ? decode_asset(*entry) : fail("not found");
    if (!bytes) {
        // Only an entry that exists but does not decode is warned about; a plain miss is silent.
        if (entry != nullptr) err_line("[WARN] {}", bytes.error().message());
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        // Set before finishing, so the fault handler does not finish this request a second time if
        // anything from here on throws.
        finished = true;
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(empty);
        return;
    }
    const gsize size = bytes->size();
    // The decoded text is moved to the heap and handed to the GBytes together with a free
    // function, so the body is not copied and the string is deleted when the last GBytes reference
    // is dropped.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                              owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The type is copied into a std::string so that the call gets a NUL-terminated text.
    webkit_uri_scheme_response_set_content_type(response, std::string(asset_mime_type(key)).c_str());
    finished = true;
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These calls drop only the references this function took.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

// A request whose serving threw is still finished: the page sees a failed
// load, never one that hangs.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<Application*>(data);
    bool finished = false;
    guarded([&] { serve_scheme_request(app, request, finished); },
            [&](std::string_view what) {
                warn_fault("serving a page request")(what);
                // A request already answered is left alone; only an unanswered one is finished
                // with a generic I/O error.
                if (finished) return;
                GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the request could not be served");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            });
}

}  // namespace ostraval
