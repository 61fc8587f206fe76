// `enroll`: enrols this computer with a company console.
#include <iostream>
#include <iterator>

#include "commands.h"
#include "core/os_text.h"
#include "enroll_token.h"
#include "fs_util.h"
#include "paths/data_dir.h"

namespace halvesta_agent {

core::Result<void> run_enroll(const cli::Enroll& args) {
  auto token = enrolment_token(args.token, std::cin);
  if (!token) return std::move(token).error();
  auto found = data_dir_or_default(args.data_dir);
  if (!found) return std::move(found).error();
  const std::filesystem::path data_dir = *found;
  if (auto made = make_dirs(data_dir, 0700); !made)
    return std::move(made).error().context("create " + core::display_path(data_dir));
  // The enrolment is kept in the store, which this build does not have yet.
  return core::Error(core::ErrorKind::Unsupported, "the store is not built in yet");
}

}  // namespace halvesta_agent
