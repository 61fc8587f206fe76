#pragma once
// When each kind of mail client last had a message checked, on which web-mail
// site the browser extension was last used, and the sites it reports itself on.
// All of it lives in the store's settings; writes of the time records pass a
// throttle in memory of one write per key in any 30 s.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace api::state {

inline constexpr uint64_t CHECK_THROTTLE_SECS = 30;
inline constexpr uint64_t SITES_FRESH_SECS = 3600;

struct AppState;

struct SitesOn {
  std::vector<std::string> on;
  int64_t at = 0;
  bool operator==(const SitesOn&) const = default;
};

void record_client_check(AppState& state, std::string_view client);
// Only "gmail" and "outlook-web" are recorded.
void record_last_site(AppState& state, std::string_view site);

std::optional<int64_t> setting_secs(AppState& state, std::string_view key);
std::optional<int64_t> last_check_time(AppState& state, std::string_view client);
std::optional<int64_t> first_check_time(AppState& state, std::string_view client);
// The site's own record; for "gmail", while neither site has one, the native
// host's last check (older agents kept no per-site record).
std::optional<int64_t> last_site_time(AppState& state, std::string_view site);

std::optional<SitesOn> sites_on(AppState& state);
core::Result<void> write_sites_on(AppState& state, const std::vector<std::string>& sites);
// "extension" when the extension covers Outlook on the web now, else "addin".
std::string outlook_integration_kind(AppState& state);

void forget_client_checks(AppState& state, std::string_view client);
uint32_t count_clients_of_kind(AppState& state, std::string_view client);

}  // namespace api::state
