#pragma once
// The parsed form of one RFC 822 message: the chosen body, a summary of the
// header fields, the receiving servers' SPF/DKIM/DMARC results and the
// attachments. Built by mail::parse_message, which accepts any bytes and never
// fails: input it cannot parse gives the default (empty) record.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail {

// An SPF, DKIM or DMARC result. The order is part of the model contract.
enum class AuthResult : uint8_t {
  pass = 0,
  fail = 1,
  softfail = 2,
  neutral = 3,
  none = 4,
  temperror = 5,
  permerror = 6,
  unknown = 7,  // also: the message states no result
};

// The word JSON output and feature names use ("pass", "softfail", ...).
std::string_view auth_result_word(AuthResult r);

// Trims White_Space, lower-cases ASCII and maps the eight words; anything
// else, the empty word included, is `unknown`.
AuthResult parse_auth_result(std::string_view word);

// The body the renderer reads: HTML source, plain text, or nothing.
struct MessageBody {
  enum class Kind : uint8_t { Html, Text, None };

  Kind kind = Kind::None;
  std::string text;  // decoded UTF-8; empty for None

  static MessageBody html(std::string t) { return {Kind::Html, std::move(t)}; }
  static MessageBody plain(std::string t) { return {Kind::Text, std::move(t)}; }
  static MessageBody none() { return {}; }

  bool is_html() const { return kind == Kind::Html; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_none() const { return kind == Kind::None; }
  bool operator==(const MessageBody&) const = default;
};

struct MailAttachment {
  std::string filename;  // trimmed; may be empty
  std::string mime;      // "type/subtype", ASCII lower case
  uint64_t size = 0;     // bytes after transfer decoding, or the X-Orvik-Size value (see ParseOptions)
  bool operator==(const MailAttachment&) const = default;
};

// One top-level header field: name in ASCII lower case, value decoded as UTF-8
// (U+FFFD for bad bytes) with white space collapsed. Encoded words are kept.
struct MailHeader {
  std::string name;
  std::string value;
  bool operator==(const MailHeader&) const = default;
};

// What the header fields say about sender, route and authentication: the part of a
// message that feature extraction and the verdict read. All texts are UTF-8;
// absent values are empty. Domains are lower case without a trailing dot.
struct HeaderSummary {
  std::string from_name;           // display name of the first From, encoded words decoded
  std::string from_addr;           // address of the first From, Unicode lower case
  std::string from_domain;         // mail::address_domain(from_addr)
  std::string reply_to_domain;     // first Reply-To
  std::string return_path_domain;  // first Return-Path
  std::string sender_domain;       // first Sender
  std::string message_id_domain;   // domain of the first <local@domain> in Message-ID
  std::string subject;             // encoded words decoded, white space collapsed
  uint32_t hop_count = 0;          // number of Received headers
  int32_t date_skew_hours = 0;     // top Received date minus Date, hours, -72..72
  uint32_t to_count = 0;           // addresses in To and Cc, saturating
  bool has_list_unsubscribe = false;
  bool has_precedence_bulk = false;  // Precedence "bulk" or "list"
  bool x_mailer_present = false;     // X-Mailer or User-Agent
  AuthResult spf = AuthResult::unknown;
  AuthResult dkim = AuthResult::unknown;
  AuthResult dmarc = AuthResult::unknown;
  bool operator==(const HeaderSummary&) const = default;
};

struct ParsedMessage : HeaderSummary {
  MessageBody body;
  std::string message_id;                   // between the first "<" and the last ">", trimmed
  std::vector<MailAttachment> attachments;  // in part order
  bool operator==(const ParsedMessage&) const = default;
};

// Input of this many bytes or more is not parsed: it gives the empty record.
inline constexpr uint64_t MAX_MESSAGE_BYTES = uint64_t{1} << 32;

struct ParseOptions {
  // Take an attachment's size from its "X-Orvik-Size" header instead of its
  // body. Only for messages the agent assembled itself from posted parts,
  // whose placeholder bodies stand for content it never received; in a message
  // a sender wrote, the header would let the sender choose the sizes the
  // attachment findings see.
  bool size_header_trusted = false;
};

// Parses any bytes; never fails (see the header comment).
ParsedMessage parse_message(std::string_view raw, ParseOptions options = {});

}  // namespace mail
