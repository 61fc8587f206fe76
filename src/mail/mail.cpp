// mail::parse_message: body choice, header summary and attachments on top of
// the MIME splitter.
#include <algorithm>
#include <limits>

#include "core/text.h"
#include "mail/auth.h"
#include "mail/header_text.h"
#include "mail/headers.h"
#include "mail/message.h"
#include "mail/mime.h"
#include "mail/parts.h"
#include "mail/patterns.h"

namespace mail {

namespace {

bool disposition_is_attachment(const mime::Part& part) {
  return part.disposition && part.disposition->type == "attachment";
}

// Trims White_Space only; U+2800 counts as content in the blank-body test.
bool has_visible_text(std::string_view s) {
  size_t p = 0;
  while (p < s.size())
    if (!core::text::is_white_space(core::text::next_scalar(s, p))) return true;
  return false;
}

// "<local@domain>" domain of a Message-ID value.
std::string message_id_domain(std::string_view value) {
  re2::StringPiece m[2];
  re2::StringPiece input(value.data(), value.size());
  if (!patterns::message_id_domain().Match(input, 0, input.size(), RE2::UNANCHORED, m, 2)) return {};
  std::string d = core::text::to_lower(trim_space(std::string_view(m[1].data(), m[1].size())));
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

// Takes the first "<" and the last ">", so "<a> <b>" gives "a> <b"; without both, or with ">"
// before "<", the result is empty.
std::string message_id(std::string_view value) {
  size_t open = value.find('<');
  size_t close = value.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return {};
  return trim_space(value.substr(open + 1, close - open - 1));
}

// Comments are stripped and quoted strings blanked before counting, so "x@y" <a@b> counts once;
// each bare_address match in what remains is one recipient.
uint64_t count_recipients(std::string_view value) {
  std::string text = strip_comments(value);
  RE2::GlobalReplace(&text, patterns::quoted_string(), " ");
  re2::StringPiece input(text);
  uint64_t n = 0;
  while (RE2::FindAndConsume(&input, patterns::bare_address())) {
    ++n;
    // FindAndConsume stops on an empty match; the pattern has none, but be safe.
    if (input.empty()) break;
  }
  return n;
}

// Received date minus Date, in hours clamped to -72..72; 0 when not computable.
int32_t date_skew_hours(const std::vector<MailHeader>& headers) {
  const MailHeader* date = nullptr;
  const MailHeader* received = nullptr;
  for (const auto& h : headers) {
    if (!date && h.name == "date") date = &h;
    if (!received && h.name == "received") received = &h;
  }
  if (!date || !received) return 0;
  auto sent = parse_date(date->value);
  size_t semi = received->value.rfind(';');
  if (!sent || semi == std::string::npos) return 0;
  auto got = parse_date(std::string_view(received->value).substr(semi + 1));
  if (!got) return 0;
  int64_t diff;
  if (__builtin_sub_overflow(*got, *sent, &diff)) return 0;
  int64_t hours = diff / 3600;
  return static_cast<int32_t>(std::clamp<int64_t>(hours, -72, 72));
}

// Accepts one optional "+" and then digits only; value is written only on success, and anything
// beyond the uint64_t range fails.
bool is_unsigned_decimal(std::string_view s, uint64_t& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) return false;
  }
  value = v;
  return true;
}

}  // namespace

// Without Content-Type a part flagged as a message is message/rfc822 and any other is text/plain;
// a type missing either half also reads as text/plain.
std::string part_mime_type(const mime::Part& part) {
  if (!part.content_type) return part.is_message ? "message/rfc822" : "text/plain";
  const auto& ct = *part.content_type;
  if (ct.type.empty() || ct.subtype.empty()) return "text/plain";
  return ct.type + "/" + ct.subtype;
}

std::string decode_part_charset(const mime::Part& part) {
  // A body without transfer encoding is read where it lies, not copied first.
  std::string decoded;
  std::string_view bytes = part.body;
  // decoded is declared before bytes may view it, so the view stays valid for the decode below.
  if (mime::is_transfer_encoded(part)) bytes = decoded = mime::transfer_decode(part);
  const std::string* charset = part.content_type ? part.content_type->param("charset") : nullptr;
  // Without a charset parameter decode_charset reads UTF-8.
  if (!charset) return decode_charset(bytes, std::nullopt);
  return decode_charset(bytes, std::string_view(*charset));
}

// Only top-level fields are read. Values are sanitised to UTF-8 and collapsed here; encoded words
// are left for the fields that decode them, such as Subject and From.
std::vector<MailHeader> read_headers(const mime::Message& message) {
  std::vector<MailHeader> out;
  out.reserve(message.headers.size());
  for (const auto& h : message.headers)
    out.push_back({core::text::ascii_lower(h.name), collapse_space(core::text::sanitize_utf8(h.raw_value))});
  return out;
}

std::optional<MailAttachment> next_attachment(AttachmentCursor& cursor) {
  // Resumes from cursor.position, which advances before any check, so a skipped part is never
  // revisited. The body part is skipped, and a part counts only with a name, a message/rfc822 type
  // or an attachment disposition.
  while (cursor.position < cursor.candidates.size()) {
    const mime::Part& part = *cursor.candidates[cursor.position++];
    if (&part == cursor.body_part) continue;
    std::string mime_type = part_mime_type(part);
    std::string name = mime::attachment_name(part);
    if (name.empty() && mime_type != "message/rfc822" && !disposition_is_attachment(part)) continue;

    MailAttachment a;
    a.mime = mime_type;
    a.filename = trim_space(name);
    if (mime_type == "message/rfc822" || part.is_message) {
      a.size = 0;
    } else {
      bool sized = false;
      // Messages assembled from posted parts carry sizes without their content.
      const mime::Header* h = cursor.size_header_trusted ? part.header("x-orvik-size") : nullptr;
      if (h != nullptr)
        sized = is_unsigned_decimal(core::text::trim_white_space(core::text::sanitize_utf8(h->raw_value)), a.size);
      // Without a trusted, well-formed size header the size is the transfer-decoded length, or the
      // raw body length when there is no base64 or quoted-printable encoding.
      if (!sized) a.size = mime::is_transfer_encoded(part) ? mime::transfer_decode(part).size() : part.body.size();
    }
    return a;
  }
  return std::nullopt;
}

ParsedMessage parse_message(std::string_view raw, ParseOptions options) {
  ParsedMessage out;
  auto parsed = mime::parse(raw);
  if (!parsed) return out;
  const mime::Message& msg = *parsed;

  AttachmentCursor cursor;
  cursor.size_header_trusted = options.size_header_trusted;
  // Candidates are leaf parts outside nested messages, in the order mime::parse lists them; both
  // the body and the attachments come from this list.
  for (const auto& part : msg.parts)
    if (!part.is_multipart && !part.inside_message) cursor.candidates.push_back(&part);

  // The first text/html leaf not marked as an attachment wins; text/plain is tried only when there
  // is none.
  for (const mime::Part* part : cursor.candidates) {
    if (disposition_is_attachment(*part) || part_mime_type(*part) != "text/html") continue;
    out.body = MessageBody::html(decode_part_charset(*part));
    cursor.body_part = part;
    break;
  }
  if (!cursor.body_part) {
    for (const mime::Part* part : cursor.candidates) {
      if (disposition_is_attachment(*part) || part_mime_type(*part) != "text/plain") continue;
      std::string text = decode_part_charset(*part);
      // A plain part holding only white space gives no body but still becomes the body part, so it
      // is not listed as an attachment.
      out.body = has_visible_text(text) ? MessageBody::plain(std::move(text)) : MessageBody::none();
      cursor.body_part = part;
      break;
    }
  }

  std::vector<MailHeader> headers = read_headers(msg);
  const auto first = [&](std::string_view name) -> const MailHeader* {
    for (const auto& h : headers)
      if (h.name == name) return &h;
    return nullptr;
  };

  if (const MailHeader* from = first("from")) {
    NameAddress na = parse_from_header(from->value);
    out.from_name = std::move(na.display_name);
    out.from_addr = core::text::to_lower(na.address);
    out.from_domain = address_domain(out.from_addr);
  }
  if (const MailHeader* id = first("message-id")) {
    out.message_id = message_id(id->value);
    out.message_id_domain = message_id_domain(id->value);
  }
  if (const MailHeader* subject = first("subject")) out.subject = decode_encoded_words(subject->value);

  auth::AuthSlots slots;
  uint64_t recipients = 0;
  for (const auto& h : headers) {
    const std::string& n = h.name;
    if (n == "to" || n == "cc") {
      uint64_t c = count_recipients(h.value);
      // Saturates at the uint64_t maximum instead of wrapping; to_count clamps further to the
      // uint32_t range below.
      recipients = __builtin_add_overflow(recipients, c, &recipients) ? std::numeric_limits<uint64_t>::max() : recipients;
    } else if (n == "received") {
      if (out.hop_count < std::numeric_limits<uint32_t>::max()) ++out.hop_count;
    } else if (n == "precedence") {
      // Only the exact words "bulk" or "list", after lower-casing and trimming, count.
      std::string v = trim_space(core::text::to_lower(h.value));
      if (v == "bulk" || v == "list") out.has_precedence_bulk = true;
    } else if (n == "received-spf") {
      // Both readers fill the shared slots; a slot left empty becomes unknown below.
      auth::read_received_spf(h.value, slots);
    } else if (n == "authentication-results") {
      auth::read_authentication_results(h.value, slots);
    } else if (n == "list-unsubscribe") {
      out.has_list_unsubscribe = true;
    } else if (n == "x-mailer" || n == "user-agent") {
      out.x_mailer_present = true;
    }
  }
  out.to_count = static_cast<uint32_t>(std::min<uint64_t>(recipients, std::numeric_limits<uint32_t>::max()));
  out.reply_to_domain = header_domain(headers, "reply-to");
  out.return_path_domain = header_domain(headers, "return-path");
  out.sender_domain = header_domain(headers, "sender");
  out.date_skew_hours = date_skew_hours(headers);
  out.spf = slots.spf.value_or(AuthResult::unknown);
  out.dkim = slots.dkim.value_or(AuthResult::unknown);
  out.dmarc = slots.dmarc.value_or(AuthResult::unknown);

  while (auto a = next_attachment(cursor)) out.attachments.push_back(std::move(*a));
  return out;
}

}  // namespace mail
