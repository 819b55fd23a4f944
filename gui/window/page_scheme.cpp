/*
 * Connects WebKit's custom scheme requests to the embedded assets. WebKit calls serve_request for
 * each request to the registered scheme; it turns the URI into an AssetResponse and hands body,
 * status, type and headers back in one response. No state is kept between requests.
 */
#include "gui/window/page_scheme.hpp"

#include <string>

#include <webkit2/webkit2.h>

#include "gui/app/assets.hpp"

namespace lk::gui {

namespace {

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = text_or_empty(webkit_uri_scheme_request_get_uri(request));
  const std::string origin = std::string(kPageOrigin) + "/";
  AssetResponse answer;
  if (uri.starts_with(origin)) answer = serve_asset(text_or_empty(webkit_uri_scheme_request_get_path(request)));
  // The stream points at the bytes without copying them, so they must stay valid until WebKit has
  // read them, which can be after this function returns.
  GInputStream* body = g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()),
                                                           nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  const std::string type(answer.content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset_response_headers(answer))
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace lk::gui
