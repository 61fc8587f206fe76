// `pair-code`: arms a six-digit pairing code for the agent of a data folder.
// The running agent reads the code from the store when a client pairs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "main/agent_store.h"
#include "main/commands.h"
#include "core/json.h"
#include "core/random.h"
#include "paths/discovery.h"
#include "store/settings.h"

namespace halvesta_agent {

// Lifetime of an armed code, added to the current time to give the stored expiry.
inline constexpr uint64_t PAIR_CODE_VALID_SECS = 120;

std::string pairing_sentence(std::string_view code, uint16_t port) {
  return "Pairing code " + std::string(code) + " on port " + std::to_string(port) + " (valid 2 minutes)";
}

// The value is reduced modulo one million and zero-padded, so 42 gives "000042"; the eight-byte
// buffer holds six digits and the terminator.
std::string six_digit_code(uint32_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(n % 1'000'000));
  return buf;
}

core::Result<void> run_pair_code(const cli::PairCode& args) {
  auto found = HALVESTA_TRY(data_dir_or_default(args.data_dir));
  const std::filesystem::path data_dir = found;
  const auto running = paths::read_agent_json(data_dir);
  // The running agent's recorded port wins; otherwise the port stored by its last start is used,
  // and neither means the agent never ran here.
  const std::optional<uint16_t> port = running ? std::optional<uint16_t>(running->port) : paths::read_port(data_dir);
  if (!port)
    return core::Error(core::ErrorKind::NotFound,
                       "no port to pair on: the agent has not been started on this computer yet; run "
                       "`halvesta-agent serve` first");
  auto opened = HALVESTA_TRY(open_agent_store(data_dir));

  // Four random bytes are copied into `n` in host byte order, then reduced to six digits.
  const std::string bytes = core::random_bytes(4);
  uint32_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  const std::string code = six_digit_code(n);
  const uint64_t expires = core::SystemClock::instance().now_unix() + PAIR_CODE_VALID_SECS;
  // The code and its expiry are stored as two separate settings, the expiry as decimal Unix
  // seconds.
  HALVESTA_TRY(store::set_setting(*opened, "pair_code", code));
  HALVESTA_TRY(store::set_setting(*opened, "pair_code_expires", std::to_string(expires)));

  const std::string not_running = "The agent is not running; port " + std::to_string(*port) +
                                  " is the one it used last and will use again when started.";
  if (args.json) {
    core::json::Value doc = {{"code", code}, {"expires_unix", expires}, {"port", *port}};
    std::cout << core::json::write(doc) << "\n";
    // In JSON mode the not-running notice goes to standard error, so standard output stays a
    // single JSON document.
    if (!running) std::cerr << not_running << "\n";
  } else {
    std::cout << pairing_sentence(code, *port) << "\n";
    if (!running) std::cout << not_running << "\n";
  }
  return check_stdout();
}

}  // namespace halvesta_agent
