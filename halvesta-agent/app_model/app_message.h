#pragma once
// Messages that the app page posts to the agent: a JSON object
// {"action", "id"?, "value"?} or a bare action word. Each accepted message
// becomes one `AppCommand`, posted to the shell's loop; everything else is
// dropped silently (nothing is logged or answered).
#include <optional>
#include <string>
#include <string_view>

#include "app_model/app_commands.h"

namespace halvesta_agent::app_model {

// The address under which the app's page and assets are served.
inline constexpr std::string_view APP_ORIGIN = "halvesta://app";

// True when the address begins with the app origin followed by "/" (byte-wise,
// case-sensitive). The same rule filters the web view's navigations.
bool is_app_url(std::string_view address);

struct AppMessage {
  std::string action;
  std::optional<std::string> id;     // present only when a JSON string
  std::optional<std::string> value;  // present only when a JSON string
  bool operator==(const AppMessage&) const = default;
};

// The message text, trimmed of Unicode white space: a text that begins with "{"
// must be a JSON object with a string "action" (else none); any other text is
// the action word itself.
std::optional<AppMessage> read_app_message(std::string_view text);

// The command an action word asks for under its id and value rules; none for an
// unknown word or a missing or invalid id or value.
std::optional<AppCommand> command_for_message(const AppMessage& message);

// The origin check, the reading and the command together.
std::optional<AppCommand> app_command(std::string_view page_address, std::string_view text);

// Posts the message's command as `event::App` through the proxy, or drops it.
void parse_app_message(const EventProxy& proxy, std::string_view page_address, std::string_view text);

}  // namespace halvesta_agent::app_model
