/*
 * Raises the soft descriptor limit to the hard one and reports the limit in effect, with unlimited
 * given as the largest uint64_t.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <limits>

namespace platform {

std::optional<uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // An unlimited soft limit, or one already at the hard limit, is left as it is.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform
