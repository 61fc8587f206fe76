#pragma once
// Opening a shared library at run time, for the heavy ones that only some
// commands need, so that the program need not link them.
#include <string>

#include "core/error.h"

namespace platform {

// Opens the library `soname` (never closed), looking where the loader looks
// for the program's own linked libraries: LD_LIBRARY_PATH, the program's
// RUNPATH, the system's folders, then the loader's cache. dlopen alone would
// use the RUNPATH of its caller, which a sanitizer's dlopen interceptor is.
// Its symbols stay local to it. Errors (Unavailable): "<soname> does not load: "
// and the loader's reason.
core::Result<void*> open_shared_library(const std::string& soname);

}  // namespace platform
