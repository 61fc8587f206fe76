// The page's and the tray's commands over a real agent state, with the reach
// outside it (browser, update tasks, window, autostart, markers) recorded by a
// fake: which effect each command asks for, and what it changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/state/client_checks.h"
#include "api/state/pairing.h"
#include "app_model/app_command_handler.h"
#include "app_model/app_view_builder.h"
#include "src/api/state/tests/state_fixture.h"
#include "store/records.h"
#include "store/settings.h"

namespace halvesta_agent::app_model {
namespace {

using api::state::testing::StateTest;
using api::state::testing::T0;
using Calls = std::vector<std::string>;

// Each effect appends one word to calls, in call order. Both update-task starts return
// tasks_start, so a case can make a task fail to start.
class RecordingEffects final : public CommandEffects {
 public:
  void open_url(const std::string& address) override { calls.push_back("open " + address); }
  bool start_update_check() override {
    calls.push_back("check");
    return tasks_start;
  }
  bool start_update_download(const update::release::UpdateOffer& offer) override {
    calls.push_back("download " + offer.version);
    return tasks_start;
  }
  void set_autostart(bool on) override { calls.push_back(on ? "autostart on" : "autostart off"); }
  void set_window_theme(Theme theme) override { calls.push_back("theme " + std::string(theme_name(theme))); }
  void hide_window() override { calls.push_back("hide"); }
  void page_ready() override { calls.push_back("ready"); }
  void mark_onboarding_done() override { calls.push_back("onboarding done"); }
  void warn(const std::string& text) override { calls.push_back("warn " + text); }

  Calls calls;
  bool tasks_start = true;
};

// The download and help addresses; the cases below expect the extension and add-in commands to
// append an anchor to the download address.
const CommandPages PAGES{"https://dl.example/download", "https://dl.example/help"};

class CommandTest : public StateTest {
 protected:
  bool run(const AppCommand& command) {
    // The test reads model_ and running_ after the call to see what the command changed; the time
    // is the fixture clock's.
    return perform_command(command, {model_, offer_, running_}, st(), wall_.now_unix(), effects_, PAGES);
  }
  void pair_client(const std::string& id, const std::string& kind) {
    // Clients are stored as created 100 seconds before T0.
    ASSERT_TRUE(store::upsert_client(*st().store, id, kind, "hash-" + id, static_cast<int64_t>(T0) - 100));
  }
  uint32_t clients() {
    auto listed = store::list_clients(*st().store);
    // A store error counts as zero clients.
    return listed ? static_cast<uint32_t>(listed->size()) : 0;
  }

  RefreshModel model_;
  std::optional<update::release::UpdateOffer> offer_;
  bool running_ = false;
  RecordingEffects effects_;
};

TEST_F(CommandTest, EachCommandAsksForItsEffectOnly) {
  update::release::UpdateOffer offer;
  offer.version = "2.0.0";
  // Each case sets the running flag, the offer and whether tasks start, then expects exact effect
  // calls and the running flag afterwards.
  struct Case {
    const char* name;
    AppCommand command;
    bool running;                                     // a release task is under way
    std::optional<update::release::UpdateOffer> offer;
    bool tasks_start;
    Calls calls;
    bool running_after;
  };
  // The update cases show the rules: a check or an install with an offer asks for nothing while a
  // task runs, and one whose task does not start leaves running false. An install without an offer
  // opens the download page even while a task runs.
  const Case cases[] = {
      {"navigate", cmd::Navigate{Page::Mail}, false, {}, true, {}, false},
      {"extension", cmd::AddExtension{}, false, {}, true, {"open https://dl.example/download#browser-extension"}, false},
      {"outlook", cmd::AddOutlook{}, false, {}, true, {"open https://dl.example/download#outlook-add-in"}, false},
      {"download page", cmd::OpenDownload{}, false, {}, true, {"open https://dl.example/download"}, false},
      {"help", cmd::Help{}, false, {}, true, {"open https://dl.example/help"}, false},
      {"check", cmd::CheckUpdates{}, false, {}, true, {"check"}, true},
      {"check while a task runs", cmd::CheckUpdates{}, true, {}, true, {}, true},
      {"check whose task does not start", cmd::CheckUpdates{}, false, {}, false, {"check"}, false},
      {"install without an offer", cmd::InstallUpdate{}, false, {}, true, {"open https://dl.example/download"}, false},
      {"install without an offer while a task runs", cmd::InstallUpdate{}, true, {}, true,
       {"open https://dl.example/download"}, true},
      {"install", cmd::InstallUpdate{}, false, offer, true, {"download 2.0.0"}, true},
      {"install while a task runs", cmd::InstallUpdate{}, true, offer, true, {}, true},
      {"install whose task does not start", cmd::InstallUpdate{}, false, offer, false, {"download 2.0.0"}, false},
      {"autostart on", cmd::SetAutostart{true}, false, {}, true, {"autostart on"}, false},
      {"autostart off", cmd::SetAutostart{false}, false, {}, true, {"autostart off"}, false},
      {"theme", cmd::SetTheme{Theme::Dark}, false, {}, true, {"theme dark"}, false},
      {"hide", cmd::Hide{}, false, {}, true, {"hide"}, false},
      {"ready", cmd::Ready{}, false, {}, true, {"ready"}, false},
      {"done", cmd::Done{}, false, {}, true, {"onboarding done"}, false},
      {"console without an address", cmd::OpenConsole{}, false, {}, true, {}, false},
      {"pause", cmd::Pause{}, false, {}, true, {}, false},
      {"resume", cmd::Resume{}, false, {}, true, {}, false},
      {"dismiss with no milestone due", cmd::DismissMilestone{}, false, {}, true, {}, false},
      {"cancel with no code", cmd::CancelPairing{}, false, {}, true, {}, false},
      {"remove an unknown client", cmd::RemoveClient{"nobody"}, false, {}, true, {}, false},
      {"quit", cmd::Quit{}, false, {}, true, {}, false},
  };
  // The effects, the running flag and the offer are reset for each case, so no case sees another
  // case's calls.
  for (const auto& c : cases) {
    effects_ = RecordingEffects{};
    effects_.tasks_start = c.tasks_start;
    running_ = c.running;
    offer_ = c.offer;
    // Every command in the table returns false; Pair, in the test below, returns true.
    EXPECT_FALSE(run(c.command)) << c.name;
    EXPECT_EQ(effects_.calls, c.calls) << c.name;
    EXPECT_EQ(running_, c.running_after) << c.name;
  }
}

TEST_F(CommandTest, ModelAndStateFollowTheCommands) {
  run(cmd::Navigate{Page::Activity});
  EXPECT_EQ(model_.page, Page::Activity);

  run(cmd::Done{});
  EXPECT_TRUE(model_.onboarding_done);

  // Pause and Resume change the agent state and ask for no effect.
  run(cmd::Pause{});
  EXPECT_TRUE(api::state::is_paused(st()));
  run(cmd::Resume{});
  EXPECT_FALSE(api::state::is_paused(st()));

  run(cmd::SetTheme{Theme::Light});
  EXPECT_EQ(store::get_setting(*st().store, THEME_SETTING).value(), std::optional<std::string>("light"));
}

TEST_F(CommandTest, PairShowsALiveCodeAndCancelRetiresIt) {
  EXPECT_TRUE(run(cmd::Pair{}));
  ASSERT_TRUE(model_.pairing);
  const std::string code = model_.pairing->code;
  // The expiry is T0 plus PAIRING_CODE_SECS, because the fixture clock reads T0.
  EXPECT_EQ(model_.pairing->expiry, static_cast<int64_t>(T0) + api::state::PAIRING_CODE_SECS);
  EXPECT_TRUE(api::state::pairing_code_current(st(), code));

  EXPECT_FALSE(run(cmd::CancelPairing{}));
  EXPECT_FALSE(model_.pairing);
  EXPECT_FALSE(api::state::pairing_code_current(st(), code));
}

TEST_F(CommandTest, RemoveClientKeepsTheNativeHostAndForgetsTheLastOutlookCheck) {
  // The native host's client is stored under the kind "native-host" with NATIVE_HOST_CLIENT_ID as
  // its id.
  pair_client(api::state::NATIVE_HOST_CLIENT_ID, "native-host");
  pair_client("o-1", std::string(OUTLOOK_CLIENT));
  pair_client("o-2", std::string(OUTLOOK_CLIENT));
  api::state::record_client_check(st(), OUTLOOK_CLIENT);

  // Removing the native host's client is refused, so the count stays at 3.
  run(cmd::RemoveClient{api::state::NATIVE_HOST_CLIENT_ID});
  EXPECT_EQ(clients(), 3u);

  run(cmd::RemoveClient{"o-1"});
  EXPECT_EQ(clients(), 2u);
  // The last Outlook check is kept while any add-in is still paired.
  EXPECT_TRUE(api::state::last_check_time(st(), OUTLOOK_CLIENT)) << "another add-in is still paired";

  run(cmd::RemoveClient{"o-2"});
  EXPECT_EQ(clients(), 1u);
  // Removing the last add-in also drops the recorded Outlook check.
  EXPECT_FALSE(api::state::last_check_time(st(), OUTLOOK_CLIENT));
  // None of the removals asks for an effect.
  EXPECT_TRUE(effects_.calls.empty());
}

TEST_F(CommandTest, OpenConsoleOpensThePolicysAddress) {
  auto policy = api::state::policy(st());
  // The command opens the policy's console address unchanged.
  policy.console_url = "https://console.example.com/x";
  ASSERT_TRUE(api::state::set_policy(st(), policy));
  run(cmd::OpenConsole{});
  EXPECT_EQ(effects_.calls, Calls{"open https://console.example.com/x"});
}

}  // namespace
}  // namespace halvesta_agent::app_model
