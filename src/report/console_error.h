#pragma once
// Why a request to the company console failed, with one display text per kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace report {

struct ConsoleError {
  enum class Kind : uint8_t { InsecureUrl, Unauthorized, Refused, Server, Transport, TooLarge };
  Kind kind = Kind::Transport;
  uint16_t status = 0;  // Refused, Server
  std::string code;     // Refused: the answer's "error", else "refused"
  std::string message;  // Refused: the answer's "message", else ""
  std::string text;     // Transport
  size_t limit = 0;     // TooLarge: the byte limit

  static ConsoleError insecure_url() { return make(Kind::InsecureUrl); }
  static ConsoleError unauthorized() { return make(Kind::Unauthorized); }
  static ConsoleError refused(uint16_t status, std::string code, std::string message) {
    ConsoleError e = make(Kind::Refused);
    e.status = status;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
  }
  static ConsoleError server(uint16_t status) {
    ConsoleError e = make(Kind::Server);
    e.status = status;
    return e;
  }
  static ConsoleError transport(std::string text) {
    ConsoleError e = make(Kind::Transport);
    e.text = std::move(text);
    return e;
  }
  static ConsoleError too_large(size_t limit) {
    ConsoleError e = make(Kind::TooLarge);
    e.limit = limit;
    return e;
  }
  static ConsoleError make(Kind kind) {
    ConsoleError e;
    e.kind = kind;
    return e;
  }

  bool operator==(const ConsoleError&) const = default;
};

std::string console_error_text(const ConsoleError& error);

// The failure as a core::Error: the display text as its cause, with a kind that
// callers can branch on (Unauthorized is Permission, a refusal InvalidInput, a
// server or transport failure Unavailable, TooLarge TooLarge).
core::Error to_error(const ConsoleError& error);

template <class T>
using ConsoleResult = core::Result<T, ConsoleError>;

}  // namespace report
