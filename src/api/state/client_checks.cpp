/*
 * Keeps check times as decimal Unix seconds in the store's settings under "last_check.<client>",
 * "first_check.<client>" and "last_site.<site>", and the extension's site list as a JSON setting
 * under "sites.on". Writes of the time keys pass throttle_allows first, which remembers each write
 * time in state.check_times; forget_client_checks clears the in-memory entry and the settings
 * together. Readers parse through parse_decimal_i64, and outlook_integration_kind combines the
 * site list with the last outlook-web check. Write failures are only logged.
 */
#include "api/state/client_checks.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "api/state/state.h"
#include "core/json.h"
#include "store/records.h"
#include "store/settings.h"

namespace api::state {
namespace {

constexpr const char* SITES_ON = "sites.on";

// True when the key may be written now; a poisoned map never throttles.
bool throttle_allows(AppState& state, const std::string& key, uint64_t now) {
  auto map = state.check_times.lock();
  if (!map) return true;
  auto it = (*map)->find(key);
  // Example: a key written at 100 is refused at 129 (29 < 30) and accepted again at 130. If now is
  // before the stored time, the unsigned difference wraps to a large value and the write goes
  // through.
  if (it != (*map)->end() && now - it->second < CHECK_THROTTLE_SECS) return false;
  (**map)[key] = now;
  return true;
}

void warn(const std::string& what, const core::Error& error) {
  core::logger("api::state")->warn("{}: {}", what, error.message());
}

}  // namespace

void record_client_check(AppState& state, std::string_view client) {
  const uint64_t now = state.now_unix();
  // A throttled call skips both writes, so the first-check record is only set on a call that
  // passes the throttle.
  if (!throttle_allows(state, std::string(client), now)) return;
  const std::string name(client);
  if (auto w = store::set_setting(*state.store, "last_check." + name, std::to_string(now)); !w) {
    warn("could not record the last check of " + name, w.error());
  }
  const std::string first_key = "first_check." + name;
  auto first = store::get_setting(*state.store, first_key);
  // Set only when the read succeeds and finds no value, so an existing first check is never
  // overwritten and a failed read writes nothing.
  if (first && !*first) {
    if (auto w = store::set_setting(*state.store, first_key, std::to_string(now)); !w) {
      warn("could not record the first check of " + name, w.error());
    }
  }
}

void record_last_site(AppState& state, std::string_view site) {
  if (site != "gmail" && site != "outlook-web") return;
  const std::string key = "last_site." + std::string(site);
  const uint64_t now = state.now_unix();
  if (!throttle_allows(state, key, now)) return;
  if (auto w = store::set_setting(*state.store, key, std::to_string(now)); !w) {
    warn("could not record the last check on " + std::string(site), w.error());
  }
}

std::optional<int64_t> setting_secs(AppState& state, std::string_view key) {
  auto value = store::get_setting(*state.store, key);
  // A failed read, a missing setting or text that is not a signed decimal all give nullopt.
  if (!value || !*value) return std::nullopt;
  return parse_decimal_i64(**value);
}

std::optional<int64_t> last_check_time(AppState& state, std::string_view client) {
  return setting_secs(state, "last_check." + std::string(client));
}

std::optional<int64_t> first_check_time(AppState& state, std::string_view client) {
  return setting_secs(state, "first_check." + std::string(client));
}

std::optional<int64_t> last_site_time(AppState& state, std::string_view site) {
  if (auto own = setting_secs(state, "last_site." + std::string(site))) return own;
  if (site != "gmail") return std::nullopt;
  // The native host's time stands in for gmail only while neither site has a readable record of
  // its own.
  if (setting_secs(state, "last_site.gmail") || setting_secs(state, "last_site.outlook-web")) return std::nullopt;
  return last_check_time(state, NATIVE_HOST_CLIENT);
}

std::optional<SitesOn> sites_on(AppState& state) {
  auto text = store::get_setting(*state.store, SITES_ON);
  if (!text || !*text) return std::nullopt;
  auto value = core::json::parse(**text);
  if (!value || !value->is_object()) return std::nullopt;
  SitesOn out;
  const auto at = value->find("at");
  // A document without an integer "at" is rejected whole; "on" is optional and its non-string
  // entries are skipped.
  if (at == value->end()) return std::nullopt;
  // The reader keeps non-negative integers unsigned: those above the signed
  // range do not fit.
  if (at->is_number_unsigned()) {
    if (at->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    out.at = static_cast<int64_t>(at->get<uint64_t>());
  } else if (at->is_number_integer()) {
    out.at = at->get<int64_t>();
  } else {
    return std::nullopt;
  }
  const auto on = value->find("on");
  if (on != value->end() && on->is_array()) {
    for (const auto& site : *on) {
      if (site.is_string()) out.on.push_back(site.get<std::string>());
    }
  }
  return out;
}

core::Result<void> write_sites_on(AppState& state, const std::vector<std::string>& sites) {
  const core::json::Value doc = {{"at", static_cast<int64_t>(state.now_unix())}, {"on", sites}};
  return store::set_setting(*state.store, SITES_ON, core::json::write(doc));
}

std::string outlook_integration_kind(AppState& state) {
  const auto sites = sites_on(state);
  if (!sites || std::find(sites->on.begin(), sites->on.end(), "outlook") == sites->on.end()) return "addin";
  const uint64_t now = state.now_unix();
  // Example: a list written at 1000 that names "outlook" counts as the extension up to 4600; after
  // that, only an outlook-web check within the last 3600 s keeps it.
  if (now - static_cast<uint64_t>(sites->at) <= SITES_FRESH_SECS) return "extension";
  const auto last = last_site_time(state, "outlook-web");
  if (!last || now - static_cast<uint64_t>(*last) > SITES_FRESH_SECS) return "addin";
  return "extension";
}

void forget_client_checks(AppState& state, std::string_view client) {
  const std::string name(client);
  // A poisoned map is skipped, but the settings are still deleted.
  if (auto map = state.check_times.lock()) (*map)->erase(name);
  for (const std::string& key : {"last_check." + name, "first_check." + name}) {
    if (auto gone = store::delete_setting(*state.store, key); !gone) warn("could not forget " + key, gone.error());
  }
}

uint32_t count_clients_of_kind(AppState& state, std::string_view client) {
  auto n = store::count_clients_of_kind(*state.store, client);
  // A store error counts as zero clients.
  return n ? *n : 0;
}

}  // namespace api::state
