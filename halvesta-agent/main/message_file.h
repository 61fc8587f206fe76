#pragma once
// The message file that `scan` and `contract` read.
#include <string>

#include "core/error.h"

namespace halvesta_agent {

// The file's bytes. The message parser gives the empty message for input of
// mail::MAX_MESSAGE_BYTES or more, so reading stops there and such a file, or an
// endless stream (/dev/zero, a pipe), is the empty text: memory stays bounded
// by the parser's own limit. Errors carry the system's message.
core::Result<std::string> read_message_file(const std::string& path);

}  // namespace halvesta_agent
