/*
 * Exercises filter parsing, the choice of a level for a target, and the text that reaches a file
 * through an installed sink. The filter tests use only values, while the sink tests share the
 * process-wide logger registry. There the order matters: one logger is made before the install and
 * one after, and both must end up writing to the same descriptor.
 */
#include "common/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "testing/hermetic.hpp"

namespace lk::log {
namespace {

TEST(LogFilter, ParsesDirectiveLists) {
  struct Case {
    const char* text;
    std::optional<Filter> want;
  };
  // Blanks and a trailing comma are tolerated, so " larkspire = trace ," yields one directive, but
  // a list with no directive at all, such as ",", is refused.
  const Case cases[] = {
      {"info", Filter{{{"", Level::Info}}}},
      {"WARN", Filter{{{"", Level::Warn}}}},
      {"warn,larkspire::upload=debug", Filter{{{"", Level::Warn}, {"larkspire::upload", Level::Debug}}}},
      {" larkspire = trace ,", Filter{{{"larkspire", Level::Trace}}}},
      {"off", Filter{{{"", Level::Off}}}},
      {"bogus", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"larkspire=", std::nullopt},
      {"=info", std::nullopt},
      {"warning", std::nullopt},
      {"a b=info", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_filter(c.text), c.want) << c.text;
}

TEST(LogFilter, LongestTargetWinsAndCoversChildrenOnly) {
  const Filter f = *parse_filter("warn,larkspire=info,larkspire::upload=debug");
  EXPECT_EQ(level_for(f, "larkspire"), Level::Info);
  EXPECT_EQ(level_for(f, "larkspire::daemon"), Level::Info);
  EXPECT_EQ(level_for(f, "larkspire::upload"), Level::Debug);
  EXPECT_EQ(level_for(f, "larkspire::upload::x"), Level::Debug);
  // The shared letters are not enough: without "::" after "larkspire" the bare "warn" applies.
  EXPECT_EQ(level_for(f, "larkspirex"), Level::Warn);
  // With no bare level in the list, an unmatched target falls back to Error.
  EXPECT_EQ(level_for(*parse_filter("larkspire=debug"), "other"), Level::Error);
}

TEST(LogSink, OneSinkForLoggersMadeBeforeAndAfterTheInstallWrittenAtOnce) {
  auto& before = logger("larkspire::before");
  before.warn("not recorded: nothing is installed yet");
  const auto path = lk::testing::sandbox().root / "out.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  install_log_sink(fd_sink(fd), *parse_filter("info,larkspire::after=warn"));
  before.info("first {}", 1);
  before.debug("filtered out");
  auto& after = logger("larkspire::after");
  after.info("filtered out too");
  after.warn("second");
  // No flush: each line is in the file as soon as it was logged.
  const std::string text = lk::testing::read_file(path);
  EXPECT_EQ(text.find("not recorded"), std::string::npos);
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  EXPECT_NE(text.find(" info larkspire::before: first 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" warning larkspire::after: second\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // UTC timestamp first: "YYYY-MM-DDTHH:MM:SS.ffffffZ ".
  ASSERT_GE(text.size(), 28u);
  // Counting from zero, the date fills 0 to 9 and the time 11 to 18; the dot is 19 and six digits
  // end at 25, so 'Z' is 26.
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[26], 'Z');
}

TEST(LogSink, LoggerRegisteredElsewhereIsKept) {
  auto own = std::make_shared<spdlog::logger>("larkspire::own");
  spdlog::register_logger(own);
  EXPECT_EQ(&logger("larkspire::own"), own.get());
  spdlog::drop("larkspire::own");
}

}  // namespace
}  // namespace lk::log
