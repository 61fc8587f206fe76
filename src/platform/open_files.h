#pragma once
// The process's limit on open descriptors.
#include <cstdint>
#include <optional>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, as servers do:
// the soft default (1024 on most systems) stays low only for programs that
// still use select(), and a server that holds one descriptor per connection
// would run out long before the hard limit. Gives the soft limit in effect
// afterwards (the old one when raising it failed); none when it cannot be read.
std::optional<uint64_t> raise_open_file_limit();

}  // namespace platform
