/*
 * Checks the embedded page files against their sources, the answers and headers for request paths,
 * the bridge's message and envelope formats, the boot JSON and the command list. Apart from the
 * source files and one environment variable, the cases work on fixed text and need no window or
 * runner.
 */
#include "gui/app/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "gui/app/bridge.hpp"
#include "gui/app/commands.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

TEST(PageAssets, EachEqualsItsSourceFile) {
  ASSERT_FALSE(page_assets().empty());
  std::set<std::string_view> keys;
  for (const Asset& a : page_assets()) {
    keys.insert(a.key);
    const std::string source = testing::read_file(std::string(LK_PAGE_DIR) + std::string(a.key));
    // Compared by pointer and length, since a font holds zero bytes that would end a C string
    // early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()), source) << a.key;
    if (a.key.ends_with(".woff2")) {
      // An ASSERT, because the lines below read up to index 11 and must not run on a shorter file.
      ASSERT_GE(a.bytes.size(), 12u);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), 4), "wOF2") << a.key;
      // A WOFF2 header states the whole file's length as a big-endian number in bytes 8 to 11, so
      // a truncated font shows up as a mismatch.
      const std::uint32_t stated = (std::uint32_t(a.bytes[8]) << 24) | (std::uint32_t(a.bytes[9]) << 16) |
                                   (std::uint32_t(a.bytes[10]) << 8) | std::uint32_t(a.bytes[11]);
      EXPECT_EQ(stated, a.bytes.size()) << a.key;
    }
  }
  EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(PageAssets, ServingTable) {
  // Keys are matched as written: letter case counts and ".." is not resolved, so both variants of
  // the index path give 404.
  const struct {
    std::string_view path;
    int status;
    std::string_view type;
  } cases[] = {
      {"/index.html", 200, "text/html"}, {"/", 200, "text/html"},   {"/index.html?x=1", 200, "text/html"},
      {"/app.js", 200, "text/javascript"}, {"/style.css", 200, "text/css"},
      {"/nothing.html", 404, "text/plain"}, {"/../index.html", 404, "text/plain"},
      {"/INDEX.HTML", 404, "text/plain"},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // Every answer, 404 included, carries the policy.
    const auto headers = asset_response_headers(r);
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>("Content-Security-Policy", std::string(kContentSecurityPolicy))),
              headers.end())
        << c.path;
  }
  // The policy is spelled out again here, so changing the constant fails this test until both
  // texts agree.
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
            "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(content_type_for("/fonts/archivo-500.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/fonts/LICENSE.txt"), "text/plain");
}

TEST(Bridge, MessagesAndEnvelopes) {
  auto inv = read_invoke_message(R"({"cmd":"pause","args":{"a":1}})");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->command, "pause");
  ASSERT_TRUE(inv->args);
  EXPECT_TRUE(inv->args->find("a"));
  auto bytes = read_invoke_message(R"({"cmd":"pause","bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->args);
  // A message needs a top-level object with a string "cmd"; these two lack one or the other.
  EXPECT_FALSE(read_invoke_message(R"({"args":{}})"));
  EXPECT_FALSE(read_invoke_message("[1]"));
  EXPECT_EQ(reply_envelope(std::string("null")), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(std::unexpected(std::string("No \"way\""))), R"({"ok":false,"error":"No \"way\""})");
}

TEST(GetBoot, ThemeTable) {
  const struct {
    const char* value;
    const char* json;
  } cases[] = {
      {"dark", R"({"theme":"dark","version":"0.3.12"})"},  {"Dark", R"({"theme":null,"version":"0.3.12"})"},
      {" dark", R"({"theme":null,"version":"0.3.12"})"},   {"dark ", R"({"theme":null,"version":"0.3.12"})"},
      {nullptr, R"({"theme":null,"version":"0.3.12"})"},
  };
  for (const auto& c : cases) {
    // This changes the environment of the whole test process; the last case leaves the variable
    // unset.
    if (c.value) ::setenv("LARKSPIRE_GUI_THEME", c.value, 1);
    else ::unsetenv("LARKSPIRE_GUI_THEME");
    EXPECT_EQ(boot_info_json(), c.json) << (c.value ? c.value : "unset");
  }
}

TEST(Permissions, TheThirtyEightCommands) {
  // A new command must raise this count and go into its sorted place in the list.
  EXPECT_EQ(page_commands().size(), 38u);
  EXPECT_TRUE(command_allowed("pause"));
  EXPECT_FALSE(command_allowed("Pause"));
  EXPECT_FALSE(command_allowed("plugin:window|close"));
  EXPECT_TRUE(std::is_sorted(page_commands().begin(), page_commands().end()));
}

}  // namespace
}  // namespace lk::gui
