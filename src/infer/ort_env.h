#pragma once
// Access to the ONNX Runtime C API (version 17) and the process's one environment.
//
// The runtime library is opened at the first model load, not linked: loading it
// and running its initialisers costs every command of the agent several MiB and
// milliseconds, and most commands never score a message. The library is found
// by its soname where the loader finds linked ones (platform/shared_library.h):
// the build points the program's RUNPATH at its ONNX Runtime.
#include <string>

#include <onnxruntime_c_api.h>

#include "core/error.h"

namespace infer::ort {

// The runtime library's file name, as the loader looks it up.
inline constexpr const char* LIBRARY = "libonnxruntime.so.1";

// The API table of version 17, opening the runtime on the first call. Errors
// (Unavailable) when the library does not load, lacks its entry point or does
// not serve version 17; the outcome holds for the rest of the process.
core::Result<const OrtApi*> load_api();

// The same for a given library file or name; every call opens it anew, so that
// tests can point it at something else.
core::Result<const OrtApi*> load_api_from(const std::string& library);

// The table that load_api gave; null when it has not succeeded. Whoever holds a
// runtime object got it after a successful load.
const OrtApi* api();

// The loaded runtime's version text ("1.31.1"); empty before a successful load.
std::string version();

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
