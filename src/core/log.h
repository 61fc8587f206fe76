#pragma once
// Loggers named after their target ("api::routes", "update"), sharing the
// default logger's sinks, level and flush level, unless a logger of that name
// was registered first (as tests do to collect a target's lines). Before the
// program sets up logging, a target logs nowhere.
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace core {

std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace core
