// `contract EML`: what feature extraction makes of one message, as the JSON
// contract document.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "main/commands.h"
#include "core/files.h"
#include "features/contract.h"
#include "features/message_features.h"
#include "main/message_file.h"

namespace halvesta_agent {
namespace {

}  // namespace

int run_contract(const cli::Contract& args) {
  auto raw = read_message_file(args.eml);
  if (!raw) return report_error(std::move(raw).error().context("cannot read " + args.eml.string()));
  const features::SenderHistory history{args.prior, args.first_contact, args.name_seen_other_domain};
  std::cout << features::contract_text(features::analyse_message(*raw, history)) << std::flush;
  // A document that never reached its reader (a full disk, a closed pipe) is no success.
  if (!std::cout) return report_error(core::Error(core::ErrorKind::Io, "write standard output"));
  return 0;
}

}  // namespace halvesta_agent
