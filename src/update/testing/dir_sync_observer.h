#pragma once
// Lets a test see each folder flush of the bundle steps; none by default.
#include "update/dir_sync_hook.h"

namespace update {

void set_dir_sync_observer(DirSyncObserver observer);

}  // namespace update
