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

struct ContractArgs {
  std::string eml;
  bool first_contact = false;
  bool name_seen_other_domain = false;
  uint32_t prior = 0;
};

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

// CLI11 reads integers with strtoull's base 0, so "010" would be eight and
// "0x10" sixteen. Counts on this command line are decimal: accept an optional
// '+' and digits only, and hand the converter the digits without leading zeros.
std::string decimal_only(std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return "not a decimal number: " + text;
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  text = std::string(digits.substr(first));
  return {};
}

int run_contract(const ContractArgs& args) {
  auto raw = read_message(args.eml);
  if (!raw) return report_error(std::move(raw).error().context("cannot read " + args.eml));
  const features::SenderHistory history{args.prior, args.first_contact, args.name_seen_other_domain};
  std::cout << features::contract_text(features::analyse_message(*raw, history)) << std::flush;
  // A document that never reached its reader (a full disk, a closed pipe) is no success.
  if (!std::cout) return report_error(core::Error(core::ErrorKind::Io, "write standard output"));
  return 0;
}

const RegisterCommand contract_command([](CLI::App& app) -> std::function<int()> {
  auto args = std::make_shared<ContractArgs>();
  CLI::App* sub =
      app.add_subcommand("contract", "Print the contract output (views, URLs, features) for one .eml file as JSON");
  sub->add_option("EML", args->eml, "Path to an RFC 822 message")->required()->type_name("");
  // add_flag sets its own multi-option policy; a flag given twice is still an error.
  sub->add_flag("--first-contact", args->first_contact, "Mark the sender as never seen before (feature 52)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  sub->add_flag("--name-seen-other-domain", args->name_seen_other_domain,
                "Mark the display name as previously seen with another domain (feature 53)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  sub->add_option("--prior", args->prior, "Number of prior messages from this sender (feature 54)")
      ->type_name("PRIOR")
      ->capture_default_str()
      ->transform(CLI::Validator(decimal_only, ""));
  return [args] { return run_contract(*args); };
});

}  // namespace
}  // namespace halvesta_agent
