// open_url and open_doc: which links open, and what reaches the desktop's handler (a recording
// handler in the test's own XDG data folder).
#include "gui/app/links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/app/app_rig_testing.hpp"
#include "common/url/url.hpp"
#include "gui/app/desktop_testing.hpp"
#include "gui/view/view_text.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using testing_rig::AppRig;
using testing_rig::ok_null;
using testing_rig::rejected;
using testing_rig::snapshot_of;
namespace td = testing_desktop;


// `dump` escapes the value, so links with tabs, line breaks or backslashes reach the command
// unchanged.
std::string args(const char* key, const std::string& value) { return nlohmann::json{{key, value}}.dump(); }

// `server` and `extra` are pasted in as raw JSON text. `extra` is a finished member without a
// leading comma.
std::string snapshot_json(const std::string& server, const std::string& extra = "") {
  return R"({"runner_version":"0.3.12","device":{"name":"Band Room","server":")" + server + R"("},"state":"idle")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

struct LinkCase {
  std::string link;
  std::optional<std::string> opened;  // what the handler gets; none: refused
};

class Links : public ::testing::Test {
 protected:
  // The desktop is isolated first, so that the recording handler is installed into the test's own
  // folders.
  void SetUp() override {
    td::isolate_desktop();
    log = td::install_recording_browser();
  }
  // Runs each case through `command` and checks what the handler received, one at a time.
  void run_cases(const char* command, const std::vector<LinkCase>& cases, std::string_view refusal) {
    // Starts from what the log already holds, since one test may call this several times on the
    // same log.
    std::size_t opened = log.lines().size();
    for (const auto& c : cases) {
      if (!c.opened) {
        EXPECT_EQ(rig.invoke(command, args("url", c.link)), rejected(refusal)) << c.link;
        continue;
      }
      const InvokeResult r = rig.invoke(command, args("url", c.link));
      ASSERT_EQ(r, ok_null()) << c.link << ": " << (r ? *r : r.error());
      // The handler's line may arrive after the command has returned, so each opened link is
      // waited for before the log is read.
      ASSERT_TRUE(log.wait_for(++opened)) << c.link;
      const std::string line = log.lines().back();
      // "browser " is eight characters long, so the search for the next space starts at the
      // address and cuts off whatever follows it. This works because a serialised URL has no
      // spaces: "a b" arrives as "a%20b".
      EXPECT_EQ(line.substr(0, line.find(' ', 8)), "browser " + *c.opened) << c.link;
    }
    // Catches a link that was refused in the reply but reached the handler all the same.
    EXPECT_EQ(log.lines().size(), opened);
  }

  td::RecordingLog log;
  AppRig rig{async::system_clock()};
};

TEST_F(Links, OnlyTheBandsServerOpensInItsCheckedForm) {
  rig.sh.snapshot->store(snapshot_of(snapshot_json("https://band.example/larks")));
  rig.sh.known_server.store("https://old.example");  // the snapshot's server wins
  run_cases("open_url",
            {
                {"https://band.example/larks/sessions/7", "https://band.example/larks/sessions/7"},
                {"https://band.example/larks", "https://band.example/larks"},
                {"https://BAND.example:443/larks/a", "https://band.example/larks/a"},
                // Ours reads "\" as "/" and drops tabs and line breaks: the handler gets that reading.
                {"https://band.example\\larks\\sessions", "https://band.example/larks/sessions"},
                {"https://band.exa\tmple/larks/x\n", "https://band.example/larks/x"},
                {"  https://band.example/larks/a b", "https://band.example/larks/a%20b"},
                {"http://band.example/larks/x", std::nullopt},
                {"https://band.example:8443/larks/x", std::nullopt},
                {"https://band.example/larksx", std::nullopt},
                {"https://band.example/other", std::nullopt},
                {"https://evil.example/larks", std::nullopt},
                {"https://mia@band.example/larks/x", std::nullopt},
                {"https://band.example@evil.example/larks", std::nullopt},
                {"https://old.example/x", std::nullopt},
                {"javascript:alert(1)", std::nullopt},
                {"file:///etc/passwd", std::nullopt},
                {"/larks/relative", std::nullopt},
                {"", std::nullopt},
            },
            kLinkNotOnServer);
}

TEST_F(Links, WithoutAServerOnlyTheKnownOneOrNothing) {
  // Neither a snapshot nor a known server exists yet, so there is no address to compare with.
  run_cases("open_url", {{"https://band.example/x", std::nullopt}}, kLinkNotOnServer);
  // A snapshot with an empty server gives no address either. Only the known server stored next
  // makes the same link pass, and it goes on working once the snapshot is gone.
  rig.sh.snapshot->store(snapshot_of(snapshot_json("")));
  run_cases("open_url", {{"https://band.example/x", std::nullopt}}, kLinkNotOnServer);
  rig.sh.known_server.store("https://band.example");
  run_cases("open_url", {{"https://band.example/x", "https://band.example/x"}, {"https://other.example/x", std::nullopt}},
            kLinkNotOnServer);
  rig.sh.snapshot->store(std::nullopt);
  run_cases("open_url", {{"https://band.example/y", "https://band.example/y"}}, kLinkNotOnServer);
}

TEST_F(Links, ThePairingOriginOpensOnlyTheComputersPage) {
  // The server is empty, so the pairing origin is the only way for a link to pass here.
  rig.sh.snapshot->store(snapshot_of(
      snapshot_json("", R"("pairing":{"user_code":"ABCD-1234","verification_uri":"https://larkspire.app:8443/pair?x=1"})")));
  // The path text may stand in the query too, as the second link shows. The pairing page "/pair"
  // lies on the right origin but lacks that text, and the link without ":8443" is on another
  // origin.
  run_cases("open_url",
            {
                {"https://larkspire.app:8443/band/computers?code=ABCD-1234", "https://larkspire.app:8443/band/computers?code=ABCD-1234"},
                {"https://larkspire.app:8443/x?next=/band/computers", "https://larkspire.app:8443/x?next=/band/computers"},
                {"https://larkspire.app:8443/pair", std::nullopt},
                {"https://larkspire.app/band/computers", std::nullopt},
                {"https://evil.example/band/computers", std::nullopt},
            },
            kLinkNotOnServer);
}

TEST_F(Links, DocsOpenOnlyAsARecipesPlainHttpsLink) {
  // In a raw string `\\` stays two characters, which JSON then reads as one backslash. The stored
  // link therefore equals the case written with an ordinary C++ literal below, byte for byte.
  rig.sh.snapshot->store(snapshot_of(snapshot_json("https://band.example", R"("setup":{"detected":[],"recipes":[)"
      R"({"id":"a","name":"A","tier":"tested","docs_url":"https://docs.example/reaper"},)"
      R"({"id":"b","name":"B","tier":"tested","docs_url":"http://docs.example/plain"},)"
      R"({"id":"c","name":"C","tier":"tested","docs_url":"https://mia@docs.example/user"},)"
      R"({"id":"d","name":"D","tier":"tested","docs_url":"https://docs.example\\back\\slash"},)"
      R"({"id":"e","name":"E","tier":"tested"}]})")));
  // The http link and the one with a user name are listed by recipes and fail the address check.
  // The added slash and the capital D make addresses that would pass that check but equal no
  // listed link. The server's own page is no recipe page.
  run_cases("open_doc",
            {
                {"https://docs.example/reaper", "https://docs.example/reaper"},
                {"https://docs.example\\back\\slash", "https://docs.example/back/slash"},
                {"https://docs.example/reaper/", std::nullopt},
                {"https://Docs.example/reaper", std::nullopt},
                {"http://docs.example/plain", std::nullopt},
                {"https://mia@docs.example/user", std::nullopt},
                {"https://band.example/", std::nullopt},
                {"", std::nullopt},
            },
            kLinkNotARecipePage);
  // The link that opened a moment ago is refused now, since the recipes went away with the
  // snapshot.
  rig.sh.snapshot->store(std::nullopt);
  run_cases("open_doc", {{"https://docs.example/reaper", std::nullopt}}, kLinkNotARecipePage);
}

TEST(LinksWithoutHandler, TheBrowserCannotBeOpened) {
  td::isolate_desktop();
  AppRig rig(async::system_clock());
  // With the server known, the link passes the check, so the error can only come from opening the
  // browser. No handler was installed after the isolation.
  rig.sh.known_server.store("https://band.example");
  EXPECT_EQ(rig.invoke("open_url", args("url", "https://band.example/x")), rejected(kCouldntOpenBrowser));
  EXPECT_EQ(rig.invoke("open_url", "{}"),
            rejected("invalid args `url` for command `open_url`: command open_url missing required key url"));
}

// Opening the serialised form loses no link the view offers: each is already in that form.
TEST(ViewLinks, SerialiseToThemselves) {
  const std::string base = "https://band.example/larks";
  const std::optional<std::string> links[] = {
      session_page_url(std::string("ses_01HQ7F3A9C"), base),
      help_page_url(base, "setup"),
      build_report_url(base, {"0.3.12", "error", "0.3.11", "Disk full: \"C:\\Music\" <100%> \u00e9", "take 1.wav"}),
      std::string("https://larkspire.app/band/computers?code=ABCD-1234"),
  };
  for (const auto& link : links) {
    ASSERT_TRUE(link);
    auto parsed = url::parse_url(*link);
    ASSERT_TRUE(parsed) << *link;
    EXPECT_EQ(url::serialize_url(*parsed), *link);
    // The second condition is for the pairing link, whose host is not the one in `base`.
    EXPECT_TRUE(same_origin(*link, base) || link->find("/band/computers") != std::string::npos) << *link;
  }
}

TEST(CheckDocUrl, PlainHttpsOnly) {
  // A port, a query and a fragment are allowed, the scheme may be in capitals, and the path may be
  // missing.
  for (const char* ok : {"https://docs.example/", "https://docs.example:8443/a?b#c", "HTTPS://docs.example"})
    EXPECT_TRUE(check_doc_url(ok)) << ok;
  // ":pw@" has an empty user name but still a password, so both parts need their own test.
  // "docs.example/x" has no scheme, and a mailto address has no host.
  for (const char* bad : {"http://docs.example/", "https://a:b@docs.example/", "https://:pw@docs.example/",
                          "ftp://docs.example/", "docs.example/x", "mailto:a@docs.example", ""})
    EXPECT_FALSE(check_doc_url(bad)) << bad;
}

}  // namespace
}  // namespace lk::gui
