#include "platform/spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "core/os_text.h"

extern char** environ;

namespace platform {

std::vector<std::string> child_environment() {
  static constexpr std::string_view SECRET = "HALVESTA_STORE_KEY_HEX=";
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, SECRET.data(), SECRET.size()) != 0) out.emplace_back(*e);
  return out;
}

core::Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return core::system_error(rc);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return core::ok();
}

}  // namespace platform
