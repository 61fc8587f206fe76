#pragma once
// Access to the ONNX Runtime C API (version 17) and the process's one environment.
#include <string>

#include <onnxruntime_c_api.h>

#include "core/error.h"

namespace infer::ort {

// The API table of version 17, or null when the runtime does not serve it.
const OrtApi* api();

// The process-wide environment, created on first use ("halvesta-agent", errors only,
// telemetry events on) and kept until the process ends. Concurrent first callers
// wait for one creation; a failed creation is retried by the next call.
core::Result<OrtEnv*> environment();

// The runtime's message of a failed call; releases the status.
std::string take_message(OrtStatus* status);
// The same as an error, its kind from the runtime's error code.
core::Error take_error(OrtStatus* status);

// Number of environments this process has created (for tests: stays at 1).
int environments_created();

}  // namespace infer::ort
