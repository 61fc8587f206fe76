#pragma once
// The point where tests watch folder flushes: called after every successful
// sync_dir with the folder, so a test can record what was on disk at each step.
// Programs never set it; tests set it through update/testing/dir_sync_observer.h.
#include <atomic>
#include <filesystem>

namespace update {

using DirSyncObserver = void (*)(const std::filesystem::path& dir);
extern std::atomic<DirSyncObserver> dir_sync_hook;

}  // namespace update
