/*
 * Checks which recipe document is chosen, using a fake server, a cache file with a set age and a
 * fixed clock. The fixture's `serve` and `write_cache` prepare the two outside sources, and `load`
 * runs `load_recipes` against them. Each test then looks at the origin and version chosen, the
 * number of requests, the log lines and the cache file. The later tests run the same sources
 * through the setup task and the setup command, where the chosen recipes meet a scan or a given
 * detection.
 */
#include "runner/setup/recipe_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "runner/setup/setup_command.hpp"
#include "runner/setup/setup_task.hpp"
#include "runner/state/config.hpp"
#include "runner/state/dirs.hpp"
#include "runner/status/status.hpp"
#include "testing/async.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"
#include "testing/log_capture.hpp"

namespace lk::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using lk::testing::FakeService;
using lk::testing::Fault;
using lk::testing::read_file;
using lk::testing::Reply;
using lk::testing::sandbox;
using lk::testing::write_file;

// Must equal the version in the built-in document: `document` searches for this text, and the
// tests choose their older and newer versions around it. `SetUp` stops a test early when the two
// differ.
constexpr std::string_view kBundledVersion = "2026-10-17.5";
// A fixed present makes cache ages exact to the second, however long a test takes.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The built-in document with another version (and, optionally, one more change).
std::string document(std::string_view version, std::string_view from = "", std::string_view to = "") {
  std::string doc(bundled_recipe_bytes());
  const std::string old = "\"version\": \"" + std::string(kBundledVersion) + "\"";
  doc.replace(doc.find(old), old.size(), "\"version\": \"" + std::string(version) + "\"");
  // Replaces the first occurrence. Text that does not occur makes `replace` throw, so a changed
  // built-in document cannot turn a case into an unaltered copy unnoticed.
  if (!from.empty()) doc.replace(doc.find(from), from.size(), to);
  return doc;
}

class RecipeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bundled_recipe_set().version, kBundledVersion);
    fs::create_directories(data_);
    source_.wall_clock = [] { return kNow; };
    source_.fetch_limit = 2s;
  }
  // The body is moved into the handler because the request arrives after this call has returned.
  // Serving again in the same test changes the reply, which the table of refused fetches relies
  // on.
  void serve(std::string body, int status = 200) {
    service_.route("GET", std::string(kRecipesServerPath),
                   [body = std::move(body), status](const auto&) { return Reply::json(body, status); });
  }
  // Sets the file's modification time to `kNow` less `age`, since that time is what the loader
  // reads as the cache's age. For 10 minutes this is 1799999400 seconds; a negative age gives a
  // date in the future.
  void write_cache(std::string_view text, Clock::duration age) {
    write_file(cache(), text);
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - age).time_since_epoch());
    timespec times[2];
    for (auto& ts : times) {
      ts.tv_sec = static_cast<time_t>(t.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(t.count() % 1'000'000'000);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, cache().c_str(), times, 0), 0);
  }
  fs::path cache() const { return data_ / kRecipeCacheName; }
  std::size_t fetches() const { return service_.count("GET", kRecipesServerPath); }
  ChosenRecipes load(std::string_view server) { return load_recipes(data_, server, source_); }
  ChosenRecipes load() { return load(service_.url()); }
  // The messages logged since the test began or `forget_log`, one a line.
  std::string logged() const {
    std::string out;
    const auto lines = log_.lines();
    // Cuts each line after its first ": ", so the tests compare the message without what the
    // logger puts before it.
    for (std::size_t i = seen_; i < lines.size(); ++i) out += lines[i].substr(lines[i].find(": ") + 2) + "\n";
    return out;
  }
  // Moves the starting point and leaves the captured lines in place, so that a loop can look at
  // one round at a time.
  void forget_log() { seen_ = log_.lines().size(); }

  fs::path data_ = sandbox().state_home / "larkspire";
  FakeService service_;
  RecipeSource source_;
  lk::testing::LoggerCapture log_{kRecipesTarget};
  std::size_t seen_ = 0;
};

TEST_F(RecipeSourceTest, FetchedCopyIsCachedByteForByte) {
  const std::string doc = document("2026-11-01.1");
  serve(doc);
  ChosenRecipes c = load();
  EXPECT_EQ(c.origin, RecipesOrigin::Server);
  EXPECT_EQ(c.set.version, "2026-11-01.1");
  // The cache holds the server's own bytes, not a rewritten form of the parsed set.
  EXPECT_EQ(read_file(cache()), doc);
  ASSERT_EQ(fetches(), 1u);
  const auto request = service_.requests_to("GET", kRecipesServerPath)[0];
  EXPECT_TRUE(request.header("User-Agent").starts_with("larkspire-runner/")) << request.header("User-Agent");
  // The recipes are fetched without the runner's token.
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_EQ(logged(), "");
}

TEST_F(RecipeSourceTest, OlderServerCopyIsCachedButTheBundledWins) {
  const std::string doc = document("2026-10-01.1");
  serve(doc);
  ChosenRecipes c = load();
  EXPECT_EQ(c.origin, RecipesOrigin::Bundled);
  EXPECT_EQ(c.set.version, kBundledVersion);
  // The older copy is cached even though it loses to the built-in one. Its new file time spares
  // the server another request during the next day.
  EXPECT_EQ(read_file(cache()), doc);
}

TEST_F(RecipeSourceTest, FreshCacheIsUsedWithoutAsking) {
  struct Case {
    const char* version;
    Clock::duration age;
    RecipesOrigin origin;
  };
  // The second case is fresh but older than the built-in copy, which therefore wins without a
  // request. The last one is a second short of the limit of 86400 seconds.
  const Case cases[] = {
      {"2026-11-01.1", 10min, RecipesOrigin::Cache},
      {"2026-10-01.1", 10min, RecipesOrigin::Bundled},
      {"2026-11-01.1", -48h, RecipesOrigin::Cache},  // dated in the future
      {"2026-11-01.1", 86399s, RecipesOrigin::Cache},
  };
  // This version is newer than those in the table, so asking the server by mistake would change
  // the origin as well as the count.
  serve(document("2026-12-01.1"));
  for (const auto& c : cases) {
    write_cache(document(c.version), c.age);
    ChosenRecipes chosen = load();
    EXPECT_EQ(chosen.origin, c.origin) << c.version;
  }
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(RecipeSourceTest, StaleCacheWhenTheServerIsUnreachable) {
  write_cache(document("2026-11-01.1"), 25h);
  // The address passes the rules for local http, but nothing is expected to listen on port 1, so
  // the connection itself fails. The 25-hour-old cache is too old to be used directly and comes
  // back as the fallback.
  ChosenRecipes c = load("http://127.0.0.1:1");
  EXPECT_EQ(c.origin, RecipesOrigin::Cache);
  EXPECT_EQ(c.set.version, "2026-11-01.1");
  const std::string log = logged();
  EXPECT_TRUE(log.starts_with("recipes not fetched from the server: ")) << log;
  // One failed fetch must give exactly one log line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(RecipeSourceTest, RefusedFetches) {
  struct Case {
    std::string body;
    int status;
    std::string logged;  // the start of the one log line
  };
  std::string big = document("2026-11-01.1");
  // Trailing spaces are valid JSON white space, so the size is the one thing wrong with this
  // document.
  big.resize(MAX_RECIPE_FILE_BYTES + 1, ' ');
  // One case for each stage that can refuse a reply: status, size, encoding, the recipe rules and
  // the JSON syntax. The byte 0xff cannot occur in UTF-8, and an id with a capital letter breaks
  // the rules for ids.
  const Case cases[] = {
      {document("2026-11-01.1"), 404, "recipes not fetched from the server: HTTP 404\n"},
      {big, 200, "recipes not fetched from the server: recipe file is larger than 49152 bytes\n"},
      {document("2026-11-01.1", "Bitwig Studio", "Bitwig \xff"), 200,
       "recipes not fetched from the server: recipe file is not UTF-8: "},
      {document("2026-11-01.1", "\"id\": \"bitwig\"", "\"id\": \"Bitwig\""), 200,
       "recipes not fetched from the server: "},
      {"{not json", 200, "recipes not fetched from the server: recipe file is not valid: "},
  };
  for (const auto& c : cases) {
    // Without this the lines of the round before would still come first and `starts_with` would
    // compare the wrong message.
    forget_log();
    serve(c.body, c.status);
    ChosenRecipes chosen = load();
    EXPECT_EQ(chosen.origin, RecipesOrigin::Bundled) << c.logged;
    EXPECT_TRUE(logged().starts_with(c.logged)) << logged();
    // A refused reply must not reach the cache, where it would be read again at the next start.
    EXPECT_FALSE(fs::exists(cache())) << c.logged;
  }
}

TEST_F(RecipeSourceTest, SizeLimitIsExact) {
  std::string doc = document("2026-11-01.1");
  // Padded to exactly the limit, which is still accepted; the table of refused fetches covers one
  // byte more.
  doc.resize(MAX_RECIPE_FILE_BYTES, ' ');
  serve(doc);
  ChosenRecipes c = load();
  EXPECT_EQ(c.origin, RecipesOrigin::Server) << logged();
  EXPECT_EQ(read_file(cache()).size(), MAX_RECIPE_FILE_BYTES);
}

TEST_F(RecipeSourceTest, InvalidServerCopyLeavesTheOldCache) {
  const std::string old = document("2026-11-01.1");
  write_cache(old, 25h);
  // The file time is recorded because it carries the cache's age. If a failed fetch touched it,
  // the stale copy would count as fresh and the server would not be asked again for a day.
  struct stat before {};
  ASSERT_EQ(::stat(cache().c_str(), &before), 0);
  serve(document("2026-11-02.1", "\"id\": \"bitwig\"", "\"id\": \"Bitwig\""));
  ChosenRecipes c = load();
  EXPECT_EQ(c.origin, RecipesOrigin::Cache);
  EXPECT_EQ(fetches(), 1u);
  // The message names the offending id, so the log shows what was wrong with the document.
  EXPECT_NE(logged().find("Bitwig"), std::string::npos) << logged();
  EXPECT_EQ(read_file(cache()), old);
  struct stat after {};
  ASSERT_EQ(::stat(cache().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(RecipeSourceTest, CacheThatCannotBeWrittenStillUsesTheFetchedCopy) {
  // A folder with something in it stands where the cache file belongs. It cannot be read as a
  // cache, and a rename cannot replace it, so the fetch goes ahead and the write fails.
  fs::create_directories(cache() / "inside");
  serve(document("2026-11-01.1"));
  ChosenRecipes c = load();
  EXPECT_EQ(c.origin, RecipesOrigin::Server);
  EXPECT_TRUE(logged().starts_with("recipe cache not written: ")) << logged();
}

TEST_F(RecipeSourceTest, PathAndQueryOfTheServerAddressAreReplaced) {
  serve(document("2026-11-01.1"));
  load(service_.url() + "/band/page?x=1");
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].path, kRecipesServerPath);
  EXPECT_EQ(service_.requests()[0].query, "");
}

TEST_F(RecipeSourceTest, RefusedAddressesAskNobody) {
  serve(document("2026-11-01.1"));
  // Empty and blank addresses, plain http to a host that is not local, and a scheme other than
  // http or https even on a local address.
  for (const std::string server : {"", "  ", "http://example.com", "ftp://127.0.0.1/"}) {
    ChosenRecipes c = load(server);
    EXPECT_EQ(c.origin, RecipesOrigin::Bundled) << server;
  }
  // With no usable server the age limit does not matter: a cache of 1000 hours is still preferred
  // to the built-in copy when its version is newer.
  write_cache(document("2026-11-01.1"), 1000h);
  EXPECT_EQ(load("").origin, RecipesOrigin::Cache);
  EXPECT_EQ(service_.requests().size(), 0u);
  // A refused address is not a failed fetch, so nothing is logged.
  EXPECT_EQ(logged(), "");
}

TEST_F(RecipeSourceTest, SlowReplyIsAFailedFetch) {
  // The reply is delayed by a second, five times this limit, so the request has to be given up.
  source_.fetch_limit = 200ms;
  serve(document("2026-11-01.1"));
  service_.inject("GET", std::string(kRecipesServerPath), Fault{.delay = 1s});
  ChosenRecipes c = load();
  EXPECT_EQ(c.origin, RecipesOrigin::Bundled);
  EXPECT_TRUE(logged().starts_with("recipes not fetched from the server: ")) << logged();
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(RecipeSourceTest, EqualVersionsKeepTheChosenOrigin) {
  serve(document(kBundledVersion));
  EXPECT_EQ(load().origin, RecipesOrigin::Server);
  // The cache was just written with the real file time. Judged by the fixed `kNow` it would have
  // an arbitrary age, so the second load uses the system clock.
  source_.wall_clock = [] { return Clock::now(); };
  EXPECT_EQ(load().origin, RecipesOrigin::Cache);  // just written, so fresh
  // The second load was answered by the cache, so the count stays at one.
  EXPECT_EQ(fetches(), 1u);
}

TEST(RecipesUrl, Table) {
  struct Case {
    const char* server;
    std::optional<std::string> url;
  };
  // White space is trimmed, a path and query are dropped and a port is kept. Plain http passes for
  // localhost alone, and an address without a scheme is refused.
  const Case cases[] = {
      {"https://band.example/", "https://band.example/static/recipes/daw-recipes.json"},
      {" https://band.example/a/b?c=d ", "https://band.example/static/recipes/daw-recipes.json"},
      {"http://localhost:8080/x", "http://localhost:8080/static/recipes/daw-recipes.json"},
      {"http://band.example/", std::nullopt},
      {"", std::nullopt},
      {"band.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recipes_url(c.server), c.url) << c.server;
}

// --- The whole sequence and the task.

TEST_F(RecipeSourceTest, NoScanGivesNoRecordAndLoadsNothing) {
  serve(document("2026-11-01.1"));
  auto setup = lk::testing::run_async(prepare_setup_info({data_, service_.url(), {}, NoScan{}, source_}), 2);
  EXPECT_FALSE(setup);
  // Without a scan there is nothing to match recipes against, so the server is not even asked.
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(RecipeSourceTest, GivenDetectionIsUsedUnchanged) {
  // The evidence and the checked text are made up, so finding them in the snapshot proves that no
  // scan replaced or extended them.
  DetectionResult given{{{.id = "ardour", .name = "Ardour", .evidence = {"told"}}}, {"nothing looked at"}};
  auto hub = status::new_status_hub("");
  lk::testing::run_async(
      refresh_recipes_task({data_, "", std::string("ardour"), GivenDetection{given, sandbox().home}, source_}, hub), 2);
  // Read after the task has finished; the hub is the one place where it leaves its result.
  auto setup = hub->get_snapshot().setup;
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->detected, given.detected);
  EXPECT_EQ(setup->checked, given.checked);
  EXPECT_EQ(setup->chosen, "ardour");
  EXPECT_EQ(setup->recipes_origin, RecipesOrigin::Bundled);
}

TEST_F(RecipeSourceTest, GivenScanIsDetectedAgainstTheChosenRecipes) {
  const fs::path bin = sandbox().root / "bin";
  write_file(bin / "bitwig-studio", "#!/bin/sh\n");
  // The probe ignores files without an execute bit, so the script needs one to be found.
  fs::permissions(bin / "bitwig-studio", fs::perms::owner_all);
  serve(document("2026-11-01.1"));
  // The scan names a single folder, so programs installed on the test machine cannot add to the
  // result.
  SystemScan scan{.home = sandbox().home, .program_dirs = {bin}};
  auto setup = lk::testing::run_async(prepare_setup_info({data_, service_.url(), {}, scan, source_}), 2);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->recipes_origin, RecipesOrigin::Server);
  // The version shows that the scan was matched against the fetched recipes and not the built-in
  // ones.
  EXPECT_EQ(setup->recipes_version, "2026-11-01.1");
  ASSERT_EQ(setup->detected.size(), 1u);
  EXPECT_EQ(setup->detected[0].id, "bitwig");
  EXPECT_EQ(setup->detected[0].evidence, (std::vector<std::string>{"command bitwig-studio"}));
}

}  // namespace
}  // namespace lk::setup

namespace lk::setup {
namespace {

TEST_F(RecipeSourceTest, SetupCommandScansThenRunsTheDialogue) {
  // The command scans the real environment, unlike the tests above. PATH is therefore cut down to
  // this one folder, and the shared data folders point to a place this test does not fill.
  const fs::path bin = sandbox().root / "bin";
  write_file(bin / "bitwig-studio", "#!/bin/sh\n");
  fs::permissions(bin / "bitwig-studio", fs::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (sandbox().root / "share").c_str(), 1);
  serve(document("2026-11-01.1"));
  const state::RunnerDirs dirs{sandbox().config_home / "larkspire", data_};
  // "1" picks the single found program and "n" declines its folder, so the run ends with the hint
  // on adding one later.
  std::istringstream in("1\nn\n");
  std::ostringstream out;
  SetupCommandInputs inputs{dirs, service_.url(), std::nullopt, {.interactive = true}, source_};
  auto r = lk::testing::run_async(run_setup_command(std::move(inputs), in, out), 2);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(out.str().starts_with("We found: Bitwig Studio.\n")) << out.str();
  EXPECT_NE(out.str().find("  1) Bitwig Studio\n"), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("No folder set. Later: larkspire watch add <folder>\n"));
  EXPECT_EQ(read_file(cache()), document("2026-11-01.1"));  // the same sources as the service
  // Checks the whole path from scan to saved choice: the program was found on PATH, picked by
  // number and written to runner.toml.
  EXPECT_EQ(state::load_runner_config(state::runner_config_path(dirs))->daw, "bitwig");
}

}  // namespace
}  // namespace lk::setup
