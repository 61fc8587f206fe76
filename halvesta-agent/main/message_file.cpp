/*
 * Reads at most MAX_MESSAGE_BYTES - 1 bytes; a TooLarge error becomes the empty message and other
 * errors pass through unchanged.
 */
#include "main/message_file.h"

#include "core/files.h"
#include "mail/message.h"

namespace halvesta_agent {

core::Result<std::string> read_message_file(const std::string& path) {
  auto raw = core::read_file(path, mail::MAX_MESSAGE_BYTES - 1);
  if (!raw && raw.error().is(core::ErrorKind::TooLarge)) return std::string();
  return raw;
}

}  // namespace halvesta_agent
