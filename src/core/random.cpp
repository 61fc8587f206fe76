/*
 * Draws bytes from getrandom, builds version-4 UUIDs from them and reads the system wall clock;
 * SystemClock is used through a single shared instance.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/encoding.h"

namespace core {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so each pass resumes at the offset reached;
    // EINTR retries, and any other failure ends the process.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the OS random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Sets the high nibble of byte 6 to 4, the version; the next step sets the top two bits of byte
  // 8 to binary 10, the variant.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

uint64_t SystemClock::now_unix() const {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t SystemClock::now_unix_millis() const {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace core
