/*
 * Runs the agent's desktop shell on the GLib main loop. Tray clicks, menu items, window commands,
 * show requests from a second start and update results are posted through an EventProxy as idle
 * sources. Shell turns each into one Incoming and runs a pass. A pass performs the command, and
 * keeps the pairing code and notice current. It opens and shows the window or a dialog, refreshes
 * the model, pushes the view to the page, updates the tray and schedules the next timer. run
 * builds the desktop and the shell, calls start before the loop runs, and ends the process with
 * _Exit.
 */
#include "tray/tray_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "api/state/client_checks.h"
#include "api/state/milestones.h"
#include "api/state/pairing.h"
#include "app_model/app_command_handler.h"
#include "app_model/app_message.h"
#include "app_model/app_refresh.h"
#include "app_model/app_time.h"
#include "app_model/app_tray_status.h"
#include "app_update/app_update.h"
#include "app_model/app_view.h"
#include "first_run/first_run.h"
#include "main/logging.h"
#include "platform/desktop/autostart_entry.h"
#include "platform/desktop/color_scheme.h"
#include "platform/desktop/status_notifier.h"
#include "register/register.h"
#include "platform/stop_signal.h"
#include "store/records.h"
#include "store/settings.h"
#include "tray/desktop_loader.h"
#include "tray/tray_actions.h"
#include "tray/tray_icons.h"
#include "tray/tray_menu.h"
#include "update/release.h"
#include "webview_window/app_window.h"
#include "webview_window/window_setup.h"

namespace halvesta_agent::tray {
namespace {

namespace fs = std::filesystem;
using namespace app_model;
using core::Instant;

// Both addresses come from build-time macros; they feed the status dialog, perform_command and the
// failed update paths.
constexpr const char* DOWNLOAD_PAGE = HALVESTA_DOWNLOAD_PAGE_URL;
constexpr const char* HELP_PAGE = HALVESTA_HELP_PAGE_URL;

std::shared_ptr<spdlog::logger> log() { return logging::logger("halvesta_agent::tray"); }
std::shared_ptr<spdlog::logger> window_log() { return logging::logger("halvesta_agent::webview_window"); }

// The desktop entry file's path and the Exec line written into it.
struct AutostartRecord {
  fs::path file;
  std::string exec;
};

// The entry that starts this program at log-in; none when the program's own
// path or the config folder is unknown.
std::optional<AutostartRecord> autostart_record(const std::optional<fs::path>& shipped_bundle) {
  std::error_code ec;
  // /proc/self/exe resolves to the running binary, so the Exec line starts this very executable;
  // if it cannot be read there is no record and set_autostart does nothing.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  auto file = platform::autostart_file(platform::current_user());
  if (!file) return std::nullopt;
  // With no shipped bundle given, the folder beside the binary is used: /opt/h/halvesta-agent
  // gives /opt/h/bundle.
  const fs::path bundle = shipped_bundle ? *shipped_bundle : self.parent_path() / "bundle";
  return AutostartRecord{*file, platform::quote_exec_arg(self.string()) + " serve --shipped-bundle " +
                                    platform::quote_exec_arg(bundle.string())};
}

// What one loop event asks of the pass.
struct Incoming {
  // Performed first in the pass; Quit ends the process there.
  std::optional<AppCommand> command;
  bool show_request = false;
  // Passed on to refresh as PassFacts::changed; set on the first pass and for every update result.
  bool changed = false;
  // Set only by the timer.
  bool timer_wake = false;
  // Puts the window on the overview page, unless a pairing code takes it to the mail page.
  bool first_run_show = false;
};

// Owns the window, tray, timer and refresh model, all used on the loop thread; it implements
// CommandEffects so perform_command can act on the desktop through it.
class Shell final : private CommandEffects {
 public:
  Shell(ShellStart start, ShellOptions options, desktop::Desktop& desktop)
      : desktop_(desktop),
        state_(std::move(start.state)),
        port_(start.port),
        stop_(std::move(start.stop)),
        data_dir_(state_->data_dir),
        options_(std::move(options)) {
    // Any thread may post: the event is heap-allocated and handed to an idle source on the default
    // context, and the callback takes it back and frees it even when no shell is registered.
    proxy_ = EventProxy([](ShellEvent event) {
      // Queued, never run at once: a post from inside a pass waits for the next turn.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            std::unique_ptr<ShellEvent> e(static_cast<ShellEvent*>(data));
            if (instance_ != nullptr) instance_->on_event(std::move(*e));
            return G_SOURCE_REMOVE;
          },
          new ShellEvent(std::move(event)), nullptr);
    });
    // The static idle callback reaches the shell only through instance_, which is never cleared;
    // the shell made by run is never deleted.
    instance_ = this;
  }

  // Must run before the loop starts: it adds the sources and queues on_start, so making the tray
  // and the first pass happen inside the loop.
  void start() {
    autostart_ = autostart_record(options_.shipped_bundle);
    if (options_.show_event != nullptr) {
      try {
        // The listener blocks in event.wait, so it gets a detached thread that only posts through
        // the proxy; if the thread cannot start, only show requests from a second start are lost.
        std::thread([proxy = proxy_, event = options_.show_event] {
          pthread_setname_np(pthread_self(), "halvesta-show");
          listen_for_show_requests(proxy, *event);
        }).detach();
      } catch (const std::system_error& e) {
        log()->warn("a second start cannot show the app: {}", e.what());
      }
    }
    // The stop signals' only watcher in the loop: the descriptor stays
    // readable once a signal came, so nothing is read from it.
    if (options_.stop_signal_fd >= 0)
      g_unix_fd_add(options_.stop_signal_fd, G_IO_IN, &Shell::on_stop_signal, this);
    // Read before the first pass so refresh knows whether onboarding finished in an earlier run.
    model_.onboarding_done = first_run::marker_exists(data_dir_, first_run::ONBOARDING_DONE);
    // The portal answers after the start; until then the desktop's other
    // settings decide, and a later answer or switch reaches the window and the
    // tray at once.
    color_scheme_ = platform::ColorSchemeWatch::start([this](bool) { on_desktop_color_scheme(); });
    // Set before on_start calls make_tray so the first images match; no pairing code can be on
    // display yet, hence false.
    const auto [icon, light] = tray_icon_state(*state_, false);
    icon_state_ = icon;
    light_ = light;
    console_shown_ = console_url(*state_).has_value();
    // The loop's first event.
    g_idle_add([](gpointer self) -> gboolean {
      static_cast<Shell*>(self)->on_start();
      return G_SOURCE_REMOVE;
    }, this);
  }

 private:
  static gboolean on_stop_signal(gint, GIOCondition, gpointer self) {
    // Any signal other than SIGINT is logged as SIGTERM; quit never returns.
    log()->info("stopping on {}", platform::stop_signal::received() == SIGINT ? "SIGINT" : "SIGTERM");
    static_cast<Shell*>(self)->quit();
    return G_SOURCE_REMOVE;
  }

  void on_start() {
    make_tray();
    Incoming in;
    in.changed = true;
    // The window opens on the first pass when asked for, or on a first run whose FIRST_RUN_DONE
    // marker is still missing.
    const bool first_run_open = options_.first_run && !first_run::marker_exists(data_dir_, first_run::FIRST_RUN_DONE);
    in.show_request = options_.window || first_run_open;
    in.first_run_show = first_run_open;
    // Cleared so only this first pass honours the request.
    options_.window = false;
    run_pass(std::move(in));
  }

  // A failure in the images or the notifier leaves tray_ null, which makes update_tray do nothing;
  // the agent runs on without an icon.
  void make_tray() {
    auto images = tray_icon_image(icon_state_, light_);
    if (!images) {
      log()->error("{}; continuing without a tray icon", images.error().message());
      return;
    }
    platform::TrayHandlers handlers;
    // A left click becomes a left-button release, which on_event turns into a show request; a
    // middle click is posted but asks for nothing there.
    handlers.activate = [proxy = proxy_] { forward_tray_icon_event(proxy, event::MouseButton::Left); };
    handlers.secondary_activate = [proxy = proxy_] { forward_tray_icon_event(proxy, event::MouseButton::Middle); };
    handlers.menu_clicked = [proxy = proxy_](int32_t id) { forward_menu_event(proxy, id); };
    handlers.registered = [] { log()->info("tray: the status notifier host shows the icon"); };
    auto made = platform::StatusNotifier::create("halvesta-agent", "Halvesta", std::move(handlers));
    if (!made) {
      log()->error("{}; continuing without a tray icon", tray_error(made.error().message()).message());
      return;
    }
    tray_ = std::move(*made);
    // The item stays on the bus and registers when a panel starts.
    if (!tray_->watcher_present())
      log()->error("{}; continuing without a tray icon until one starts",
                   tray_error("no status notifier host on the session bus").message());
    tray_->set_icon(std::move(*images));
    tray_->set_needs_attention(icon_state_ == TrayIconState::Attention);
    tray_->set_tooltip("Halvesta: starting");
    tray_->set_menu(menu_entries());
  }

  // Built from live state on every tray update. A separator with SEPARATOR_ID goes before Quit,
  // and only the pause item can be disabled.
  std::vector<platform::TrayMenuEntry> menu_entries() {
    const bool paused = api::state::is_paused(*state_);
    const bool model = api::state::model_loaded(*state_);
    std::vector<platform::TrayMenuEntry> entries;
    for (const auto& label : menu_labels(paused, console_shown_)) {
      const MenuItem item = menu_item_for_label(label);
      if (item == MenuItem::Quit) entries.push_back({SEPARATOR_ID, "", true, true});
      const bool enabled = item != MenuItem::PauseResume || pause_item_enabled(model, paused);
      entries.push_back({dbus_menu_id(menu_item_id(item)), label, enabled, false});
    }
    return entries;
  }

  // Events that ask for nothing, such as an unknown menu id or a middle click, end here without a
  // pass.
  void on_event(ShellEvent event) {
    Incoming in;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, event::Menu>) {
            const auto item = menu_item_from_id(e.id);
            if (!item) return;
            switch (*item) {
              case MenuItem::Open: in.show_request = true; break;
              case MenuItem::PauseResume:
                // The state at the moment of the click, whatever the label said.
                in.command = api::state::is_paused(*state_) ? AppCommand(cmd::Resume{}) : AppCommand(cmd::Pause{});
                break;
              case MenuItem::Pair: in.command = cmd::Pair{}; break;
              case MenuItem::Console: in.command = cmd::OpenConsole{}; break;
              case MenuItem::Quit: in.command = cmd::Quit{}; break;
            }
          } else if constexpr (std::is_same_v<E, event::TrayIcon>) {
            // Only a left-button release shows the window; forward_tray_icon_event always sends
            // Up.
            in.show_request = e.button == event::MouseButton::Left && e.state == event::ButtonState::Up;
          } else if constexpr (std::is_same_v<E, event::App>) {
            in.command = std::move(e.command);
          } else if constexpr (std::is_same_v<E, event::ShowWindow>) {
            in.show_request = true;
          } else if constexpr (std::is_same_v<E, event::Update>) {
            // Cleared first so a command in this or a later pass may start another check or
            // download.
            update_task_running_ = false;
            in.changed = true;
            on_update_result(e);
          }
        },
        event);
    if (!in.command && !in.show_request && !in.changed) return;
    run_pass(std::move(in));
  }

  // A check's offer is kept for the download, which needs its sha256 to start the installer. A
  // failed check clears the offer and opens the failure's download page. A download arriving with
  // no offer held does not install; it opens the download page.
  void on_update_result(const event::Update& e) {
    using namespace update::release;
    if (const auto* check = std::get_if<UpdateCheckOutcome>(&e.result)) {
      if (const auto* offer = std::get_if<UpdateOffer>(check)) {
        offer_ = *offer;
        model_.update = {UpdateShown::State::Available, offer->version};
      } else if (std::holds_alternative<Current>(*check)) {
        offer_.reset();
        model_.update = {UpdateShown::State::Current, ""};
      } else if (const auto* failed = std::get_if<Failed>(check)) {
        offer_.reset();
        model_.update = {};
        open_url(failed->download_page);
      }
      return;
    }
    const auto& download = std::get<UpdateDownloadOutcome>(e.result);
    if (const auto* failed = std::get_if<Failed>(&download)) return open_url(failed->download_page);
    const auto& installer = std::get<Downloaded>(download).installer;
    const auto command = app_update::run_installer(installer);
    core::Result<void> started =
        offer_ ? start_installer(command.program, installer, offer_->sha256)
               : core::Result<void>(core::Error(core::ErrorKind::Unavailable, "no release is on offer"));
    if (!started) {
      log()->warn("the installer did not start: {}; opening the download page", started.error().message());
      open_url(DOWNLOAD_PAGE);
    }
  }

  // Zeroed first because the source removes itself on return, so schedule_wake must not remove it
  // again.
  void on_timer() {
    timer_ = 0;
    Incoming in;
    in.timer_wake = true;
    run_pass(std::move(in));
  }

  // Each step uses what the one before left in the model. Refresh needs the visibility settled by
  // the show step, and the push, tray and next wake use the model as refresh left it.
  void run_pass(Incoming in) {
    const uint64_t now = api::now_unix_secs();
    if (in.command) {
      log()->debug("command: {}", describe(*in.command));
      if (std::holds_alternative<cmd::Quit>(*in.command)) return quit();
      // A true result asks for the window as if Open had been clicked.
      if (perform_command(*in.command, {model_, offer_, update_task_running_}, *state_, now, *this,
                          {DOWNLOAD_PAGE, HELP_PAGE}))
        in.show_request = true;
    }
    // Pairing and notice upkeep.
    if (model_.pairing && !api::state::pairing_code_current(*state_, model_.pairing->code)) model_.pairing.reset();
    const Instant mono_now = state_->monotonic.now();
    // Toasts expire on the monotonic clock, so a wall-clock change neither keeps nor drops one.
    if (model_.toast && model_.toast->deadline <= mono_now) model_.toast.reset();

    bool visible = false;
    if (in.show_request) {
      // A current pairing code takes the window to the mail page, which wins over the first run's
      // overview page.
      if (model_.pairing) model_.page = Page::Mail;
      else if (in.first_run_show) model_.page = Page::Overview;
      // A window that failed once is not tried again; show then falls back to a dialog.
      if (!window_ && !window_failed_) open_window();
      visible = true;
    } else {
      // Without a show request, the window counts as visible while shown or while a show waits for
      // its page.
      visible = window_ && (window_->visible() || show_pending_);
    }

    PassFacts facts;
    facts.timer_wake = in.timer_wake;
    facts.command = in.command.has_value();
    facts.changed = in.changed;
    facts.show_request = in.show_request;
    facts.visible = visible;
    RefreshEnv env;
    env.native_host_registered = [] { return registration::native_host_registered(); };
    // With no autostart record the env has no autostart check, so refresh cannot read the setting.
    if (autostart_) env.autostart = [file = autostart_->file] { return platform::autostart_enabled(file); };
    const RefreshOutcome refreshed = refresh(model_, *state_, facts, now, env);
    for (const auto& w : refreshed.warnings) log()->warn("{}", w);
    if (refreshed.onboarding_completed) first_run::mark_once(data_dir_, first_run::ONBOARDING_DONE);

    // Pushing before show lets the script's return release a show still waiting on the page.
    if (visible) push();
    if (in.show_request) show();
    update_tray();
    // Runs after every pass, so the next wake always follows the current model.
    schedule_wake(now, visible);
  }

  // What commands do outside the model.
  void open_url(const std::string& address) override { tray::open_url(address); }

  bool start_update_check() override {
    // The outcome comes back as event::Update through the proxy, and on_event handles it on the
    // loop thread.
    return start_task([proxy = proxy_, version = state_->agent_version] {
      app_update::check_for_update([&proxy](app_update::UpdateCheckOutcome o) { proxy.post(event::Update{std::move(o)}); },
                                   version);
    });
  }

  bool start_update_download(const update::release::UpdateOffer& offer) override {
    // The offer and the data folder are copied into the task, so the thread does not read the
    // shell's members.
    return start_task([proxy = proxy_, offer, dir = data_dir_] {
      app_update::download_update(
          [&proxy](app_update::UpdateDownloadOutcome o) { proxy.post(event::Update{std::move(o)}); }, offer, dir);
    });
  }

  void set_autostart(bool on) override {
    // Without an autostart record the switch does nothing.
    if (!autostart_) return;
    if (auto set = platform::set_autostart(autostart_->file, autostart_->exec, on); !set)
      log()->warn("Start when I log in: {}", set.error().message());
  }

  void set_window_theme(Theme theme) override {
    if (window_) window_->set_theme(theme);
  }

  void hide_window() override {
    if (window_) window_->hide();
  }

  void page_ready() override {
    if (!window_) return;
    page_ready_ = true;
    page_loaded_ = true;
    // Clearing it makes the next push send the whole view, since a freshly loaded page holds none
    // of it.
    last_pushed_.clear();
  }

  void mark_onboarding_done() override { first_run::mark_once(data_dir_, first_run::ONBOARDING_DONE); }

  void warn(const std::string& text) override { log()->warn("{}", text); }

  // Release checks and downloads block on the network; each runs on a thread of
  // its own and reports through the proxy. False when the thread did not start.
  bool start_task(std::function<void()> task) {
    try {
      std::thread([task = std::move(task)] {
        pthread_setname_np(pthread_self(), "halvesta-update");
        task();
      }).detach();
      return true;
    } catch (const std::system_error& e) {
      log()->warn("the update task did not start: {}", e.what());
      return false;
    }
  }

  Theme stored_theme() {
    auto value = store::get_setting(*state_->store, THEME_SETTING);
    // A missing setting is passed on as none, so theme_from_setting chooses.
    return theme_from_setting(value ? *value : std::nullopt);
  }

  void open_window() {
    auto setup = webview_window::window_setup(proxy_, data_dir_, stored_theme());
    auto opened = setup ? desktop_.open_app_window(std::move(*setup))
                        : core::Result<std::unique_ptr<webview_window::AppWindow>>(std::move(setup).error());
    if (!opened) {
      log()->error("the Halvesta app cannot open: {}", opened.error().message());
      // Set for the rest of the process, so later show requests get dialogs instead.
      window_failed_ = true;
      return;
    }
    window_ = std::move(*opened);
  }

  // Sends the view only once the page is ready and push_for finds it differs from the last JSON
  // sent. last_pushed_ moves ahead before delivery. On failure it is put back only if no later
  // push replaced it, so the next pass retries. A delivered view also releases a show waiting in
  // show_pending_.
  void push() {
    if (!window_ || !page_ready_ || !model_.view) return;
    auto p = push_for(*model_.view, last_pushed_);
    if (!p) return;
    const std::string previous = last_pushed_;
    last_pushed_ = p->json;
    window_->run_script(p->script, [this, json = p->json, previous](core::Result<void> done) {
      if (!done) {
        window_log()->warn("window: {}", done.error().message());
        if (last_pushed_ == json) last_pushed_ = previous;
        return;
      }
      window_log()->debug("window: view delivered ({} bytes)", json.size());
      if (show_pending_ && window_) {
        show_pending_ = false;
        window_->show();
      }
    });
  }

  // With a window whose page has not loaded, the show waits for the first delivered view. With no
  // window, a dialog stands in: the pairing code while one is current, the status text otherwise.
  // Any show marks the first run as done.
  void show() {
    if (window_) {
      if (page_loaded_ || show_pending_) {
        show_pending_ = false;
        window_->show();
      } else {
        show_pending_ = true;
      }
    } else if (model_.pairing) {
      const auto d = pairing_dialog_text(model_.pairing->code, port_);
      desktop_.show_dialog(d.text, d.caption);
    } else {
      const auto d = status_dialog_text(model_.view ? &*model_.view : nullptr, DOWNLOAD_PAGE);
      desktop_.show_dialog(d.text, d.caption);
    }
    if (options_.first_run) first_run::mark_once(data_dir_, first_run::FIRST_RUN_DONE);
  }

  void update_tray() {
    if (!tray_) return;
    tray_->set_tooltip(tray_tooltip(tray_status(*state_, registration::native_host_registered())));
    // The icon is remade only when the state or theme changed; the attention flag, tooltip and
    // menu are set on every call.
    const auto [icon, light] = tray_icon_state(*state_, model_.pairing.has_value());
    if (icon != icon_state_ || light != light_) {
      icon_state_ = icon;
      light_ = light;
      // An image that cannot be made keeps the old one until the state changes again.
      if (auto images = tray_icon_image(icon, light)) tray_->set_icon(std::move(*images));
    }
    tray_->set_needs_attention(icon == TrayIconState::Attention);
    console_shown_ = console_url(*state_).has_value();
    tray_->set_menu(menu_entries());
  }

  void on_desktop_color_scheme() {
    const bool dark = platform::desktop_prefers_dark();
    log()->info("the desktop prefers a {} colour scheme", dark ? "dark" : "light");
    // Only a window that follows the system theme is re-themed; a chosen light or dark theme is
    // left alone.
    if (window_ && stored_theme() == Theme::System) window_->set_theme(Theme::System);
    update_tray();
  }

  void schedule_wake(uint64_t now, bool visible) {
    WakeFacts w;
    w.pairing_on_display = model_.pairing.has_value();
    w.visible = visible;
    w.now = now;
    const uint64_t until = state_->paused_until.load();
    // A pause deadline is passed on only while it lies ahead.
    if (now < until) w.pause_deadline = until;
    if (model_.toast) w.toast_deadline = model_.toast->deadline;
    w.monotonic_now = state_->monotonic.now();
    const auto delay = next_wake_delay(w);
    // Removing the old source first keeps a single timer pending.
    if (timer_ != 0) g_source_remove(timer_);
    // A delay below 1 ms is raised to 1, so a deadline already past still waits 1 ms instead of 0.
    timer_ = g_timeout_add(static_cast<guint>(std::max<int64_t>(1, delay.count())), [](gpointer self) -> gboolean {
      static_cast<Shell*>(self)->on_timer();
      return G_SOURCE_REMOVE;
    }, this);
  }

  [[noreturn]] void quit() {
    log()->info("quitting");
    // Closing the proxy comes first, so the listener thread stops posting show requests.
    proxy_.close();
    stop_([this] {
      tray_.reset();
      window_.reset();
    });
    // GTK's and WebKit's threads still run in the desktop module, and other
    // threads (the update task) may too: end without running destructors under them.
    log()->flush();
    std::_Exit(0);
  }

  // Lies outside the 1 to 5 range of dbus_menu_id, so item_id_for_dbus finds no item for the
  // separator.
  static constexpr int32_t SEPARATOR_ID = 100;
  static inline Shell* instance_ = nullptr;

  desktop::Desktop& desktop_;
  std::shared_ptr<api::state::AppState> state_;
  uint16_t port_;
  std::function<void(const std::function<void()>&)> stop_;
  fs::path data_dir_;
  ShellOptions options_;
  EventProxy proxy_;

  RefreshModel model_;
  std::optional<update::release::UpdateOffer> offer_;
  // Shared with perform_command together with the model and the offer, and cleared when an update
  // result arrives.
  bool update_task_running_ = false;
  std::optional<AutostartRecord> autostart_;
  std::unique_ptr<platform::StatusNotifier> tray_;
  std::unique_ptr<platform::ColorSchemeWatch> color_scheme_;
  std::unique_ptr<webview_window::AppWindow> window_;
  // The JSON of the last view handed to the page; empty makes the next push send the whole view.
  std::string last_pushed_;
  bool page_loaded_ = false;
  bool show_pending_ = false;
  // Set with page_loaded_ when the page reports ready; push checks this one, show checks
  // page_loaded_.
  bool page_ready_ = false;
  bool window_failed_ = false;
  bool console_shown_ = false;
  TrayIconState icon_state_ = TrayIconState::Normal;
  bool light_ = true;
  // 0 means no timer is pending.
  guint timer_ = 0;
};

}  // namespace

// Each item's enumerator plus one, so Open is 1 and Quit is 5; an unknown id gives 0.
int32_t dbus_menu_id(std::string_view item_id) {
  const auto item = menu_item_from_id(item_id);
  return item ? static_cast<int32_t>(*item) + 1 : 0;
}

// Any id outside 1 to 5, the separator's 100 included, gives none, so forward_menu_event drops the
// click.
std::optional<std::string> item_id_for_dbus(int32_t menu_id) {
  for (const MenuItem item : {MenuItem::Open, MenuItem::PauseResume, MenuItem::Pair, MenuItem::Console, MenuItem::Quit})
    if (static_cast<int32_t>(item) + 1 == menu_id) return std::string(menu_item_id(item));
  return std::nullopt;
}

void listen_for_show_requests(EventProxy proxy, paths::ShowEvent& event) {
  for (;;) {
    auto woke = event.wait();
    // Stops when the wait fails or reports false, or once quit has closed the proxy; each wake
    // posts one ShowWindow.
    if (!woke || !*woke || proxy.closed()) return;
    proxy.post(event::ShowWindow{});
  }
}

void forward_menu_event(const EventProxy& proxy, int32_t menu_id) {
  if (auto id = item_id_for_dbus(menu_id)) proxy.post(event::Menu{*id});
}

void forward_tray_icon_event(const EventProxy& proxy, event::MouseButton button) {
  proxy.post(event::TrayIcon{button, event::ButtonState::Up});
}

core::Result<void> run(ShellStart start, ShellOptions options) {
  auto desktop = HALVESTA_TRY(load_desktop());
  // The shell is never deleted, since both the loop's end and quit end the process with _Exit.
  auto* shell = new Shell(std::move(start), std::move(options), *desktop);  // lives until the process ends
  shell->start();
  desktop->run();
  std::_Exit(0);
}

}  // namespace halvesta_agent::tray
