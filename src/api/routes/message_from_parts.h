#pragma once
// One RFC 822 message from the parts a mail client posts instead of the raw
// text: its header fields, its HTML and plain-text bodies and its attachments'
// names, types and sizes (no contents).
//
// The text is deterministic: the same Parts always give the same bytes, the
// multipart boundary included, so the message hash and the scan cache see the
// same message for the same post. Every line the assembler writes ends with
// CR LF; texts from the parts are copied as UTF-8 without transfer encoding.
// Each attachment becomes a part with its cleaned name and media type, its
// posted size in "X-Orvik-Size" and a placeholder body of at most 1,024 "0"
// digits; only the first 100 attachments are written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace api::assemble {

inline constexpr size_t MAX_ATTACHMENT_PARTS = 100;
inline constexpr uint64_t MAX_PLACEHOLDER_BYTES = 1024;
inline constexpr const char* BOUNDARY_PREFIX = "----=_Orvik_";
inline constexpr const char* SIZE_HEADER = "X-Orvik-Size";

struct PartHeader {
  std::string name;
  std::string value;
};

struct PartAttachment {
  std::string filename;
  std::string mime;
  uint64_t size = 0;
};

struct Parts {
  std::vector<PartHeader> headers;
  std::string html;
  std::string text;
  std::vector<PartAttachment> attachments;
};

const core::json::Record<PartHeader>& json_record(core::json::Tag<PartHeader>);
const core::json::Record<PartAttachment>& json_record(core::json::Tag<PartAttachment>);
const core::json::Record<Parts>& json_record(core::json::Tag<Parts>);

// The message text; cannot fail.
std::string assemble_message(const Parts& parts);

// --- pieces of the assembly, for tests ------------------------------------

// The record as compact JSON, members in declaration order, values as posted.
std::string parts_json(const Parts& parts);
// BOUNDARY_PREFIX and the first 16 bytes of SHA-256(json, counter as 4 bytes
// big-endian) in lower-case hex.
std::string boundary_candidate(std::string_view json, uint32_t counter);
// The first candidate from counter 0 up that occurs neither in the body nor in
// any of the file names.
std::string choose_boundary(std::string_view json, std::string_view body, const std::vector<PartAttachment>& attachments);
// The posted name without characters outside "!" to "~" and without ":".
std::string clean_header_name(std::string_view name);
// The posted type trimmed and lower-cased when it is a bare "type/subtype" of
// token characters, else "application/octet-stream".
std::string clean_media_type(std::string_view mime);

}  // namespace api::assemble
