#pragma once
// Helpers for tests that drive real command-line clients (curl, openssl).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/peers/temp_dir.h"

namespace api::testing {

struct CommandResult {
  int status = -1;
  std::string out;  // standard output (standard error too when asked in the command)
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  int rc = ::pclose(pipe);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

struct TempDir : peers::TempDir {
  TempDir() : peers::TempDir("halvesta-api") {}
};

}  // namespace api::testing
