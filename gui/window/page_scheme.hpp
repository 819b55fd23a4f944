// The page's scheme in a WebKit web context, the one handler the window and the page's test
// host serve the page through.
//
// `register_page_scheme` registers "larkspire" as a secure scheme of `context` and answers each
// of its requests with `serve_asset` (assets.hpp): the embedded file for a path under
// "larkspire://app/", 404 for any other path or host, every answer with the headers of
// `asset_response_headers` (the content security policy and the content type).
//
// UI thread only; once per web context.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace lk::gui {

void register_page_scheme(WebKitWebContext* context);

}  // namespace lk::gui
