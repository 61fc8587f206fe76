/*
 * Builds the process-wide spdlog logger from a stderr sink and, when the logs folder can be
 * prepared, a file sink, each wrapped in a FilterSink with its own Filter. filters_for turns
 * HALVESTA_LOG into the two filters, defaulting to err for the console and info for the file. The
 * root logger's level is the lowest level either filter passes, so lines below it are dropped
 * before any sink and each FilterSink then narrows by target.
 */
#include "main/logging.h"

#include <sys/stat.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/text.h"
#include "main/file_steps.h"

namespace halvesta_agent::logging {
namespace {

namespace fs = std::filesystem;

constexpr const char* PATTERN = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  // "warning" is an alias of "warn"; matching is exact, so "WARN" is no level.
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> LEVELS[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  };
  for (const auto& [text, level] : LEVELS)
    if (name == text) return level;
  return std::nullopt;
}

// Letters, digits, '_', ':' and '-' only: "api::ports" is a target, "a.b" or "a b" is not.
bool is_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

bool covers(std::string_view target, std::string_view name) {
  // "api" covers "api" and "api::ports" but not "apix": the remainder must begin with "::".
  if (!name.starts_with(target)) return false;
  return name.size() == target.size() || name.substr(target.size()).starts_with("::");
}

// Passes a line on to `inner` when the filter lets its target and level through.
class FilterSink final : public spdlog::sinks::sink {
 public:
  FilterSink(spdlog::sink_ptr inner, Filter filter) : inner_(std::move(inner)), filter_(std::move(filter)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (filter_.allows(std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level)) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

 private:
  spdlog::sink_ptr inner_;
  Filter filter_;
};

std::unique_ptr<spdlog::formatter> utc_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(PATTERN, spdlog::pattern_time_type::utc);
}

}  // namespace

bool Filter::allows(std::string_view target, spdlog::level::level_enum level) const {
  // Among covering targets the longest decides, and with equal lengths the later entry wins
  // because of >=. For "api=debug,api::ports=warn", "api::ports" gets warn and "api::x" gets
  // debug; a limit of off passes nothing.
  spdlog::level::level_enum limit = fallback;
  size_t best = 0;
  for (const auto& [t, l] : targets) {
    if (covers(t, target) && t.size() >= best) {
      best = t.size();
      limit = l;
    }
  }
  return limit != spdlog::level::off && level >= limit;
}

// The minimum over the fallback and every target level; setup sets the root level from it.
spdlog::level::level_enum Filter::lowest() const {
  auto low = fallback;
  for (const auto& [t, l] : targets) low = std::min(low, l);
  return low;
}

ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter out;
  size_t start = 0;
  // Using <= visits the entry after the last comma even when it is empty; find's npos is clamped
  // to the end. Empty text gives one empty entry, skipped, so nothing is valid.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string_view entry = text.substr(start, comma - start);
    start = comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(entry)) {
        out.filter.fallback = *level;
        ++out.valid;
      } else if (is_target(entry)) {
        // A bare target: everything of that target.
        out.filter.targets.emplace_back(std::string(entry), spdlog::level::trace);
        ++out.valid;
      } else {
        out.invalid.emplace_back(entry);
      }
      continue;
    }
    const auto target = entry.substr(0, eq);
    // For "bogus=" the level name is empty, level_named rejects it, and the whole entry is
    // invalid.
    const auto level = level_named(entry.substr(eq + 1));
    if (!level || !is_target(target)) {
      out.invalid.emplace_back(entry);
      continue;
    }
    out.filter.targets.emplace_back(std::string(target), *level);
    ++out.valid;
  }
  return out;
}

Filters filters_for(const std::optional<std::string>& variable) {
  Filters out;
  out.console.fallback = spdlog::level::err;
  out.file.fallback = spdlog::level::info;
  if (!variable) return out;
  const ParsedFilter parsed = parse_filter(*variable);
  for (const auto& bad : parsed.invalid)
    out.warnings.push_back("warning: " + std::string(FILTER_VARIABLE) + ": ignoring the entry '" + bad + "'");
  // With at least one good entry the console keeps the good ones beside bad ones; "bogus=" has
  // none, so the console keeps err and the file keeps info, with one warning.
  if (parsed.valid > 0) out.console = parsed.filter;
  // The file follows the variable only when all of it parses; an empty value
  // then lets nothing through.
  if (parsed.invalid.empty()) out.file = parsed.filter;
  return out;
}

std::optional<fs::path> prepare_log_file(const fs::path& logs_dir) {
  if (!make_dirs(logs_dir, 0700)) return std::nullopt;
  const fs::path file = logs_dir / "halvesta-agent.log";
  struct stat st {};
  const bool too_big = ::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > MAX_LOG_BYTES;
  // Opened only to create or truncate the file and prove it writable; the file sink reopens it
  // without truncating.
  std::FILE* f = std::fopen(file.c_str(), too_big ? "we" : "ae");
  if (!f) return std::nullopt;
  std::fclose(f);
  return file;
}

void setup(const std::optional<fs::path>& logs_dir) {
  const char* raw = std::getenv(FILTER_VARIABLE.data());
  std::optional<std::string> variable;
  if (raw && core::text::is_valid_utf8(raw)) variable = std::string(raw);
  Filters filters = filters_for(variable);
  for (const auto& w : filters.warnings) std::cerr << w << "\n";

  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set and non-empty turns colour off; otherwise colour is on even when stderr is not a
  // terminal.
  const auto mode = no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::always;
  auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  console->set_formatter(utc_formatter());
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<FilterSink>(console, filters.console)};
  auto lowest = filters.console.lowest();

  if (logs_dir) {
    if (auto file = prepare_log_file(*logs_dir)) {
      // basic_file_sink throws spdlog_ex when it cannot open the file; the console sink then
      // stands alone.
      try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file->string(), false);
        sink->set_formatter(utc_formatter());
        sinks.push_back(std::make_shared<FilterSink>(sink, filters.file));
        lowest = std::min(lowest, filters.file.lowest());
      } catch (const spdlog::spdlog_ex&) {
        // No file layer: the console alone.
      }
    }
  }
  auto root = std::make_shared<spdlog::logger>("halvesta_agent", sinks.begin(), sinks.end());
  root->set_level(lowest);
  // Flushing at trace flushes every line as soon as it is logged.
  root->flush_on(spdlog::level::trace);
  // Clears loggers an earlier call registered before the new root becomes the default.
  spdlog::drop_all();
  spdlog::set_default_logger(root);
}

}  // namespace halvesta_agent::logging
