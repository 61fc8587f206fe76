#include "platform/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {
namespace {

// The folders of the program's library search path in the loader's order, with
// $ORIGIN and the like already expanded.
std::vector<std::string> program_search_path() {
  void* self = ::dlopen(nullptr, RTLD_LAZY);
  if (self == nullptr) return {};
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo)) return {};
  std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(static_cast<Dl_serinfo*>(std::malloc(size.dls_size)),
                                                         &std::free);
  if (!info) return {};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info.get()) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info.get()) != 0)
    return {};
  std::vector<std::string> dirs;
  for (unsigned i = 0; i < info->dls_cnt; ++i)
    if (info->dls_serpath[i].dls_name != nullptr) dirs.emplace_back(info->dls_serpath[i].dls_name);
  return dirs;
}

}  // namespace

core::Result<void*> open_shared_library(const std::string& soname) {
  constexpr int MODE = RTLD_NOW | RTLD_LOCAL;
  // dlopen("") would hand back the program itself.
  if (soname.empty()) return core::Error(core::ErrorKind::Unavailable, " does not load: no library name");
  // The reason of the first file found that did not load: the one to report,
  // rather than that the cache has no entry.
  std::string first_failure;
  auto failure = [] {
    const char* why = ::dlerror();
    return std::string(why ? why : "unknown error");
  };
  if (soname.find('/') == std::string::npos) {
    for (const std::string& dir : program_search_path()) {
      const std::string file = dir + "/" + soname;
      if (::access(file.c_str(), F_OK) != 0) continue;
      if (void* handle = ::dlopen(file.c_str(), MODE)) return handle;
      if (first_failure.empty()) first_failure = failure();
    }
  }
  // The cache, or a path as given.
  if (void* handle = ::dlopen(soname.c_str(), MODE)) return handle;
  const std::string why = failure();
  return core::Error(core::ErrorKind::Unavailable,
                     soname + " does not load: " + (first_failure.empty() ? why : first_failure));
}

}  // namespace platform
