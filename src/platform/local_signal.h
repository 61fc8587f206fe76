#pragma once
// A per-user wake-up signal over a Unix-domain stream socket.
//
// The listener owns a socket file in a private folder; a signaller connects and
// sends one byte. The listener counts only peers of its own user (SO_PEERCRED)
// and takes every connection that is pending when it wakes, so signals that come
// before it wakes fold into one, like an auto-reset event.
//
// Creating a listener replaces whatever file has the name: callers make sure
// that only one process creates it (the agent does so under its lock), and a
// stale file left by a killed process is simply replaced.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/private_dir.h"
#include "platform/unique_fd.h"

namespace platform {

class SignalListener {
 public:
  // Binds and listens at `name` in `dir` (the socket file is made 0600).
  static core::Result<SignalListener> create(const OpenDir& dir, const std::string& name);

  SignalListener(SignalListener&&) noexcept = default;
  SignalListener& operator=(SignalListener&& other) noexcept;
  // Removes the socket file unless another listener has replaced it since.
  ~SignalListener() { remove_file(); }

  // Blocks until a signal of this user arrives (true), the time limit passes or
  // stop() was called (false). No limit: waits for ever.
  core::Result<bool> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Makes a blocked wait, and every later one, return false. Any thread.
  void stop();

 private:
  SignalListener() = default;
  core::Result<bool> take_pending();
  void remove_file();

  UniqueFd listen_fd_;
  UniqueFd stop_fd_;  // an eventfd
  UniqueFd dir_fd_;
  std::string name_;
  ino_t inode_ = 0;
  dev_t device_ = 0;
};

enum class SignalAttempt {
  Delivered,  // a listener's socket took the byte
  NotYet,     // no listener: no file, a stale file, or a full backlog
};

// One attempt to signal the listener at `name` in `dir`. Failures other than
// "not yet" (another user's folder: Permission) are errors.
core::Result<SignalAttempt> send_signal(const OpenDir& dir, const std::string& name);

}  // namespace platform
