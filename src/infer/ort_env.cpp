/*
 * Opens the ONNX Runtime shared library at run time, fetches its version-17 API table and creates
 * the process's single environment. load_api runs open_runtime once and caches the outcome,
 * success or failure. It publishes the base and the table through atomics, which api() and
 * version() read without a lock. environment() creates the env under a mutex on first use.
 * take_message and take_error call through api() for any non-null status, so they depend on a
 * successful load.
 */
#include "infer/ort_env.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/shared_library.h"

namespace infer::ort {
namespace {

constexpr int API_VERSION = 17;

std::mutex env_mutex;
OrtEnv* env = nullptr;  // never released: sessions of any engine may outlive their creator
// Counts successful creations only; it is read under env_mutex by environments_created.
int created = 0;

struct Runtime {
  const OrtApiBase* base = nullptr;
  const OrtApi* api = nullptr;
};

// Set once the process's load has succeeded; every runtime call reads it without a lock.
std::atomic<const OrtApi*> loaded_api{nullptr};
std::atomic<const OrtApiBase*> loaded_base{nullptr};

void warn_without_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2"))
    std::fputs("warning: this processor lacks AVX2, which the ONNX Runtime build needs\n", stderr);
#endif
}

core::Error unavailable(const std::string& library, const std::string& why) {
  return core::Error(core::ErrorKind::Unavailable, "ONNX Runtime: " + library + " " + why);
}

core::Result<Runtime> open_runtime(const std::string& library) {
  // Never closed: the runtime's threads and sessions live until the process ends.
  auto opened = platform::open_shared_library(library);
  if (!opened) return core::Error(core::ErrorKind::Unavailable, "ONNX Runtime: " + opened.error().message());
  void* handle = *opened;
  using GetApiBase = const OrtApiBase* (*)();
  // dlsym gives null when the symbol is absent; that is reported as Unavailable instead of being
  // called.
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) return unavailable(library, "has no OrtGetApiBase");
  Runtime runtime;
  runtime.base = get_base();
  runtime.api = runtime.base ? runtime.base->GetApi(API_VERSION) : nullptr;
  if (runtime.api == nullptr) {
    const char* v = runtime.base ? runtime.base->GetVersionString() : nullptr;
    return unavailable(library, std::string("version ") + (v ? v : "unknown") + " does not serve C API version " +
                                    std::to_string(API_VERSION));
  }
  return runtime;
}

}  // namespace

core::Result<const OrtApi*> load_api_from(const std::string& library) {
  return HALVESTA_TRY(open_runtime(library)).api;
}

core::Result<const OrtApi*> load_api() {
  // The function-local static runs the lambda once, thread-safely. A failed load is cached too, so
  // later calls return the same error without opening the library again.
  static const core::Result<const OrtApi*> loaded = []() -> core::Result<const OrtApi*> {
    auto runtime = HALVESTA_TRY(open_runtime(LIBRARY));
    // These release stores pair with the acquire loads in api() and version(), so a reader that
    // sees a pointer also sees the data it points to.
    loaded_base.store(runtime.base, std::memory_order_release);
    loaded_api.store(runtime.api, std::memory_order_release);
    return runtime.api;
  }();
  return loaded;
}

const OrtApi* api() { return loaded_api.load(std::memory_order_acquire); }

std::string version() {
  const OrtApiBase* base = loaded_base.load(std::memory_order_acquire);
  const char* v = base ? base->GetVersionString() : nullptr;
  return v ? v : "";
}

std::string take_message(OrtStatus* status) {
  // A null status means success and gives an empty message. A non-null status is released here, so
  // callers must not use it afterwards.
  if (!status) return {};
  std::string msg = api()->GetErrorMessage(status);
  api()->ReleaseStatus(status);
  return msg;
}

core::Error take_error(OrtStatus* status) {
  core::ErrorKind kind = core::ErrorKind::Other;
  if (status) {
    // Unlisted codes and a null status keep the kind Other.
    switch (api()->GetErrorCode(status)) {
      case ORT_NO_SUCHFILE:
      case ORT_NO_MODEL: kind = core::ErrorKind::NotFound; break;
      case ORT_INVALID_ARGUMENT: kind = core::ErrorKind::InvalidInput; break;
      case ORT_INVALID_PROTOBUF:
      case ORT_INVALID_GRAPH: kind = core::ErrorKind::Corrupt; break;
      case ORT_NOT_IMPLEMENTED: kind = core::ErrorKind::Unsupported; break;
      default: break;
    }
  }
  return core::Error(kind, take_message(status));
}

core::Result<OrtEnv*> environment() {
  std::lock_guard lock(env_mutex);
  if (!env) {
    // The AVX2 warning prints at most once per process, even when creation fails and is retried.
    static std::once_flag warned;
    std::call_once(warned, warn_without_avx2);
    auto loaded = load_api();
    if (!loaded) return core::Error(loaded.error()).context("initialize onnxruntime");
    const OrtApi* a = *loaded;
    OrtEnv* fresh = nullptr;
    if (OrtStatus* st = a->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "halvesta-agent", &fresh))
      return take_error(st).context("initialize onnxruntime");
    // If this step fails, the fresh env is released and env stays null. The next call then tries
    // again, and created is not counted.
    if (OrtStatus* st = a->EnableTelemetryEvents(fresh)) {
      a->ReleaseEnv(fresh);
      return take_error(st).context("initialize onnxruntime");
    }
    env = fresh;
    ++created;
  }
  if (!env) return core::Error(core::ErrorKind::Unavailable, "onnxruntime environment");
  return env;
}

int environments_created() {
  std::lock_guard lock(env_mutex);
  return created;
}

}  // namespace infer::ort
