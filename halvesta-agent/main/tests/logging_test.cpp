/*
 * Tests the log file's size limit through prepare_log_file and setup, and the filters built from
 * HALVESTA_LOG, checking for each value the lowest level the console and file pass and the number
 * of warnings.
 */
#include "main/logging.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "main/file_steps.h"

#include <spdlog/spdlog.h>

namespace halvesta_agent::logging {
namespace {

namespace fs = std::filesystem;

TEST(LogFile, EmptiedOnlyAboveTheLimit) {
  auto scratch = ScratchDir::create("agent-log-").value();
  const fs::path logs = scratch.path() / "a" / "logs";
  const fs::path file = logs / "halvesta-agent.log";
  for (uint64_t size : {MAX_LOG_BYTES, MAX_LOG_BYTES + 1}) {
    fs::create_directories(logs);
    // The comma expression creates an empty file through a temporary ofstream, then yields the
    // path for resize_file to grow to `size`.
    fs::resize_file((std::ofstream(file), file), size);
    ASSERT_EQ(prepare_log_file(logs), file);
    // setup opens the prepared file through the file sink; trace flushing lets read_file see the
    // line at once.
    setup(logs);
    spdlog::default_logger()->info("after start");
    const auto text = core::read_file(file).value();
    if (size == MAX_LOG_BYTES) {
      EXPECT_GT(text.size(), MAX_LOG_BYTES) << "appended to";
      EXPECT_NE(text.find("after start", MAX_LOG_BYTES), std::string::npos);
    } else {
      EXPECT_LT(text.size(), 200u) << "emptied";
      EXPECT_NE(text.find("info halvesta_agent: after start"), std::string::npos) << text;
    }
    // Dropping the loggers and removing the file lets the next size start fresh.
    spdlog::drop_all();
    fs::remove(file);
  }
  // A folder that cannot be made leaves the file out.
  std::ofstream(scratch.path() / "plain") << "x";
  // "plain" is a file, so make_dirs fails on it and no log file is offered.
  EXPECT_EQ(prepare_log_file(scratch.path() / "plain" / "logs"), std::nullopt);
}

TEST(LogFilter, ConsoleAndFileFilters) {
  using spdlog::level::level_enum;
  struct Case {
    std::optional<std::string> variable;
    // For target "halvesta_agent" and "api::ports": lowest level each sink passes.
    level_enum console_agent, console_api, file_agent;
    size_t warnings;
  };
  const auto off = spdlog::level::off;
  // For "", no entry parses, so the console keeps err, but with no invalid entry the file takes
  // the parsed filter, whose off fallback passes nothing. In "api::ports=info,api=off" the longer
  // target wins, so api::ports passes info while halvesta_agent, under the off fallback, gets
  // nothing.
  const Case cases[] = {
      {std::nullopt, spdlog::level::err, spdlog::level::err, spdlog::level::info, 0},
      // Empty: errors on the console, nothing in the file.
      {"", spdlog::level::err, spdlog::level::err, off, 0},
      {"debug", spdlog::level::debug, spdlog::level::debug, spdlog::level::debug, 0},
      {"warn,api=trace", spdlog::level::warn, spdlog::level::trace, spdlog::level::warn, 0},
      // One bad entry: the console keeps the good ones, the file falls back to info.
      {"api=debug,nonsense=lvl", off, spdlog::level::debug, spdlog::level::info, 1},
      {"bogus=", spdlog::level::err, spdlog::level::err, spdlog::level::info, 1},
      {"api::ports=info,api=off", off, spdlog::level::info, off, 0},
  };
  // Returns the lowest of trace to critical the filter passes for a target, or off when none does.
  const auto lowest_passing = [](const Filter& f, std::string_view target) {
    for (auto l : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
                   spdlog::level::err, spdlog::level::critical})
      if (f.allows(target, l)) return l;
    return spdlog::level::off;
  };
  for (const auto& c : cases) {
    const Filters f = filters_for(c.variable);
    const std::string label = c.variable.value_or("<unset>");
    EXPECT_EQ(lowest_passing(f.console, "halvesta_agent"), c.console_agent) << label;
    EXPECT_EQ(lowest_passing(f.console, "api::ports"), c.console_api) << label;
    EXPECT_EQ(lowest_passing(f.file, "halvesta_agent"), c.file_agent) << label;
    EXPECT_EQ(f.warnings.size(), c.warnings) << label;
  }
  // A target covers the targets below it, not others that share its start.
  const Filter f = parse_filter("api=debug").filter;
  EXPECT_TRUE(f.allows("api::console", spdlog::level::debug));
  // "apix" is not covered by "api" and the fallback is off, so even critical is refused.
  EXPECT_FALSE(f.allows("apix", spdlog::level::critical));
}

}  // namespace
}  // namespace halvesta_agent::logging
