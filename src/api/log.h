#pragma once
// Loggers named after their target ("api::ports"), sharing the default logger's
// sinks and level unless one of that name was registered first (as tests do).
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace api {

std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace api
