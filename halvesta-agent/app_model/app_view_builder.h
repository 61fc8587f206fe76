#pragma once
// The view builder: one `ShellSnapshot` (read from the agent state and the
// store by the shell) in, one `View` out. It reads nothing but the snapshot and
// the system's time-zone rules, so equal snapshots in one time zone give equal
// views. It has no failure path: a missing value gives an empty text, no row or
// a zero fraction.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/state/milestones.h"
#include "api/state/status.h"
#include "app_model/app_commands.h"
#include "app_model/app_view.h"
#include "store/records.h"
#include "store/statistics.h"

namespace halvesta_agent::app_model {

struct MailSite {
  std::string_view id;    // compared byte for byte with a provider record's provider
  std::string_view name;  // display name
};
inline constexpr std::array<MailSite, 6> MAIL_SITES = {{
    {"gmail", "Gmail"},
    {"outlook-web", "Outlook"},
    {"yahoo", "Yahoo Mail"},
    {"proton", "Proton Mail"},
    {"icloud", "iCloud Mail"},
    {"outlook-desktop", "Outlook desktop"},
}};

inline constexpr std::string_view OUTLOOK_CLIENT = "outlook-addin";
inline constexpr std::string_view EXTENSION_CLIENT = "native-host";

struct PairingShown {
  std::string code;
  int64_t expiry = 0;  // Unix seconds
  bool operator==(const PairingShown&) const = default;
};

struct UpdateShown {
  enum class State { None, Current, Available };
  State state = State::None;  // None: no release check has answered
  std::string version;        // the newer version, when available
  bool operator==(const UpdateShown&) const = default;
};

struct ConsoleShown {
  std::string host;
  std::string group;
  bool operator==(const ConsoleShown&) const = default;
};

struct ShellSnapshot {
  uint64_t now = 0;
  std::optional<uint64_t> paused_until;  // present exactly while paused
  std::optional<PairingShown> pairing;
  std::optional<api::state::ModelInfo> model;  // present exactly while a model is loaded
  std::optional<int64_t> extension_last_check;
  std::optional<int64_t> extension_first_check;
  bool native_host_registered = false;
  std::optional<int64_t> outlook_last_check;
  bool onboarding_done = false;
  uint64_t today_checked = 0;
  uint64_t today_flagged = 0;
  std::vector<store::DayCount> day_counts;  // one per day window, oldest first
  store::LabelTotals totals;
  std::vector<store::ProviderStat> providers;
  std::vector<store::ClientInfo> clients;  // store order
  api::state::DueMilestones milestones;
  std::optional<uint32_t> typical_scan_ms;
  std::optional<std::string> toast;  // while the new-model notice is on screen
  std::string agent_version;
  UpdateShown update;
  std::optional<ConsoleShown> console;
  bool autostart = false;
  Theme theme = Theme::System;
  Page page = Page::Overview;
};

// Row producers: each walks its input once, in order, and yields the next row
// or none at the end.
class SiteRows {
 public:
  explicit SiteRows(const std::vector<store::ProviderStat>& providers) : providers_(&providers) {}
  std::optional<ViewRow> next();

 private:
  const std::vector<store::ProviderStat>* providers_;
  size_t site_ = 0;
};

class ClientRows {
 public:
  explicit ClientRows(const ShellSnapshot& snapshot) : snapshot_(&snapshot) {}
  std::optional<ViewRow> next();

 private:
  const ShellSnapshot* snapshot_;
  size_t client_ = 0;
};

// The list "providers": known mail sites with e-mails, in MAIL_SITES order.
SiteRows site_rows(const std::vector<store::ProviderStat>& providers);
// The list "clients": the paired clients in snapshot order; the web extension's
// own client only while the extension is connected.
ClientRows client_rows(const ShellSnapshot& snapshot);

View build_view(const ShellSnapshot& snapshot);

// The native host's own client ("native-messaging-host") is never removed from
// the app: without it the browser extension loses the agent.
bool is_removable_client(std::string_view client_id);

// "123 456" for a code of six ASCII bytes; any other code as it is.
std::string grouped_pairing_code(std::string_view code);

}  // namespace halvesta_agent::app_model
