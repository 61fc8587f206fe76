#pragma once
// The agent's logging: errors (or what HALVESTA_LOG asks for) on standard error,
// and "info" and above in <data folder>/logs/halvesta-agent.log.
#include "core/log.h"

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvesta_agent::logging {

// A log file larger than this is emptied at start; one of exactly this size is appended to.
inline constexpr uint64_t MAX_LOG_BYTES = 10'485'760;
inline constexpr std::string_view FILTER_VARIABLE = "HALVESTA_LOG";

// "level" or "target=level" entries separated by commas; a target also covers
// the targets below it ("api" covers "api::ports"), the longest one wins.
struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  bool allows(std::string_view target, spdlog::level::level_enum level) const;
  spdlog::level::level_enum lowest() const;
};

struct ParsedFilter {
  Filter filter;
  std::vector<std::string> invalid;  // entries that did not parse
  size_t valid = 0;                  // entries that did
};
ParsedFilter parse_filter(std::string_view text);

// The console's and the file's filters for a value of the filter variable
// (none: unset or not valid Unicode); the warnings for entries skipped.
struct Filters {
  Filter console;
  Filter file;
  std::vector<std::string> warnings;
};
Filters filters_for(const std::optional<std::string>& variable);

// Opens <logs_dir>/halvesta-agent.log for appending, emptied first when larger
// than MAX_LOG_BYTES; creates `logs_dir`. None when that fails.
std::optional<std::filesystem::path> prepare_log_file(const std::filesystem::path& logs_dir);

// Installs the process-wide logger. `logs_dir` none: the console alone.
void setup(const std::optional<std::filesystem::path>& logs_dir);

// The logger of one target, sharing the process-wide sinks.
using core::logger;

}  // namespace halvesta_agent::logging
