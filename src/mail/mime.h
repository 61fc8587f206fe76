#pragma once
// MIME structure of one message (RFC 2045, 2046, 2231, 5322).
//
// The splitter never recurses: entities wait on an explicit stack, and it stops
// separating at the limits below while it parses, so a hostile message costs
// time and memory linear in its size. A multipart beyond the nesting limit, or
// any part once the part limit is reached, stays one unsplit part; a message
// nested too deep stays an opaque message part. Views point into the input
// (or into decoded copies the Message owns), so the input must outlive it.
//
// Departures from a full MIME library: only base64 and quoted-printable are
// transfer-decoded (uuencode and others stay as they are); header values are
// kept as raw bytes, folding included.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/message.h"

namespace mail::mime {

inline constexpr size_t MAX_MULTIPART_DEPTH = 64;  // nested multipart levels
inline constexpr size_t MAX_PARTS = 10'000;        // parts in the whole message
inline constexpr size_t MAX_MESSAGE_DEPTH = 3;     // messages nested in messages
inline constexpr uint64_t MAX_INPUT_BYTES = MAX_MESSAGE_BYTES;  // 4 GiB and more is refused

struct Header {
  std::string_view name;       // as written, without trailing blanks
  std::string_view raw_value;  // bytes after the colon up to the line end, folding kept
};

struct Param {
  std::string name;   // ASCII lower case, without RFC 2231 "*" and section
  std::string value;  // UTF-8: continuations joined, charset decoded
};

struct ContentType {
  std::string type;     // ASCII lower case; may be empty when malformed
  std::string subtype;  // ASCII lower case; may be empty
  std::vector<Param> params;
  const std::string* param(std::string_view name) const;
};

struct Disposition {
  std::string type;  // ASCII lower case
  std::vector<Param> params;
  const std::string* param(std::string_view name) const;
};

struct Part {
  bool is_multipart = false;    // a multipart container (its children follow it)
  bool is_message = false;      // a message/rfc822 part (the nested message follows it)
  bool inside_message = false;  // lies inside a nested message
  std::vector<Header> headers;
  std::optional<ContentType> content_type;
  std::optional<Disposition> disposition;
  std::string transfer_encoding;  // ASCII lower case, trimmed; empty without the header
  std::string_view body;          // raw body bytes

  // The first header with this name, ASCII case ignored.
  const Header* header(std::string_view name) const;
};

struct Message {
  std::vector<Header> headers;  // top-level fields in message order
  std::vector<Part> parts;      // document order, containers before their children
  std::deque<std::string> owned;  // decoded bodies of encoded nested messages
};

// Never throws; nullopt only for input of MAX_INPUT_BYTES bytes or more.
std::optional<Message> parse(std::string_view raw);
// The Message views its input: a temporary would leave them dangling.
std::optional<Message> parse(std::string&& raw) = delete;

// Parses one Content-Type or Content-Disposition value.
ContentType parse_content_type(std::string_view raw_value);
Disposition parse_disposition(std::string_view raw_value);

// base64 and quoted-printable are decoded; any other encoding is identity.
bool is_transfer_encoded(const Part& part);
std::string transfer_decode(const Part& part);
std::string decode_base64_lenient(std::string_view in);
std::string decode_quoted_printable(std::string_view in);

// Content-Disposition "filename", else Content-Type "name"; empty without both.
std::string attachment_name(const Part& part);

}  // namespace mail::mime
