// The page's `open_url` and `open_doc`: which links the window opens, and opening them.
//
// `open_url` opens pages of the band's server: the server is the snapshot's device `server`
// when not empty, else the last one the window kept (`known_server`). A link passes when it
// lies on that site (`same_origin`), or, while pairing, when it contains "/band/computers" and
// lies on the origin of the pairing record's `verification_uri`. `open_doc` opens a recipe's
// documentation link: it must equal one recipe's `docs_url` byte for byte and be a plain https
// address (a host, no user name, no password).
//
// What is opened is the serialised form of the URL that passed the checks, never the page's
// own text: the desktop's handler parses links by rules of its own, and a backslash, a tab or a
// line break that our parser reads as "/" or drops could make it open another page than the one
// checked. Every link the view builds already is in that form.
//
// Thread-safety: any thread; the snapshot and `known_server` locks are held only to copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gui/app/shared.hpp"
#include "gui/client/request.hpp"

namespace lk::gui {

inline constexpr std::string_view kLinkNotOnServer = "That link isn't on your band's server, so it wasn't opened.";
inline constexpr std::string_view kCouldntOpenBrowser = "Couldn't open the browser.";
inline constexpr std::string_view kLinkNotARecipePage =
    "That link isn't one of the recording program pages, so it wasn't opened.";

// An absolute URL with the scheme https, a host, and neither user name nor password.
bool check_doc_url(std::string_view link);

// The text to open for `link` when it lies on `server`'s site, or on `pairing_origin` and
// contains "/band/computers"; none when it is refused. A missing address matches nothing.
std::optional<std::string> band_link_to_open(std::string_view link, const std::optional<std::string>& server,
                                             const std::optional<std::string>& pairing_origin);

// "scheme://host[:port]" of an address (the port only when it is not the scheme's default);
// none when it does not parse.
std::optional<std::string> origin_text(std::string_view address);

Reply open_url(App& app, const std::string& link);
Reply open_doc(App& app, const std::string& link);

}  // namespace lk::gui
