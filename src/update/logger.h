#pragma once
#include "core/log.h"

namespace update {

// The logger of this module's events (target "update").
inline std::shared_ptr<spdlog::logger> logger() { return core::logger("update"); }

}  // namespace update
