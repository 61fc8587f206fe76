#pragma once
// What the message parser reads of single MIME parts: type, decoded text,
// top-level header list and the attachment walk.
#include <optional>
#include <string>
#include <vector>

#include "mail/message.h"
#include "mail/mime.h"

namespace mail {

// "type/subtype" in ASCII lower case; "message/rfc822" for a nested message
// without Content-Type; "text/plain" without a usable Content-Type.
std::string part_mime_type(const mime::Part& part);

// Transfer-decoded body, then decoded with the part's charset (UTF-8 without).
std::string decode_part_charset(const mime::Part& part);

// Top-level header fields: ASCII lower-case names, values as UTF-8 with
// white space collapsed.
std::vector<MailHeader> read_headers(const mime::Message& message);

// Walks the body candidates (parts that are neither multipart containers nor
// inside a nested message), skipping the part chosen as the body.
struct AttachmentCursor {
  std::vector<const mime::Part*> candidates;
  size_t position = 0;
  const mime::Part* body_part = nullptr;  // none when no body part was chosen
  bool size_header_trusted = false;       // ParseOptions::size_header_trusted
};

std::optional<MailAttachment> next_attachment(AttachmentCursor& cursor);

}  // namespace mail
