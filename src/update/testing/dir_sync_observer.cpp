/*
 * Installs the test's flush observer into the shared dir_sync_hook.
 */
#include "update/testing/dir_sync_observer.h"

namespace update {

void set_dir_sync_observer(DirSyncObserver observer) { dir_sync_hook.store(observer); }

}  // namespace update
