/*
 * Turns a text posted by the app page into at most one AppCommand and posts it to the shell's
 * loop. app_command first checks that the page address lies under the app origin. read_app_message
 * then trims the text and reads either a JSON object or a bare word. command_for_message looks the
 * word up in the table of plain words, then among the words that need an id or a value.
 * parse_app_message wraps the result as event::App for the proxy; a failure at any step drops the
 * message.
 */
#include "app_model/app_message.h"

#include <array>
#include <utility>

#include "core/json.h"
#include "core/text.h"

namespace halvesta_agent::app_model {

namespace {

// Words that carry no id or value, with the command each gives.
struct PlainWord {
  std::string_view word;
  AppCommand command;
};

// Built once, on first call, as a function-local static; its 19 entries fill the array size
// exactly, and a word listed here is answered before the special words below are tried.
const std::array<PlainWord, 19>& plain_words() {
  static const std::array<PlainWord, 19> words = {{
      {"nav-overview", cmd::Navigate{Page::Overview}},
      {"nav-mail", cmd::Navigate{Page::Mail}},
      {"nav-activity", cmd::Navigate{Page::Activity}},
      {"nav-model", cmd::Navigate{Page::Model}},
      {"nav-settings", cmd::Navigate{Page::Settings}},
      {"add-extension", cmd::AddExtension{}},
      {"add-outlook", cmd::AddOutlook{}},
      {"check-updates", cmd::CheckUpdates{}},
      {"pair", cmd::Pair{}},
      {"cancel-pairing", cmd::CancelPairing{}},
      {"done", cmd::Done{}},
      {"dismiss-milestone", cmd::DismissMilestone{}},
      {"pause", cmd::Pause{}},
      {"resume", cmd::Resume{}},
      {"open-console", cmd::OpenConsole{}},
      {"help", cmd::Help{}},
      {"quit", cmd::Quit{}},
      {"hide", cmd::Hide{}},
      {"ready", cmd::Ready{}},
  }};
  return words;
}

// A member that is missing or not a string (a number, a boolean, null, an object) reads as none,
// so {"action":"theme","value":1} has no value.
std::optional<std::string> string_member(const core::json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool is_app_url(std::string_view address) {
  return address.size() > APP_ORIGIN.size() && address.substr(0, APP_ORIGIN.size()) == APP_ORIGIN &&
         address[APP_ORIGIN.size()] == '/';
}

std::optional<AppMessage> read_app_message(std::string_view text) {
  std::string_view trimmed = core::text::trim_white_space(text);
  // After trimming, any text not starting with "{" is taken whole as the action word, with no id
  // or value; an empty text gives an empty action, which no word matches later.
  if (!trimmed.starts_with('{')) return AppMessage{std::string(trimmed), std::nullopt, std::nullopt};
  auto parsed = core::json::parse(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto action = string_member(*parsed, "action");
  if (!action) return std::nullopt;
  return AppMessage{std::move(*action), string_member(*parsed, "id"), string_member(*parsed, "value")};
}

std::optional<AppCommand> command_for_message(const AppMessage& message) {
  const std::string& word = message.action;
  for (const auto& plain : plain_words()) {
    if (plain.word == word) return plain.command;
  }
  if (word == "open-download") {
    // Only the id "update" turns a download request into the update install; any other id, or
    // none, opens the download.
    if (message.id == "update") return cmd::InstallUpdate{};
    return cmd::OpenDownload{};
  }
  if (word == "remove-client") {
    if (!message.id || message.id->empty()) return std::nullopt;
    return cmd::RemoveClient{*message.id};
  }
  if (word == "autostart") {
    // Only the exact strings count: a JSON boolean true is not a string, so it leaves value empty
    // and gives none.
    if (message.value == "true") return cmd::SetAutostart{true};
    if (message.value == "false") return cmd::SetAutostart{false};
    return std::nullopt;
  }
  if (word == "theme") {
    if (!message.value) return std::nullopt;
    auto theme = theme_from_name(*message.value);
    if (!theme) return std::nullopt;
    return cmd::SetTheme{*theme};
  }
  return std::nullopt;
}

std::optional<AppCommand> app_command(std::string_view page_address, std::string_view text) {
  if (!is_app_url(page_address)) return std::nullopt;
  auto message = read_app_message(text);
  if (!message) return std::nullopt;
  return command_for_message(*message);
}

void parse_app_message(const EventProxy& proxy, std::string_view page_address, std::string_view text) {
  if (auto command = app_command(page_address, text)) proxy.post(event::App{std::move(*command)});
}

}  // namespace halvesta_agent::app_model
