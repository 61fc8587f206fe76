#pragma once
// The host's framing: a 4-byte little-endian length, then that many bytes of
// JSON, in both directions; one reply per request, in order.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.h"

namespace halvesta_nm_host {

// Writes one reply frame to `fd`; a reply above the reply limit becomes the
// "response too large" error reply. Returns the errno of a failed write.
std::optional<int> write_reply(int fd, const core::json::Value& reply);

// The whole run: data folder, then frames until the end of input. Exit status.
int run_host();

}  // namespace halvesta_nm_host
