#include "infer/ort_env.h"

#include <cstdio>
#include <mutex>

namespace infer::ort {
namespace {

constexpr int API_VERSION = 17;

std::mutex env_mutex;
OrtEnv* env = nullptr;  // never released: sessions of any engine may outlive their creator
int created = 0;

void warn_without_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2"))
    std::fputs("warning: this processor lacks AVX2, which the ONNX Runtime build needs\n", stderr);
#endif
}

}  // namespace

const OrtApi* api() {
  static const OrtApi* table = OrtGetApiBase()->GetApi(API_VERSION);
  return table;
}

std::string take_message(OrtStatus* status) {
  if (!status) return {};
  std::string msg = api()->GetErrorMessage(status);
  api()->ReleaseStatus(status);
  return msg;
}

core::Result<OrtEnv*> environment() {
  std::lock_guard lock(env_mutex);
  if (!env) {
    static std::once_flag warned;
    std::call_once(warned, warn_without_avx2);
    const OrtApi* a = api();
    if (!a) return core::Error("Failed to initialize ORT API");
    OrtEnv* fresh = nullptr;
    if (OrtStatus* st = a->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "halvesta-agent", &fresh))
      return core::Error(take_message(st)).context("initialize onnxruntime");
    if (OrtStatus* st = a->EnableTelemetryEvents(fresh)) {
      a->ReleaseEnv(fresh);
      return core::Error(take_message(st)).context("initialize onnxruntime");
    }
    env = fresh;
    ++created;
  }
  if (!env) return core::Error("onnxruntime environment");
  return env;
}

int environments_created() {
  std::lock_guard lock(env_mutex);
  return created;
}

}  // namespace infer::ort
