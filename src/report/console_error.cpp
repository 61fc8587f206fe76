/*
 * Turns a ConsoleError into text for people and into a core::Error for callers that branch on
 * kind. to_error reuses the display text as the error's cause, so the two never disagree.
 */
#include "report/console_error.h"

namespace report {

std::string console_error_text(const ConsoleError& e) {
  using Kind = ConsoleError::Kind;
  // Every case returns, so the empty string below is reached only for a Kind value outside the six
  // enumerators. Refused joins message and code, so an empty message gives "refused the request:
  // (refused)" with two spaces.
  switch (e.kind) {
    case Kind::InsecureUrl: return "the console URL must be an https:// URL";
    case Kind::Unauthorized: return "the console does not accept this device (unknown, revoked or wrong key)";
    case Kind::Refused: return "the console refused the request: " + e.message + " (" + e.code + ")";
    case Kind::Server: return "the console answered " + std::to_string(e.status);
    case Kind::Transport: return "the console could not be reached: " + e.text;
    case Kind::TooLarge: return "the console sent more than " + std::to_string(e.limit) + " bytes";
  }
  return {};
}

core::Error to_error(const ConsoleError& e) {
  using Kind = ConsoleError::Kind;
  // Other survives only for a value outside the six enumerators, since every named kind overwrites
  // it below.
  core::ErrorKind kind = core::ErrorKind::Other;
  switch (e.kind) {
    case Kind::InsecureUrl: kind = core::ErrorKind::InvalidInput; break;
    case Kind::Unauthorized: kind = core::ErrorKind::Permission; break;
    case Kind::Refused: kind = core::ErrorKind::InvalidInput; break;
    case Kind::Server: kind = core::ErrorKind::Unavailable; break;
    case Kind::Transport: kind = core::ErrorKind::Unavailable; break;
    case Kind::TooLarge: kind = core::ErrorKind::TooLarge; break;
  }
  return core::Error(kind, console_error_text(e));
}

}  // namespace report
