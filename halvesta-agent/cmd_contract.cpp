// `contract EML`: what feature extraction makes of one message, as the JSON
// contract document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "commands.h"
#include "core/files.h"
#include "features/contract.h"
#include "features/message_features.h"

namespace halvesta_agent {
namespace {

// The message parser refuses 4 GiB or more and then yields the empty message,
// the same record as no bytes at all. Reading stops at that size, so a huge
// file or an endless source (/dev/zero, a pipe) cannot exhaust memory.
constexpr uint64_t MAX_MESSAGE_BYTES = (uint64_t{1} << 32) - 1;

// The file's bytes, or empty text when it holds more than MAX_MESSAGE_BYTES.
core::Result<std::string> read_message(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_MESSAGE_BYTES) {
    ::close(fd);
    return std::string();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::os_error(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > MAX_MESSAGE_BYTES) {
      ::close(fd);
      return std::string();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

int run_contract(const cli::Contract& args) {
  auto raw = read_message(args.eml);
  if (!raw) return report_error(std::move(raw).error().context("cannot read " + args.eml.string()));
  const features::SenderHistory history{args.prior, args.first_contact, args.name_seen_other_domain};
  std::cout << features::contract_text(features::analyse_message(*raw, history)) << std::flush;
  // A document that never reached its reader (a full disk, a closed pipe) is no success.
  if (!std::cout) return report_error(core::Error(core::ErrorKind::Io, "write standard output"));
  return 0;
}

}  // namespace halvesta_agent
