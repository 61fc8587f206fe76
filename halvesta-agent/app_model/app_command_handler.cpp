/*
 * Dispatches one command to its handler, choosing the branch by the command's type at compile
 * time. A handler changes the shell's model through the references in CommandModel, changes the
 * agent state, or asks CommandEffects for anything outside them. Store failures go to effects.warn
 * and are not returned. Only Pair makes the result true.
 */
#include "app_model/app_command_handler.h"

#include <type_traits>
#include <variant>

#include "api/state/client_checks.h"
#include "api/state/milestones.h"
#include "api/state/pairing.h"
#include "app_model/app_tray_status.h"
#include "app_model/app_view_builder.h"
#include "store/records.h"
#include "store/settings.h"

namespace halvesta_agent::app_model {

bool perform_command(const AppCommand& command, CommandModel model, api::state::AppState& state, uint64_t now,
                     CommandEffects& effects, const CommandPages& pages) {
  bool show = false;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Navigate>) {
          // CommandModel is taken by value, but its members are references, so this write and the
          // others change the shell's own state.
          model.refresh.page = c.page;
        } else if constexpr (std::is_same_v<C, cmd::AddExtension>) {
          effects.open_url(pages.download + "#browser-extension");
        } else if constexpr (std::is_same_v<C, cmd::AddOutlook>) {
          effects.open_url(pages.download + "#outlook-add-in");
        } else if constexpr (std::is_same_v<C, cmd::OpenDownload>) {
          effects.open_url(pages.download);
        } else if constexpr (std::is_same_v<C, cmd::CheckUpdates>) {
          // At most one check or download runs at a time; a command that arrives while one is
          // under way is dropped. The flag stays false when the task did not start.
          if (model.update_task_running) return;
          model.update_task_running = effects.start_update_check();
        } else if constexpr (std::is_same_v<C, cmd::InstallUpdate>) {
          // With no offer from an earlier check there is nothing to download, so the download page
          // opens instead. This test comes before the busy test, so the page opens even while a
          // check is running.
          if (!model.offer) return effects.open_url(pages.download);
          if (model.update_task_running) return;
          model.update_task_running = effects.start_update_download(*model.offer);
        } else if constexpr (std::is_same_v<C, cmd::Pair>) {
          const std::string code =
              api::state::new_pairing_code(state, std::chrono::seconds(api::state::PAIRING_CODE_SECS));
          // The shown expiry is now plus PAIRING_CODE_SECS; at now = 1000 it is 1000 +
          // PAIRING_CODE_SECS.
          model.refresh.pairing = PairingShown{code, static_cast<int64_t>(now) + api::state::PAIRING_CODE_SECS};
          show = true;
        } else if constexpr (std::is_same_v<C, cmd::CancelPairing>) {
          // The code on display, if there is one, is retired before the model drops it.
          if (model.refresh.pairing) api::state::retire_pairing_code(state, model.refresh.pairing->code);
          model.refresh.pairing.reset();
        } else if constexpr (std::is_same_v<C, cmd::RemoveClient>) {
          // The native host's own client entry is never removed; the command is ignored.
          if (c.id == api::state::NATIVE_HOST_CLIENT_ID) return;
          if (auto removed = store::delete_client(*state.store, c.id); !removed)
            effects.warn("remove a paired client: " + removed.error().message());
          // The change is announced even when the delete failed.
          api::state::paired_clients_changed(state);
          // Once the last Outlook client is gone, its client checks are forgotten too.
          if (api::state::count_clients_of_kind(state, OUTLOOK_CLIENT) == 0)
            api::state::forget_client_checks(state, OUTLOOK_CLIENT);
        } else if constexpr (std::is_same_v<C, cmd::Done>) {
          model.refresh.onboarding_done = true;
          effects.mark_onboarding_done();
        } else if constexpr (std::is_same_v<C, cmd::DismissMilestone>) {
          auto due = api::state::due_milestones(*state.store, static_cast<int64_t>(now));
          // Only the milestone due now is marked seen. Nothing happens when the lookup fails or no
          // milestone is due.
          if (!due || !due->due) return;
          if (auto seen = api::state::mark_milestone_seen(*state.store, *due->due); !seen)
            effects.warn("dismiss a milestone: " + seen.error().message());
        } else if constexpr (std::is_same_v<C, cmd::Pause>) {
          api::state::pause(state);
        } else if constexpr (std::is_same_v<C, cmd::Resume>) {
          api::state::resume(state);
        } else if constexpr (std::is_same_v<C, cmd::SetAutostart>) {
          effects.set_autostart(c.on);
        } else if constexpr (std::is_same_v<C, cmd::SetTheme>) {
          if (auto stored = store::set_setting(*state.store, THEME_SETTING, theme_name(c.theme)); !stored)
            effects.warn("theme: " + stored.error().message());
          // The theme is applied to the window even when storing it failed.
          effects.set_window_theme(c.theme);
        } else if constexpr (std::is_same_v<C, cmd::OpenConsole>) {
          // When console_url gives nothing, nothing opens.
          if (auto url = console_url(state)) effects.open_url(*url);
        } else if constexpr (std::is_same_v<C, cmd::Help>) {
          effects.open_url(pages.help);
        } else if constexpr (std::is_same_v<C, cmd::Hide>) {
          effects.hide_window();
        } else if constexpr (std::is_same_v<C, cmd::Ready>) {
          effects.page_ready();
        } else if constexpr (std::is_same_v<C, cmd::Quit>) {
          // The shell stops the agent before it gets here.
        }
      },
      command);
  return show;
}

}  // namespace halvesta_agent::app_model
