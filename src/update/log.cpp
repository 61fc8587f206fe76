#include "update/log.h"

#include <spdlog/spdlog.h>

namespace update {

std::shared_ptr<spdlog::logger> logger() {
  if (auto existing = spdlog::get("update")) return existing;
  auto base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>("update", base->sinks().begin(), base->sinks().end());
  made->set_level(base->level());
  // Another thread may have registered one meanwhile; either serves.
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get("update")) return existing;
  }
  return made;
}

}  // namespace update
