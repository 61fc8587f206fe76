/*
 * Hands out one logger per target name, building a fresh one from the default logger's sinks,
 * level and flush level.
 */
#include "core/log.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace core {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex mu;
  // Held across both the lookup and the registration, so two threads never both create a logger
  // for the same name.
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(target)) return existing;
  auto base = spdlog::default_logger();
  if (!base) base = std::make_shared<spdlog::logger>(target);
  auto made = std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
  made->set_level(base->level());
  made->flush_on(base->flush_level());
  spdlog::register_logger(made);
  return made;
}

}  // namespace core
