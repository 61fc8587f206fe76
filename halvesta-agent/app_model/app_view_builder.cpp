/*
 * Turns one ShellSnapshot into a View. derive works out the shared conditions once (model loaded,
 * live pairing code, paused, extension connected, Outlook add-in present, milestone card), and the
 * builders for state, attributes, fields, lists, bars and props read those conditions together
 * with the snapshot. Two lists come from row producers, SiteRows and ClientRows, which keep their
 * position between next calls and are drained into vectors. Nothing here changes the snapshot.
 */
#include "app_model/app_view_builder.h"

#include <algorithm>
#include <utility>

#include "api/state/pairing.h"
#include "app_model/app_time.h"

namespace halvesta_agent::app_model {

namespace {

using api::state::group_thousands;

// Conditions the rules below share, computed once per view.
struct Derived {
  // The snapshot's clock as signed seconds, so it compares directly with the pairing expiry and
  // the stored timestamps.
  int64_t now = 0;
  bool model_loaded = false;
  bool pairing_active = false;
  bool paused = false;
  bool extension_connected = false;
  bool outlook_present = false;
  // Replaced in derive by the local year of now; short_date takes it to judge whether a date lies
  // in the current year.
  int32_t current_year = 1970;
  // Set only when a milestone is due, no pairing code is shown and a model is loaded.
  bool milestone_card = false;
  std::optional<std::string> pause_text;
};

Derived derive(const ShellSnapshot& s) {
  Derived d;
  d.now = static_cast<int64_t>(s.now);
  d.model_loaded = s.model.has_value();
  // The code is live only while its expiry lies strictly after now; a code that expires at this
  // very second counts as gone.
  d.pairing_active = s.pairing && s.pairing->expiry > d.now;
  d.paused = s.paused_until.has_value();
  // Both are needed: a recorded check without a registered native host counts as not connected.
  d.extension_connected = s.extension_last_check && s.native_host_registered;
  d.outlook_present = std::any_of(s.clients.begin(), s.clients.end(),
                                  [](const store::ClientInfo& c) { return c.client == OUTLOOK_CLIENT; });
  d.current_year = local_time(d.now).year;
  // The milestone card gives way to a pairing code on screen and stays hidden while no model is
  // loaded.
  d.milestone_card = s.milestones.due && !d.pairing_active && d.model_loaded;
  if (s.paused_until) d.pause_text = hour_minute_text(static_cast<int64_t>(*s.paused_until));
  return d;
}

// Returns the first record whose provider matches byte for byte; any later record for the same
// provider is ignored.
const store::ProviderStat* first_stat(const std::vector<store::ProviderStat>& providers, std::string_view id) {
  for (const auto& p : providers) {
    if (p.provider == id) return &p;
  }
  return nullptr;
}

// The order of the tests sets the priority. With no model the state is "model-unavailable" even
// while pairing or paused, and a live code outranks a pause.
std::string view_state(const ShellSnapshot& s, const Derived& d) {
  if (!d.model_loaded) return "model-unavailable";
  if (d.pairing_active) return "pairing";
  if (d.paused) return "paused";
  if (d.extension_connected) return d.outlook_present ? "protecting" : "one-missing";
  if (d.outlook_present) return "one-missing";
  // "first-run" needs both an empty all-time total and unfinished onboarding; otherwise a page
  // with no clients is "no-client".
  if (s.totals.all == 0 && !s.onboarding_done) return "first-run";
  return "no-client";
}

std::string extension_status(const ShellSnapshot& s, const Derived& d) {
  if (d.extension_connected) {
    std::vector<std::string_view> names;
    for (const auto& site : MAIL_SITES) {
      if (first_stat(s.providers, site.id)) names.push_back(site.name);
    }
    if (names.empty()) return "Added";
    std::string text = "Added, covering ";
    for (size_t i = 0; i < names.size(); ++i) {
      // Joins the names as a list: for three names, i=1 adds ", " and i=2 adds " and ", which
      // gives "Gmail, Outlook and Yahoo Mail"; two names give "Gmail and Outlook".
      if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
      text += names[i];
    }
    return text;
  }
  // A recorded check without a registered host is answered with reinstall advice rather than "Not
  // added yet".
  if (s.extension_last_check && !s.native_host_registered) {
    return "Not connected. Install Halvesta again to register its browser connector.";
  }
  return "Not added yet";
}

std::string_view milestone_kind(const api::state::Milestone& m) {
  switch (m.kind) {
    case api::state::Milestone::Kind::Count: return "count";
    case api::state::Milestone::Kind::FirstFlagged: return "orvik";
    case api::state::Milestone::Kind::Days: return "days";
  }
  // Reached only when m.kind holds a value outside the three listed enumerators.
  return "none";
}

std::string_view update_word(UpdateShown::State state) {
  switch (state) {
    case UpdateShown::State::None: return "none";
    case UpdateShown::State::Current: return "current";
    case UpdateShown::State::Available: return "available";
  }
  return "none";
}

std::map<std::string, std::string> view_fields(const ShellSnapshot& s, const Derived& d) {
  const auto& ms = s.milestones;
  std::map<std::string, std::string> f;
  // Built from the snapshot's derived conditions rather than from the live state; a mail client
  // counts as connected if either the extension or an Outlook add-in does.
  f["status"] = tray_status_text(d.model_loaded, d.pause_text, d.extension_connected || d.outlook_present);
  f["checked"] = group_thousands(s.today_checked);
  f["flagged"] = group_thousands(s.today_flagged);
  f["paused-until"] = d.pause_text.value_or("");
  f["extension-status"] = extension_status(s, d);
  f["extension-ago"] = s.extension_last_check ? ago_text(d.now, *s.extension_last_check) : "";
  f["outlook-status"] = d.outlook_present ? "Added" : "Not added yet";
  // The Outlook age is shown only while an add-in is paired, so a check recorded before the last
  // add-in was removed shows nothing.
  f["outlook-ago"] = s.outlook_last_check && d.outlook_present ? ago_text(d.now, *s.outlook_last_check) : "";
  // With no model loaded the name falls back to "orviknet" while the version and install date stay
  // empty.
  f["model-name"] = s.model ? s.model->name : "orviknet";
  f["model-version"] = s.model ? s.model->version : "";
  f["model-installed"] = s.model ? long_date(s.model->since) : "";
  f["console-host"] = s.console ? s.console->host : "";
  f["group"] = s.console ? s.console->group : "";
  f["code"] = d.pairing_active ? grouped_pairing_code(s.pairing->code) : "";
  // d.pairing_active guarantees expiry > now, so the difference is positive and the cast to
  // unsigned cannot wrap.
  f["expires"] = d.pairing_active ? countdown_text(static_cast<uint64_t>(s.pairing->expiry - d.now)) : "";
  f["app-version"] = s.agent_version;
  f["update-version"] = s.update.state == UpdateShown::State::Available ? s.update.version : "";
  f["checked-total"] = group_thousands(s.totals.all);
  f["flagged-total"] = group_thousands(s.totals.not_safe);
  f["safe-total"] = group_thousands(s.totals.safe);
  f["suspicious-total"] = group_thousands(s.totals.suspicious);
  f["dangerous-total"] = group_thousands(s.totals.dangerous);
  f["milestone-next"] = ms.next ? group_thousands(*ms.next) : "";
  // With no next milestone every count milestone has been reached, and the line shows the title of
  // the last one in COUNT_MILESTONES.
  f["milestone-progress"] =
      ms.next ? group_thousands(ms.total) + " of " + group_thousands(*ms.next) + " emails checked"
              : api::state::milestone_title({api::state::Milestone::Kind::Count, api::state::COUNT_MILESTONES.back()});
  f["milestone-reached"] = d.milestone_card ? api::state::milestone_text(*ms.due) : "";
  f["milestone-flagged"] = d.milestone_card ? group_thousands(ms.due_flagged) : "";
  f["scan-ms"] = s.typical_scan_ms ? std::to_string(*s.typical_scan_ms) : "";
  return f;
}

// The "sites" list keeps every known site that has a record, even one with zero e-mails, and shows
// when it was last seen; the "providers" list from SiteRows drops sites with zero e-mails.
std::vector<ViewRow> site_list(const ShellSnapshot& s, const Derived& d) {
  std::vector<ViewRow> rows;
  for (const auto& site : MAIL_SITES) {
    const auto* stat = first_stat(s.providers, site.id);
    if (!stat) continue;
    rows.push_back(ViewRow{std::string(site.id),
                           {{"name", std::string(site.name)}, {"ago", ago_text(d.now, stat->last_ts)}},
                           false});
  }
  return rows;
}

std::vector<ViewRow> milestone_list(const ShellSnapshot& s, const Derived& d) {
  std::vector<ViewRow> rows;
  for (const auto& reached : s.milestones.reached) {
    // Keeps at most the first three reached milestones, in the order the snapshot lists them.
    if (rows.size() == 3) break;
    rows.push_back(ViewRow{std::nullopt,
                           {{"milestone-last", api::state::milestone_title(reached.milestone) + " on " +
                                                   short_date(reached.at, d.current_year)}},
                           false});
  }
  return rows;
}

template <class Producer>
std::vector<ViewRow> drain(Producer producer) {
  std::vector<ViewRow> rows;
  while (auto row = producer.next()) rows.push_back(std::move(*row));
  return rows;
}

float ratio(uint64_t part, uint64_t whole) {
  // A zero whole gives 0 instead of dividing by zero. The division is done in double and then
  // narrowed to float.
  return whole == 0 ? 0.0f : static_cast<float>(static_cast<double>(part) / static_cast<double>(whole));
}

std::array<DayBar, DAY_BARS> day_bars(const ShellSnapshot& s, const Derived& d) {
  auto bounds = day_windows(d.now);
  // Only the first 14 counts set the maximum, and a day without a count becomes zeros. For emails
  // of 10, 40 and 20, most is 40: the first bar gets 0.25, and its flagged fraction is taken
  // against the same 40.
  size_t counted = std::min(DAY_BARS, s.day_counts.size());
  uint64_t most = 0;
  for (size_t i = 0; i < counted; ++i) most = std::max(most, s.day_counts[i].emails);
  std::array<DayBar, DAY_BARS> bars;
  for (size_t i = 0; i < DAY_BARS; ++i) {
    store::DayCount c = i < s.day_counts.size() ? s.day_counts[i] : store::DayCount{};
    LocalTime l = local_time(bounds[i]);
    bars[i].day = std::to_string(l.day);
    bars[i].label = std::to_string(l.day) + " " + std::string(month_name(l.month)) + ": " + group_thousands(c.emails) +
                    " checked, " + group_thousands(c.flagged) + " flagged";
    bars[i].checked = ratio(c.emails, most);
    bars[i].flagged = ratio(c.flagged, most);
  }
  return bars;
}

std::map<std::string, float> view_props(const ShellSnapshot& s) {
  const auto& ms = s.milestones;
  float progress = 1.0f;
  // With no next milestone the bar is full, and a next of 0 gives an empty bar. Otherwise, for
  // example, 750 of 1000 gives 0.75, capped at 1.
  if (ms.next) progress = *ms.next == 0 ? 0.0f : std::min(ratio(ms.total, *ms.next), 1.0f);
  return {
      {"--progress", progress},
      {"--mix-safe", ratio(s.totals.safe, s.totals.all)},
      {"--mix-suspicious", ratio(s.totals.suspicious, s.totals.all)},
      {"--mix-dangerous", ratio(s.totals.dangerous, s.totals.all)},
  };
}

std::map<std::string, std::string> view_attrs(const ShellSnapshot& s, const Derived& d) {
  return {
      {"data-extension", d.extension_connected ? "connected" : "missing"},
      {"data-outlook", d.outlook_present ? "connected" : "missing"},
      {"data-enrolled", s.console ? "yes" : "no"},
      {"data-update", std::string(update_word(s.update.state))},
      {"data-scans", s.totals.all == 0 ? "none" : "some"},
      {"data-toast", s.toast ? "model-installed" : "none"},
      {"data-milestone", d.milestone_card ? "shown" : "none"},
      {"data-milestone-kind", d.milestone_card ? std::string(milestone_kind(*s.milestones.due)) : "none"},
  };
}

}  // namespace

// site_ advances before the test, so each site is visited once, whether it is skipped or returned.
std::optional<ViewRow> SiteRows::next() {
  while (site_ < MAIL_SITES.size()) {
    const MailSite& site = MAIL_SITES[site_++];
    const auto* stat = first_stat(*providers_, site.id);
    // A site with no record, or with a record of zero e-mails, yields no row.
    if (!stat || stat->emails == 0) continue;
    return ViewRow{std::string(site.id),
                   {{"name", std::string(site.name)},
                    {"checked", group_thousands(stat->emails)},
                    {"flagged", group_thousands(stat->flagged)}},
                   false};
  }
  return std::nullopt;
}

std::optional<ViewRow> ClientRows::next() {
  const ShellSnapshot& s = *snapshot_;
  // Works this out again with the same rule as derive, because the producer receives only the
  // snapshot.
  bool extension_connected = s.extension_last_check && s.native_host_registered;
  int64_t now = static_cast<int64_t>(s.now);
  while (client_ < s.clients.size()) {
    const store::ClientInfo& c = s.clients[client_++];
    ViewRow row;
    int64_t since = c.created_unix;
    std::optional<int64_t> last_use = c.last_used_unix;
    if (c.client == EXTENSION_CLIENT) {
      // The extension's client is hidden while the extension is not connected. Its row gets no id
      // and stays not removable, so the page offers no action on it.
      if (!extension_connected) continue;
      row.fields["name"] = "Webmail extension";
      // The start date prefers the extension's first check. The last use is the later of the
      // stored last use and the last extension check: a stored 100 and a check at 150 give 150.
      since = s.extension_first_check.value_or(c.created_unix);
      if (s.extension_last_check) last_use = std::max(last_use.value_or(*s.extension_last_check), *s.extension_last_check);
    } else {
      // Kinds other than the Outlook add-in show their raw kind string as the name.
      row.fields["name"] = c.client == OUTLOOK_CLIENT ? "Outlook add-in" : c.client;
      row.id = c.client_id;
      // The shell refuses to delete the native host's client, so its row
      // offers no remove control, whatever kind it was stored under.
      row.removable = is_removable_client(c.client_id);
    }
    row.fields["state"] = short_date(since, local_time(now).year);
    // "not yet" when the client has never been used.
    row.fields["ago"] = last_use ? ago_text(now, *last_use) : "not yet";
    return row;
  }
  return std::nullopt;
}

SiteRows site_rows(const std::vector<store::ProviderStat>& providers) { return SiteRows(providers); }

ClientRows client_rows(const ShellSnapshot& snapshot) { return ClientRows(snapshot); }

bool is_removable_client(std::string_view client_id) { return client_id != api::state::NATIVE_HOST_CLIENT_ID; }

std::string grouped_pairing_code(std::string_view code) {
  // Any byte from 0x80 up makes the code non-ASCII, so a multi-byte UTF-8 code is never split in
  // the middle of a character.
  bool ascii = std::all_of(code.begin(), code.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (code.size() != 6 || !ascii) return std::string(code);
  // "123456" becomes "123 456".
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

// Fills each part of the View once. "sites" and "providers" both read s.providers but differ on
// sites with zero e-mails.
View build_view(const ShellSnapshot& s) {
  Derived d = derive(s);
  View v;
  v.page = std::string(page_name(s.page));
  v.state = view_state(s, d);
  v.attrs = view_attrs(s, d);
  v.fields = view_fields(s, d);
  v.lists["sites"] = site_list(s, d);
  v.lists["providers"] = drain(site_rows(s.providers));
  v.lists["clients"] = drain(client_rows(s));
  v.lists["milestones"] = milestone_list(s, d);
  v.bars = day_bars(s, d);
  v.props = view_props(s);
  v.switches["autostart"] = s.autostart;
  v.selects["theme"] = std::string(theme_name(s.theme));
  return v;
}

}  // namespace halvesta_agent::app_model
