/*
 * Sets up the WebKit context and answers requests for the page scheme from memory.
 * make_web_context registers serve for the scheme with the App as its data; serve asks the
 * application context for a response, and finish_scheme_request converts that into WebKit's
 * objects and completes the request.
 */
#include "shell/gtk/pages.hpp"

#include <webkit2/webkit2.h>

#include <string>

#include "shell/app.hpp"

namespace quenlo::shell::gtk {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* app = static_cast<const App*>(data);
  const context::ApplicationContext* ctx = app->context();
  context::SchemeResponse response;
  if (ctx) {
    response = context::serve_page_scheme(*ctx, webkit_uri_scheme_request_get_uri(request));
  } else {
    // Without an application context there is nothing to serve, yet the request must still be
    // finished or the page would wait for it.
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  finish_scheme_request(request, response);
}

std::string under(const char* base) { return std::string(base) + "/com.quenlo/webkit"; }

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, const context::SchemeResponse& response) {
  // Copies the body, so WebKit can go on reading the stream after the caller's response is gone.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (const auto type = response.header("Content-Type"))
    webkit_uri_scheme_response_set_content_type(answer, std::string(*type).c_str());
  // Takes the headers.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* make_web_context(const App& app) {
  const std::string data = under(g_get_user_data_dir());
  const std::string cache = under(g_get_user_cache_dir());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  const std::string scheme(context::kPageScheme);
  // The cast only fits the App through the untyped data pointer; serve turns it back into a const
  // App. No destroy function is given, because the context does not own the App.
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve, const_cast<App*>(&app), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Pages of a scheme not marked secure would be treated as insecure origins and denied the
  // features WebKit keeps for secure ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Our pages come from memory; nothing is worth caching for them.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return web;
}

}  // namespace quenlo::shell::gtk
