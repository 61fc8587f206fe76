#pragma once
// The show-window signal of a data folder: the agent creates it and waits on
// it; a second start, the native-messaging host and the local API signal it to
// bring the agent's window to the front.
//
// The name is derived from the data folder alone, so any program that knows the
// folder finds the agent's signal and agents of different folders never wake
// each other. On Linux the signal is a listening Unix-domain socket,
// <runtime folder>/halvesta/show-<16 hex>.sock, in a folder only the user may
// enter (see platform/private_dir.h): another user can neither raise the window
// nor take the name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/local_signal.h"
#include "platform/user_dirs.h"

namespace paths {

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a_64(std::string_view bytes);

// The socket's file name in the runtime folder: "show-", 16 lower-case hex
// digits of the 64-bit FNV-1a hash of the folder's canonical path (realpath, or
// the path unchanged when that fails) as text without trailing "/", and
// ".sock". Letter case is kept: Linux folders that differ only in case are
// different folders.
std::string show_socket_name(const std::filesystem::path& data_dir);

// The agent's end. Waiting threads call wait(); signals that arrive before a
// wait returns fold into one.
using ShowEvent = platform::SignalListener;

// Creates the data folder's signal, replacing a stale one left by a killed
// agent. Call it only while holding the folder's agent.lock: a second call for
// the same folder takes the name from the first.
core::Result<ShowEvent> create_show_event(const std::filesystem::path& data_dir,
                                          const platform::UserContext& user = platform::current_user());

// Signals the running agent of the data folder: true once it was signalled;
// false when no agent appeared within `limit` (tried every 50 ms; a limit of 0
// tries once); an error for anything else (another user's folder).
core::Result<bool> signal_show_event(const std::filesystem::path& data_dir, std::chrono::milliseconds limit,
                                     const platform::UserContext& user = platform::current_user());

}  // namespace paths
