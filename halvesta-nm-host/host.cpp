/*
 * Runs the messaging host's loop over stdin and stdout. Each request is a 4-byte little-endian
 * length followed by that many bytes, and it is handled against the per-user data directory. The
 * reply goes out in the same framing. The loop stops at a clean end of input, at the first I/O
 * error, or after answering a truncated or oversized request with an error reply.
 */
#include "host.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "nmhost/handle.h"
#include "paths/data_dir.h"

namespace halvesta_nm_host {
namespace {

// EndAtStart means input ended on a frame boundary, which is a normal stop; EndInside means a
// frame was cut short.
enum class ReadResult { Full, EndAtStart, EndInside, Error };

// Reads exactly `n` bytes, retrying interrupted and short reads.
ReadResult read_exact(int fd, char* out, size_t n, int& err) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadResult::Error;
    }
    // Zero bytes read means end of input. It counts as clean only when nothing of this frame was
    // read yet.
    if (r == 0) return got == 0 ? ReadResult::EndAtStart : ReadResult::EndInside;
    got += static_cast<size_t>(r);
  }
  return ReadResult::Full;
}

std::optional<int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return std::nullopt;
}

std::string describe(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::optional<int> write_reply(int fd, const core::json::Value& reply) {
  std::string text = core::json::write(reply);
  // A reply over the limit is replaced by a ResponseTooLarge error reply, so the frame sent always
  // matches its length.
  if (text.size() > nmhost::MAX_REPLY_BYTES) text = core::json::write(nmhost::error_reply(nmhost::HostError::ResponseTooLarge));
  const auto n = static_cast<uint32_t>(text.size());
  std::string frame(4, '\0');
  // The least significant byte goes first; a 5-byte reply is framed as 05 00 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame += text;
  return write_all(fd, frame);
}

int run_host() {
  auto dir = paths::data_dir();
  if (!dir) {
    static constexpr std::string_view msg = "halvesta-nm-host: no per-user data directory\n";
    (void)write_all(2, msg);
    return 1;
  }
  std::optional<int> failure;
  for (;;) {
    char len_bytes[4];
    int err = 0;
    const ReadResult head = read_exact(0, len_bytes, 4, err);
    // Input ending between frames stops the loop with status 0.
    if (head == ReadResult::EndAtStart) break;
    if (head == ReadResult::Error) {
      failure = err;
      break;
    }
    if (head == ReadResult::EndInside) {
      failure = write_reply(1, nmhost::error_reply(nmhost::HostError::Truncated));
      break;
    }
    uint32_t len = 0;
    // Read back least significant first, so bytes 05 00 00 00 give a length of 5.
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(len_bytes[i]);
    if (len > nmhost::MAX_REQUEST_BYTES) {
      failure = write_reply(1, nmhost::error_reply(nmhost::HostError::RequestTooLarge));
      break;
    }
    std::string body(len, '\0');
    const ReadResult rest = len == 0 ? ReadResult::Full : read_exact(0, body.data(), len, err);
    if (rest == ReadResult::Error) {
      failure = err;
      break;
    }
    if (rest != ReadResult::Full) {
      failure = write_reply(1, nmhost::error_reply(nmhost::HostError::Truncated));
      break;
    }
    // The assignment stores the write error, if any, and stops the loop on it.
    if ((failure = write_reply(1, nmhost::handle_message(body, *dir)))) break;
  }
  // EPIPE means stdout's reader is gone and counts as a normal exit. Other errors are reported
  // with strerror's text, its first letter lowered, for example "bad file descriptor".
  if (!failure || *failure == EPIPE) return 0;
  const std::string line = "halvesta-nm-host: " + describe(*failure) + "\n";
  (void)write_all(2, line);
  return 1;
}

}  // namespace halvesta_nm_host
