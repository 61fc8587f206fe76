/*
 * Builds one message text from posted Parts. Header fields are cleaned and copied, and a
 * MIME-Version line is added when none was posted. Then comes either a single body part, or a
 * multipart/mixed body with one placeholder part per attachment. The multipart boundary is a hash
 * of the record's compact JSON plus a counter, so it depends only on the posted values.
 * choose_boundary raises the counter until the candidate clashes with none of the texts written
 * inside the multipart body. The json_record functions describe the same three structs for
 * core::json reading.
 */
#include "api/routes/message_from_parts.h"

#include <algorithm>
#include <array>

#include "core/encoding.h"
#include "core/text.h"

namespace api::assemble {
namespace {

// Ends every header line, delimiter line and body written below.
constexpr std::string_view CRLF = "\r\n";

// Token characters for either side of the media type's slash. Upper case is absent because
// clean_media_type lower-cases first, and ';', '=' and space are absent too, so a type with
// parameters fails the check.
bool is_type_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
}

// Drops CR and LF so a posted header value cannot end its line early and start further header
// lines: "a\r\nBcc: x" becomes "aBcc: x".
std::string without_line_breaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// A file name fit to stand between quotation marks in a header line.
std::string clean_file_name(std::string_view name) {
  // Quote and backslash go as well as line breaks, so the name can neither close the quoted string
  // nor escape its end: a"b.pdf becomes ab.pdf.
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '\r' && c != '\n' && c != '"' && c != '\\') out += c;
  return out;
}

// Only the first argument is lowered, so callers must pass the second already in lower case; an
// upper-case literal would never match.
bool equals_ascii_ci(std::string_view a, std::string_view lower) { return core::text::ascii_lower(a) == lower; }

// Every part opens with its own delimiter line, and the closing delimiter is left to
// assemble_message. The placeholder length is the posted size capped: size 300 gives 300 digits,
// size 5000 gives 1024.
void write_attachment(std::string& out, std::string_view boundary, const PartAttachment& a) {
  const std::string name = clean_file_name(a.filename);
  out += "--";
  out += boundary;
  out += CRLF;
  out += "Content-Type: " + clean_media_type(a.mime) + "; name=\"" + name + "\"\r\n";
  out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += std::string(SIZE_HEADER) + ": " + std::to_string(a.size) + "\r\n";
  out += CRLF;
  out.append(static_cast<size_t>(std::min(a.size, MAX_PLACEHOLDER_BYTES)), '0');
  out += CRLF;
}

}  // namespace

// The record is built once, on the first call, and the same reference is returned afterwards. A
// header entry reads only when both fields are present.
const core::json::Record<PartHeader>& json_record(core::json::Tag<PartHeader>) {
  static const auto record = core::json::Record<PartHeader>("PartHeader")
                                 .required("name", &PartHeader::name)
                                 .required("value", &PartHeader::value);
  return record;
}

const core::json::Record<PartAttachment>& json_record(core::json::Tag<PartAttachment>) {
  // Unlike PartHeader, every field here is optional.
  static const auto record = core::json::Record<PartAttachment>("PartAttachment")
                                 .optional("filename", &PartAttachment::filename)
                                 .optional("mime", &PartAttachment::mime)
                                 .optional("size", &PartAttachment::size);
  return record;
}

const core::json::Record<Parts>& json_record(core::json::Tag<Parts>) {
  static const auto record = core::json::Record<Parts>("Parts")
                                 .optional("headers", &Parts::headers)
                                 .optional("html", &Parts::html)
                                 .optional("text", &Parts::text)
                                 .optional("attachments", &Parts::attachments);
  return record;
}

// Spaces are dropped too, so "X Custom:Tag" becomes "XCustomTag". A name made only of dropped
// characters comes out empty, and assemble_message skips it.
std::string clean_header_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c >= '!' && c <= '~' && c != ':') out += c;
  return out;
}

std::string clean_media_type(std::string_view mime) {
  // Trimming and lower-casing happen before the check, so " Image/PNG " gives "image/png". The
  // inputs "image/", "/png", "a/b/c" and "text/plain; charset=x" all fall back to
  // application/octet-stream.
  const std::string type = core::text::ascii_lower(core::text::trim_white_space(mime));
  const size_t slash = type.find('/');
  const bool bare = slash != std::string::npos && slash > 0 && slash + 1 < type.size() &&
                    std::all_of(type.begin(), type.begin() + static_cast<std::ptrdiff_t>(slash), is_type_char) &&
                    std::all_of(type.begin() + static_cast<std::ptrdiff_t>(slash) + 1, type.end(), is_type_char);
  return bare ? type : "application/octet-stream";
}

// Values are written as posted, uncleaned, and with every attachment even past
// MAX_ATTACHMENT_PARTS. Any change in the post therefore changes the hash input and with it the
// boundary.
std::string parts_json(const Parts& parts) {
  using core::json::OrderedValue;
  OrderedValue headers = OrderedValue::array();
  for (const auto& h : parts.headers) {
    OrderedValue v = OrderedValue::object();
    v["name"] = h.name;
    v["value"] = h.value;
    headers.push_back(std::move(v));
  }
  OrderedValue attachments = OrderedValue::array();
  for (const auto& a : parts.attachments) {
    OrderedValue v = OrderedValue::object();
    v["filename"] = a.filename;
    v["mime"] = a.mime;
    v["size"] = a.size;
    attachments.push_back(std::move(v));
  }
  OrderedValue root = OrderedValue::object();
  root["headers"] = std::move(headers);
  root["html"] = parts.html;
  root["text"] = parts.text;
  root["attachments"] = std::move(attachments);
  return core::json::write(root);
}

std::string boundary_candidate(std::string_view json, uint32_t counter) {
  std::string input(json);
  // Appends the counter high byte first, so counter 1 adds the bytes 00 00 00 01. Half of the
  // 32-byte digest then gives 32 hex characters after the prefix.
  for (int shift = 24; shift >= 0; shift -= 8) input += static_cast<char>((counter >> shift) & 0xFF);
  const std::array<uint8_t, 32> digest = core::sha256(input);
  return BOUNDARY_PREFIX + core::hex_lower(digest.data(), 16);
}

std::string choose_boundary(std::string_view json, std::string_view body, const std::vector<PartAttachment>& attachments) {
  // Each candidate is a fresh 128-bit hash, so a second attempt is already
  // rare; the loop ends because the texts can hold only finitely many.
  for (uint32_t counter = 0;; ++counter) {
    std::string candidate = boundary_candidate(json, counter);
    // Only the body actually written, HTML or text, is searched along with the file names. Those
    // are the posted texts that sit between delimiters, where a matching line would end a part
    // early.
    const auto in = [&](std::string_view text) { return text.find(candidate) != std::string_view::npos; };
    if (!in(body) && std::none_of(attachments.begin(), attachments.end(),
                                  [&](const PartAttachment& a) { return in(a.filename); }))
      return candidate;
  }
}

std::string assemble_message(const Parts& parts) {
  std::string out;
  bool has_version = false;
  for (const auto& h : parts.headers) {
    const std::string name = clean_header_name(h.name);
    if (name.empty()) continue;
    // The assembler writes its own Content-Type and transfer encoding for the body it picks, so
    // posted ones are dropped rather than left to contradict them.
    if (equals_ascii_ci(name, "content-type") || equals_ascii_ci(name, "content-transfer-encoding")) continue;
    // A posted MIME-Version in any letter case is kept and suppresses the default line.
    if (equals_ascii_ci(name, "mime-version")) has_version = true;
    out += name;
    out += ": ";
    out += without_line_breaks(h.value);
    out += CRLF;
  }
  if (!has_version) out += "MIME-Version: 1.0\r\n";

  // HTML wins whenever it holds more than white space, and it is then written untrimmed. Otherwise
  // the plain text is used, even when empty. The other body is never written.
  const bool html = !core::text::trim_white_space(parts.html).empty();
  const std::string& body = html ? parts.html : parts.text;
  const std::string body_type = std::string("Content-Type: ") + (html ? "text/html" : "text/plain") +
                                "; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";

  // Without attachments the body's own headers end the header block, and the blank line inside
  // body_type separates them from the body.
  if (parts.attachments.empty()) {
    out += body_type;
    out += body;
    out += CRLF;
    return out;
  }

  const std::string boundary = choose_boundary(parts_json(parts), body, parts.attachments);
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  out += CRLF;
  out += "--" + boundary + "\r\n";
  out += body_type;
  out += body;
  out += CRLF;
  // Attachments past the cap are left out of the text, though their names were still searched when
  // the boundary was chosen.
  const size_t written = std::min(parts.attachments.size(), MAX_ATTACHMENT_PARTS);
  for (size_t i = 0; i < written; ++i) write_attachment(out, boundary, parts.attachments[i]);
  // The closing delimiter, with its trailing "--", ends the multipart body.
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace api::assemble
