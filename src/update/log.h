#pragma once
// The logger of this module's events (target "update"), sharing the default
// logger's sinks and level unless a logger of that name was registered first.
#include <spdlog/logger.h>

#include <memory>

namespace update {

std::shared_ptr<spdlog::logger> logger();

}  // namespace update
