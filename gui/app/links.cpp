/*
 * Decides whether a link may be opened and passes the browser its reserialised form. For server
 * pages, `open_url` collects the addresses from the shared state and `band_link_to_open` judges
 * the link from those strings alone. For documentation, `open_doc` looks the link up among the
 * snapshot's recipes. Refusals and browser failures return as sentences.
 */
#include "gui/app/links.hpp"

#include "common/url/url.hpp"
#include "gui/app/opener.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui {

namespace {

Reply open_checked(const url::Url& checked) {
  if (!open_in_browser(url::serialize_url(checked))) return std::unexpected(std::string(kCouldntOpenBrowser));
  return {};
}

}  // namespace

bool check_doc_url(std::string_view link) {
  auto u = url::parse_url(link);
  return u && u->scheme == "https" && u->host && !u->host->empty() && u->username.empty() && u->password.empty();
}

std::optional<std::string> origin_text(std::string_view address) {
  auto u = url::parse_url(address);
  if (!u || !u->host) return std::nullopt;
  std::string out = u->scheme + "://" + *u->host;
  if (u->port) out += ":" + std::to_string(*u->port);
  return out;
}

std::optional<std::string> band_link_to_open(std::string_view link, const std::optional<std::string>& server,
                                             const std::optional<std::string>& pairing_origin) {
  const bool on_server = same_origin(link, server.value_or(""));
  const bool pairing_page =
      link.find("/band/computers") != std::string_view::npos && same_origin(link, pairing_origin.value_or(""));
  if (!on_server && !pairing_page) return std::nullopt;
  auto u = url::parse_url(link);  // same_origin parsed it already
  if (!u) return std::nullopt;
  return url::serialize_url(*u);
}

Reply open_url(App& app, const std::string& link) {
  Shared& sh = app.sh;
  std::optional<std::string> server;
  std::optional<std::string> verification;
  if (auto snap = sh.snapshot->load()) {
    // An empty server counts as none, which lets `known_server` step in below.
    if (!snap->device.server.empty()) server = snap->device.server;
    if (snap->pairing) verification = snap->pairing->verification_uri;
  }
  if (!server) server = sh.known_server.load();
  const std::optional<std::string> pairing_origin = verification ? origin_text(*verification) : std::nullopt;
  const std::optional<std::string> target = band_link_to_open(link, server, pairing_origin);
  if (!target) return std::unexpected(std::string(kLinkNotOnServer));
  if (!open_in_browser(*target)) return std::unexpected(std::string(kCouldntOpenBrowser));
  return {};
}

Reply open_doc(App& app, const std::string& link) {
  bool listed = false;
  if (auto snap = app.sh.snapshot->load(); snap && snap->setup) {
    for (const SetupRecipe& r : snap->setup->recipes) {
      if (r.docs_url && *r.docs_url == link) {
        listed = true;
        break;
      }
    }
  }
  auto u = url::parse_url(link);
  // Being listed isn't enough: a recipe's own link may be plain http or carry a user name, so it
  // has to pass `check_doc_url` as well.
  if (!listed || !u || !check_doc_url(link)) return std::unexpected(std::string(kLinkNotARecipePage));
  return open_checked(*u);
}

}  // namespace lk::gui
