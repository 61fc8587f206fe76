// The view builder: the state and its attrs, every field and list, the day
// bars across a daylight-saving change, and the whole View as JSON.
#include <gtest/gtest.h>

#include "app_model/app_view_builder.h"
#include "tz_scope.h"

namespace halvesta_agent::app_model {
namespace {

using api::state::Milestone;
using testing::TzScope;

constexpr int64_t MAR_28 = 1'774'652'400;  // local midnights in Berlin
constexpr int64_t MAR_30 = 1'774'821'600;
// Day windows end at NOW's local day, so bar 13 is 30 March and bar 0 is 17 March.
constexpr int64_t NOW = MAR_30 + 10 * 3600;  // Monday 30 March 2026, 10:00 CEST

// Everything connected and filled in.
ShellSnapshot rich() {
  ShellSnapshot s;
  s.now = NOW;
  s.model = api::state::ModelInfo{"orviknet-small", "2.3.0", MAR_28 + 9 * 3600};
  s.extension_last_check = NOW - 125;
  s.extension_first_check = MAR_28 - 20 * 86'400;
  s.native_host_registered = true;
  s.outlook_last_check = NOW - 7'200;
  s.onboarding_done = true;
  s.today_checked = 1'234;
  s.today_flagged = 2;
  // Day i has i * 100 checked and i flagged, so day 13 at 1'300 is the busiest.
  for (uint64_t i = 0; i < 14; ++i) s.day_counts.push_back({i * 100, i});
  // The totals are, in order, all, flagged, safe, suspicious and dangerous, as the JSON below
  // shows: 5,000, 150, 4,850, 100 and 50.
  s.totals = {5'000, 150, 4'850, 100, 50};
  // aol is never shown, and gmail appears twice, where only the first record counts. outlook-web
  // has no e-mails, so it is listed among sites but not among providers.
  s.providers = {{"aol", 5, 1, NOW - 10},
                 {"gmail", 3'000, 100, NOW - 30},
                 {"outlook-web", 0, 0, NOW - 90'000},
                 {"yahoo", 10, 0, NOW - 4'000},
                 {"gmail", 1, 1, NOW}};
  // The native host's client row takes its dates from the extension checks rather than from this
  // row.
  s.clients = {{"native-messaging-host", "native-host", MAR_28 - 30 * 86'400, NOW - 300},
               {"c-outlook", "outlook-addin", 1'762'331'400, std::nullopt},
               {"c-other", "thunderbird", MAR_28, NOW - 3 * 86'400}};
  s.milestones.next = 10'000;
  s.milestones.due = Milestone{Milestone::Kind::Count, 5'000};
  // Four reached milestones are given. The whole view below lists three of them, in this order.
  s.milestones.reached = {{{Milestone::Kind::Count, 5'000}, NOW - 3'600},
                          {{Milestone::Kind::FirstFlagged, 0}, 1'767'178'800},
                          {{Milestone::Kind::Count, 1'000}, 1'771'052'400},
                          {{Milestone::Kind::Count, 500}, 1'768'892'400}};
  s.milestones.total = 5'000;
  s.milestones.due_flagged = 150;
  s.typical_scan_ms = 87;
  s.toast = "2.3.0";
  s.agent_version = "1.1.2";
  s.update = {UpdateShown::State::Available, "1.2.0"};
  // The console host and the group name fill the console-host and group fields.
  s.console = ConsoleShown{"console.example.com", "Finance"};
  s.autostart = true;
  s.theme = Theme::Dark;
  s.page = Page::Mail;
  return s;
}

// A fresh agent: a model, nothing else.
ShellSnapshot bare() {
  ShellSnapshot s;
  s.now = NOW;
  s.model = api::state::ModelInfo{"orviknet", "1.0.0", MAR_28};
  s.agent_version = "1.1.2";
  return s;
}

class ViewBuilder : public ::testing::Test {
 protected:
  TzScope berlin_{"Europe/Berlin"};
};

// Each case edits the rich snapshot. The state follows a fixed precedence, while the status line
// keeps its own order.
TEST_F(ViewBuilder, StateByPrecedence) {
  struct Case {
    const char* name;
    std::function<void(ShellSnapshot&)> change;
    const char* state;
    const char* status;
  };
  const Case cases[] = {
      {"everything", [](ShellSnapshot&) {}, "protecting", "Protecting your mail"},
      {"no model, paused", [](ShellSnapshot& s) { s.model.reset(); s.paused_until = NOW + 600; },
       "model-unavailable", "Model unavailable"},
      {"pairing while paused", [](ShellSnapshot& s) { s.pairing = PairingShown{"123456", NOW + 119}; s.paused_until = MAR_30 + 11 * 3600 + 5 * 60; },
       "pairing", "Paused until 11:05"},
      {"pairing expired", [](ShellSnapshot& s) { s.pairing = PairingShown{"123456", NOW}; s.paused_until = NOW + 60; },
       "paused", "Paused until 10:01"},
      {"extension only", [](ShellSnapshot& s) { s.clients.erase(s.clients.begin() + 1); }, "one-missing",
       "Protecting your mail"},
      {"outlook only", [](ShellSnapshot& s) { s.native_host_registered = false; }, "one-missing",
       "Protecting your mail"},
      {"nothing, never scanned", [](ShellSnapshot& s) { s = bare(); }, "first-run", "Not connected to a mail client yet"},
      {"nothing, onboarding done", [](ShellSnapshot& s) { s = bare(); s.onboarding_done = true; }, "no-client",
       "Not connected to a mail client yet"},
      {"nothing, but scans", [](ShellSnapshot& s) { s = bare(); s.totals.all = 1; }, "no-client",
       "Not connected to a mail client yet"},
  };
  for (const auto& c : cases) {
    ShellSnapshot s = rich();
    c.change(s);
    View v = build_view(s);
    EXPECT_EQ(v.state, c.state) << c.name;
    EXPECT_EQ(v.fields["status"], c.status) << c.name;
  }
}

TEST_F(ViewBuilder, AttrsFollowTheSnapshot) {
  using Attrs = std::map<std::string, std::string>;
  // The rich snapshot sets every attr to its shown or connected word.
  EXPECT_EQ(build_view(rich()).attrs,
            (Attrs{{"data-extension", "connected"}, {"data-outlook", "connected"}, {"data-enrolled", "yes"},
                   {"data-update", "available"}, {"data-scans", "some"}, {"data-toast", "model-installed"},
                   {"data-milestone", "shown"}, {"data-milestone-kind", "count"}}));
  EXPECT_EQ(build_view(bare()).attrs,
            (Attrs{{"data-extension", "missing"}, {"data-outlook", "missing"}, {"data-enrolled", "no"},
                   {"data-update", "none"}, {"data-scans", "none"}, {"data-toast", "none"},
                   {"data-milestone", "none"}, {"data-milestone-kind", "none"}}));
  // FirstFlagged maps to the word "orvik" and the other kinds to their own names.
  const std::pair<Milestone::Kind, const char*> kinds[] = {
      {Milestone::Kind::Count, "count"}, {Milestone::Kind::FirstFlagged, "orvik"}, {Milestone::Kind::Days, "days"}};
  for (auto [kind, word] : kinds) {
    ShellSnapshot s = rich();
    s.milestones.due = Milestone{kind, 0};
    EXPECT_EQ(build_view(s).attrs["data-milestone-kind"], word);
  }
  ShellSnapshot s = rich();
  s.update = {UpdateShown::State::Current, ""};
  EXPECT_EQ(build_view(s).attrs["data-update"], "current");
  s.pairing = PairingShown{"1", NOW + 1};
  // With a pairing code shown, the milestone card is hidden even though a milestone is due.
  EXPECT_EQ(build_view(s).attrs["data-milestone"], "none") << "the pairing card hides the milestone card";
  s = rich();
  s.model.reset();
  View v = build_view(s);
  // Without a model there is no milestone card and no reached text.
  EXPECT_EQ(v.attrs["data-milestone"], "none");
  EXPECT_EQ(v.fields["milestone-reached"], "");
  EXPECT_EQ(v.fields["model-name"], "orviknet");
}

TEST_F(ViewBuilder, ExtensionThatCheckedInWithoutItsHostRegistered) {
  ShellSnapshot s = rich();
  s.native_host_registered = false;
  View v = build_view(s);
  // A check-in alone is not enough: with the host unregistered, the extension counts as missing.
  EXPECT_EQ(v.attrs["data-extension"], "missing");
  EXPECT_EQ(v.fields["extension-status"], "Not connected. Install Halvesta again to register its browser connector.");
  // The last check's age is still shown: NOW - 125 is 2 min ago.
  EXPECT_EQ(v.fields["extension-ago"], "2 min ago");
  for (const auto& row : v.lists["clients"]) EXPECT_NE(row.fields.at("name"), "Webmail extension");
  // The native host's row leaves the clients list, leaving two rows.
  EXPECT_EQ(v.lists["clients"].size(), 2u);
  s.extension_last_check.reset();
  // Without any check the status is "Not added yet".
  EXPECT_EQ(build_view(s).fields["extension-status"], "Not added yet");
}

// Covered sites are named in a fixed table order, whatever order the providers come in. aol never
// appears, neither as a name nor as a row.
TEST_F(ViewBuilder, CoveredSitesInTableOrder) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "Added"},
      {{"aol"}, "Added"},
      {{"gmail"}, "Added, covering Gmail"},
      {{"outlook-web", "gmail"}, "Added, covering Gmail and Outlook"},
      {{"yahoo", "outlook-web", "gmail", "aol"}, "Added, covering Gmail, Outlook and Yahoo Mail"},
      {{"outlook-desktop", "icloud", "proton", "yahoo"},
       "Added, covering Yahoo Mail, Proton Mail, iCloud Mail and Outlook desktop"},
  };
  // Two names are joined by "and". Longer lists use commas and put "and" before the last.
  for (const auto& [ids, text] : cases) {
    ShellSnapshot s = rich();
    s.providers.clear();
    for (const auto& id : ids) s.providers.push_back({id, 0, 0, NOW});
    View v = build_view(s);
    EXPECT_EQ(v.fields["extension-status"], text);
    for (const char* list : {"sites", "providers"}) {
      for (const auto& row : v.lists[list]) EXPECT_NE(row.id, "aol") << list;
    }
  }
}

TEST_F(ViewBuilder, PairingCodeAndCountdown) {
  const std::pair<std::string, const char*> codes[] = {
      {"123456", "123 456"}, {"12345", "12345"}, {"1234567", "1234567"}, {"12\xC3\xA9" "45", "12\xC3\xA9" "45"},
      {"", ""}};
  // Only a six-character code is split 3 + 3. Other lengths, non-ASCII and empty codes pass
  // unchanged, and the countdown still shows 119 s as 1:59.
  for (const auto& [code, shown] : codes) {
    ShellSnapshot s = rich();
    s.pairing = PairingShown{code, NOW + 119};
    View v = build_view(s);
    EXPECT_EQ(v.fields["code"], shown);
    EXPECT_EQ(v.fields["expires"], "1:59");
  }
  ShellSnapshot s = rich();
  s.pairing = PairingShown{"123456", NOW + 5};
  EXPECT_EQ(build_view(s).fields["expires"], "0:05");
  s.pairing->expiry = NOW;
  View v = build_view(s);
  // Once expiry reaches now, both the code and the countdown are blank.
  EXPECT_EQ(v.fields["code"], "");
  EXPECT_EQ(v.fields["expires"], "");
}

TEST_F(ViewBuilder, MilestoneProgress) {
  struct Case {
    std::optional<uint64_t> next;
    uint64_t total;
    const char* next_text;
    const char* progress_text;
    float progress;
  };
  // Progress is total / next, capped at 1.0. A next of 0 gives 0.0 rather than a division by zero.
  // With no next, the bar is full at 1.0 and the text is the fixed 50,000 wording.
  const Case cases[] = {
      {std::nullopt, 80'000, "", "50,000 emails checked", 1.0f},
      {100, 250, "100", "250 of 100 emails checked", 1.0f},
      {1'000, 250, "1,000", "250 of 1,000 emails checked", 0.25f},
      {0, 5, "0", "5 of 0 emails checked", 0.0f},
  };
  for (const auto& c : cases) {
    ShellSnapshot s = rich();
    s.milestones.next = c.next;
    s.milestones.total = c.total;
    View v = build_view(s);
    EXPECT_EQ(v.fields["milestone-next"], c.next_text);
    EXPECT_EQ(v.fields["milestone-progress"], c.progress_text);
    // --progress is stored as a float and compared exactly, so 0.25 must come out exact.
    EXPECT_EQ(v.props["--progress"], c.progress);
  }
}

TEST_F(ViewBuilder, DayBarsAcrossTheSpringChange) {
  ShellSnapshot s = rich();
  // Only three counts are given. They fill bars 0 to 2, and the rest count as zero.
  s.day_counts = {{10, 5}, {1'500, 2}, {0, 0}};
  View v = build_view(s);
  EXPECT_EQ(v.bars[0].label, "17 March: 10 checked, 5 flagged");
  EXPECT_EQ(v.bars[1].label, "18 March: 1,500 checked, 2 flagged");
  // The 23-hour 29 March still gets exactly one bar, the 13th.
  EXPECT_EQ(v.bars[12].label, "29 March: 0 checked, 0 flagged") << "the 23-hour day has its own bar";
  EXPECT_EQ(v.bars[13].label, "30 March: 0 checked, 0 flagged");
  EXPECT_EQ(v.bars[13].day, "30");
  // Each bar is scaled against the busiest checked day, 1'500, so bar 0 is 10 / 1'500.
  EXPECT_EQ(v.bars[0].checked, static_cast<float>(10.0 / 1'500.0));
  EXPECT_EQ(v.bars[0].flagged, static_cast<float>(5.0 / 1'500.0)) << "flagged measured against the busiest checked";
  EXPECT_EQ(v.bars[1].checked, 1.0f);
  for (size_t i = 3; i < 14; ++i) EXPECT_EQ(v.bars[i].checked, 0.0f);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(v.bars[i].day, std::to_string(17 + i));

  s.day_counts.assign(20, store::DayCount{0, 0});
  // Only the first 14 entries make bars. The million in entry 21 neither draws a bar nor sets the
  // maximum, so every bar stays 0.
  s.day_counts.push_back({1'000'000, 0});  // a 15th and later entry counts for no bar and no maximum
  for (const auto& bar : build_view(s).bars) {
    EXPECT_EQ(bar.checked, 0.0f);
    EXPECT_EQ(bar.flagged, 0.0f);
  }
}

TEST_F(ViewBuilder, ListsAndDates) {
  ShellSnapshot s = rich();
  s.extension_first_check.reset();
  View v = build_view(s);
  ASSERT_EQ(v.lists["clients"].size(), 3u);
  // Without a first extension check, the native host row falls back to its paired time: MAR_28
  // minus 30 days is 26 February.
  EXPECT_EQ(v.lists["clients"][0].fields.at("state"), "26 February") << "paired time without a first check";
  s.clients[0].last_used_unix = NOW - 10;
  // Last use at NOW - 10 is later than the check at NOW - 125, so the row reads just now.
  EXPECT_EQ(build_view(s).lists["clients"][0].fields.at("ago"), "just now") << "the later of the two last uses";
  s.clients[1].client_id = "native-messaging-host";
  v = build_view(s);
  // Any row with the native host's client id is not removable.
  EXPECT_FALSE(v.lists["clients"][1].removable) << "the native host's client is never removable";
  EXPECT_EQ(v.lists["clients"][1].id, "native-messaging-host");
  EXPECT_FALSE(is_removable_client("native-messaging-host"));
  EXPECT_TRUE(is_removable_client("c-outlook"));
  s.milestones.reached.resize(1);
  // The milestones list follows the reached entries, down to none.
  EXPECT_EQ(build_view(s).lists["milestones"].size(), 1u);
  s.milestones.reached.clear();
  EXPECT_TRUE(build_view(s).lists["milestones"].empty());
}

TEST_F(ViewBuilder, WholeViewOfAConnectedAgent) {
  const std::string json = view_to_json(build_view(rich()));
  // Building twice from equal snapshots gives the same text, which the push comparison relies on.
  EXPECT_EQ(json, view_to_json(build_view(rich()))) << "equal snapshots give equal texts";
  // Keys come out in sorted order. Floats print with at most four decimals, and a whole number
  // keeps ".0". For example, bar 1 is 100 / 1'300 = 0.0769 and its flagged value is 1 / 1'300 =
  // 0.0008. The mix values are 50, 100 and 4'850 out of 5'000: 0.01, 0.02 and 0.97.
  EXPECT_EQ(json,
            R"J({"attrs":{"data-enrolled":"yes","data-extension":"connected","data-milestone":"shown")J"
            R"J(,"data-milestone-kind":"count","data-outlook":"connected","data-scans":"some")J"
            R"J(,"data-toast":"model-installed","data-update":"available"},"bars":[{"checked":0.0,"day":"17")J"
            R"J(,"flagged":0.0,"label":"17 March: 0 checked, 0 flagged"},{"checked":0.0769,"day":"18")J"
            R"J(,"flagged":0.0008,"label":"18 March: 100 checked, 1 flagged"},{"checked":0.1538,"day":"19")J"
            R"J(,"flagged":0.0015,"label":"19 March: 200 checked, 2 flagged"},{"checked":0.2308,"day":"20")J"
            R"J(,"flagged":0.0023,"label":"20 March: 300 checked, 3 flagged"},{"checked":0.3077,"day":"21")J"
            R"J(,"flagged":0.0031,"label":"21 March: 400 checked, 4 flagged"},{"checked":0.3846,"day":"22")J"
            R"J(,"flagged":0.0038,"label":"22 March: 500 checked, 5 flagged"},{"checked":0.4615,"day":"23")J"
            R"J(,"flagged":0.0046,"label":"23 March: 600 checked, 6 flagged"},{"checked":0.5385,"day":"24")J"
            R"J(,"flagged":0.0054,"label":"24 March: 700 checked, 7 flagged"},{"checked":0.6154,"day":"25")J"
            R"J(,"flagged":0.0062,"label":"25 March: 800 checked, 8 flagged"},{"checked":0.6923,"day":"26")J"
            R"J(,"flagged":0.0069,"label":"26 March: 900 checked, 9 flagged"},{"checked":0.7692,"day":"27")J"
            R"J(,"flagged":0.0077,"label":"27 March: 1,000 checked, 10 flagged"},{"checked":0.8462,"day":"28")J"
            R"J(,"flagged":0.0085,"label":"28 March: 1,100 checked, 11 flagged"},{"checked":0.9231,"day":"29")J"
            R"J(,"flagged":0.0092,"label":"29 March: 1,200 checked, 12 flagged"},{"checked":1.0,"day":"30")J"
            R"J(,"flagged":0.01,"label":"30 March: 1,300 checked, 13 flagged"}],"fields":{"app-version":"1.1.2")J"
            R"J(,"checked":"1,234","checked-total":"5,000","code":"","console-host":"console.example.com")J"
            R"J(,"dangerous-total":"50","expires":"","extension-ago":"2 min ago","extension-status":"Added)J"
            R"J(, covering Gmail, Outlook and Yahoo Mail","flagged":"2","flagged-total":"150","group":"Finance")J"
            R"J(,"milestone-flagged":"150","milestone-next":"10,000","milestone-progress":"5,000 of 10)J"
            R"J(,000 emails checked","milestone-reached":"5,000 emails checked on this computer")J"
            R"J(,"model-installed":"28 March 2026","model-name":"orviknet-small","model-version":"2.3.0")J"
            R"J(,"outlook-ago":"2 h ago","outlook-status":"Added","paused-until":"","safe-total":"4,850")J"
            R"J(,"scan-ms":"87","status":"Protecting your mail","suspicious-total":"100","update-version":"1.2.0"})J"
            R"J(,"lists":{"clients":[{"fields":{"ago":"2 min ago","name":"Webmail extension","state":"8 March"})J"
            R"J(,"id":null,"removable":false},{"fields":{"ago":"not yet","name":"Outlook add-in")J"
            R"J(,"state":"5 November 2025"},"id":"c-outlook","removable":true},{"fields":{"ago":"3 days ago")J"
            R"J(,"name":"thunderbird","state":"28 March"},"id":"c-other","removable":true}])J"
            R"J(,"milestones":[{"fields":{"milestone-last":"5,000 emails checked on 30 March"},"id":null)J"
            R"J(,"removable":false},{"fields":{"milestone-last":"First orvik caught on 31 December 2025"},"id":null)J"
            R"J(,"removable":false},{"fields":{"milestone-last":"1,000 emails checked on 14 February"},"id":null)J"
            R"J(,"removable":false}],"providers":[{"fields":{"checked":"3,000","flagged":"100","name":"Gmail"})J"
            R"J(,"id":"gmail","removable":false},{"fields":{"checked":"10","flagged":"0","name":"Yahoo Mail"})J"
            R"J(,"id":"yahoo","removable":false}],"sites":[{"fields":{"ago":"just now","name":"Gmail"},"id":"gmail")J"
            R"J(,"removable":false},{"fields":{"ago":"1 day ago","name":"Outlook"},"id":"outlook-web")J"
            R"J(,"removable":false},{"fields":{"ago":"1 h ago","name":"Yahoo Mail"},"id":"yahoo")J"
            R"J(,"removable":false}]},"page":"mail","props":{"--mix-dangerous":0.01,"--mix-safe":0.97)J"
            R"J(,"--mix-suspicious":0.02,"--progress":0.5},"selects":{"theme":"dark"},"state":"protecting")J"
            R"J(,"switches":{"autostart":true}})J");
}

TEST_F(ViewBuilder, WholeViewOfAFreshAgent) {
  // With zero totals every mix prop is 0.0. With no next milestone, progress is 1.0. The page
  // defaults to overview and the theme to system.
  EXPECT_EQ(view_to_json(build_view(bare())),
            R"J({"attrs":{"data-enrolled":"no","data-extension":"missing","data-milestone":"none")J"
            R"J(,"data-milestone-kind":"none","data-outlook":"missing","data-scans":"none","data-toast":"none")J"
            R"J(,"data-update":"none"},"bars":[{"checked":0.0,"day":"17","flagged":0.0,"label":"17 March: 0 checked)J"
            R"J(, 0 flagged"},{"checked":0.0,"day":"18","flagged":0.0,"label":"18 March: 0 checked, 0 flagged"})J"
            R"J(,{"checked":0.0,"day":"19","flagged":0.0,"label":"19 March: 0 checked, 0 flagged"},{"checked":0.0)J"
            R"J(,"day":"20","flagged":0.0,"label":"20 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"21")J"
            R"J(,"flagged":0.0,"label":"21 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"22","flagged":0.0)J"
            R"J(,"label":"22 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"23","flagged":0.0)J"
            R"J(,"label":"23 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"24","flagged":0.0)J"
            R"J(,"label":"24 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"25","flagged":0.0)J"
            R"J(,"label":"25 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"26","flagged":0.0)J"
            R"J(,"label":"26 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"27","flagged":0.0)J"
            R"J(,"label":"27 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"28","flagged":0.0)J"
            R"J(,"label":"28 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"29","flagged":0.0)J"
            R"J(,"label":"29 March: 0 checked, 0 flagged"},{"checked":0.0,"day":"30","flagged":0.0)J"
            R"J(,"label":"30 March: 0 checked, 0 flagged"}],"fields":{"app-version":"1.1.2","checked":"0")J"
            R"J(,"checked-total":"0","code":"","console-host":"","dangerous-total":"0","expires":"")J"
            R"J(,"extension-ago":"","extension-status":"Not added yet","flagged":"0","flagged-total":"0","group":"")J"
            R"J(,"milestone-flagged":"","milestone-next":"","milestone-progress":"50,000 emails checked")J"
            R"J(,"milestone-reached":"","model-installed":"28 March 2026","model-name":"orviknet")J"
            R"J(,"model-version":"1.0.0","outlook-ago":"","outlook-status":"Not added yet","paused-until":"")J"
            R"J(,"safe-total":"0","scan-ms":"","status":"Not connected to a mail client yet","suspicious-total":"0")J"
            R"J(,"update-version":""},"lists":{"clients":[],"milestones":[],"providers":[],"sites":[]})J"
            R"J(,"page":"overview","props":{"--mix-dangerous":0.0,"--mix-safe":0.0,"--mix-suspicious":0.0)J"
            R"J(,"--progress":1.0},"selects":{"theme":"system"},"state":"first-run","switches":{"autostart":false}})J");
}

TEST_F(ViewBuilder, RowProducersWalkTheirInputOnce) {
  ShellSnapshot s = rich();
  // site_rows yields one provider row per site, skipping aol and any site without e-mails.
  SiteRows sites = site_rows(s.providers);
  auto first = sites.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "gmail");
  // gmail is listed twice, and its first record (3,000 checked, 100 flagged) is the one used.
  EXPECT_EQ(first->fields, (std::map<std::string, std::string>{{"name", "Gmail"}, {"checked", "3,000"}, {"flagged", "100"}}))
      << "the first record of a site counts";
  EXPECT_EQ(sites.next()->id, "yahoo") << "a site without e-mails is skipped";
  EXPECT_FALSE(sites.next());
  // After the last row, next keeps returning empty.
  EXPECT_FALSE(sites.next());
  ClientRows clients = client_rows(s);
  int n = 0;
  while (clients.next()) ++n;
  // All three clients come out, including the native host's row.
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace halvesta_agent::app_model
