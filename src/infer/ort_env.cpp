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

core::Error take_error(OrtStatus* status) {
  core::ErrorKind kind = core::ErrorKind::Other;
  if (status) {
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
    static std::once_flag warned;
    std::call_once(warned, warn_without_avx2);
    const OrtApi* a = api();
    if (!a) return core::Error(core::ErrorKind::Unavailable, "Failed to initialize ORT API");
    OrtEnv* fresh = nullptr;
    if (OrtStatus* st = a->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "halvesta-agent", &fresh))
      return take_error(st).context("initialize onnxruntime");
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
