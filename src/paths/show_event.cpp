/*
 * Gives each data folder its own show-window signal name and reaches it through the user's private
 * runtime folder for the app. The data folder's canonical path is hashed with FNV-1a into a socket
 * name. create_show_event makes a listener under that name, and signal_show_event sends to the
 * same name until the agent is reached or the deadline passes. The two sides share no state: each
 * derives the name from the data folder alone.
 */
#include "paths/show_event.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "core/text.h"
#include "platform/private_dir.h"

namespace paths {

namespace {

constexpr std::string_view RUNTIME_APP = "halvesta";
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

std::string canonical_text(const std::filesystem::path& dir) {
  std::string path = dir.native();
  // realpath returns a malloc'd buffer, so std::free releases it; when it fails, for example on a
  // missing folder, the path is hashed as given.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) path = real.get();
  std::string text = core::text::sanitize_utf8(path);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string hash_hex(const std::filesystem::path& data_dir) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  uint64_t h = fnv1a_64(canonical_text(data_dir));
  std::string hex(16, '0');
  // Fills from the last digit backwards, four bits per step, so leading zeros are kept: a hash of
  // 0xff gives "00000000000000ff".
  for (int i = 15; i >= 0; --i, h >>= 4) hex[static_cast<size_t>(i)] = DIGITS[h & 0xf];
  return hex;
}

}  // namespace

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string show_socket_name(const std::filesystem::path& data_dir) {
  return "show-" + hash_hex(data_dir) + ".sock";
}

core::Result<ShowEvent> create_show_event(const std::filesystem::path& data_dir, const platform::UserContext& user) {
  auto dir = HALVESTA_TRY(platform::open_runtime_dir(user, RUNTIME_APP));
  return platform::SignalListener::create(dir, show_socket_name(data_dir));
}

core::Result<bool> signal_show_event(const std::filesystem::path& data_dir, std::chrono::milliseconds limit,
                                     const platform::UserContext& user) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const std::string name = show_socket_name(data_dir);
  auto dir = HALVESTA_TRY(platform::open_runtime_dir(user, RUNTIME_APP));
  for (;;) {
    auto attempt = HALVESTA_TRY(platform::send_signal(dir, name));
    if (attempt == platform::SignalAttempt::Delivered) return true;
    // The deadline is checked only after a send, so a limit of zero still makes one attempt.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

}  // namespace paths
