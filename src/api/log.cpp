/*
 * Returns the spdlog logger named by target, creating it on first use. A new logger shares the
 * default logger's sinks and copies its level at that moment. The mutex makes look-up and
 * registration one step, because spdlog throws when a name is registered twice.
 */
#include "api/log.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace api {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(target)) return existing;
  auto base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
  made->set_level(base->level());
  spdlog::register_logger(made);
  return made;
}

}  // namespace api
