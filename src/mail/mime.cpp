#include "mail/mime.h"

#include <algorithm>

#include "core/text.h"

namespace mail::mime {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct HeaderBlock {
  std::vector<Header> headers;
  std::string_view body;
};

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 33 || c > 126) return false;
  return true;
}

// An mbox "From " separator line ("From :" with blanks before the colon is a
// field, the obsolete form of "From:").
bool is_envelope_line(std::string_view line) {
  if (!line.starts_with("From ")) return false;
  size_t after_from = line.find_first_not_of(" \t", 4);
  return after_from == std::string_view::npos || line[after_from] != ':';
}

// Header fields up to the blank line. A line that is neither a field nor a
// continuation ends the header and starts the body, so a message without a
// header keeps its text.
//
// Archived mail often carries a stray mbox separator among the fields. Such a
// line is passed over while fields follow it; when the header ends right after
// it, it was the first line of the body, and the body starts with it. In a
// part's header the line counts only after a field, so a part without a header
// keeps a first line such as "From Alice: hi" as text.
HeaderBlock split_headers(std::string_view e, bool top_level) {
  HeaderBlock out;
  size_t pos = 0;
  if (top_level && is_envelope_line(e.substr(0, e.find('\n')))) {
    size_t lf = e.find('\n');
    pos = lf == std::string_view::npos ? e.size() : lf + 1;
  }
  std::optional<size_t> envelope_at;  // the first envelope line passed over since the last field
  const auto body_from = [&](size_t at) {
    out.body = e.substr(std::min(envelope_at.value_or(at), e.size()));
    return out;
  };
  while (pos < e.size()) {
    size_t lf = e.find('\n', pos);
    size_t next = lf == std::string_view::npos ? e.size() : lf + 1;
    size_t end = lf == std::string_view::npos ? e.size() : lf;
    if (end > pos && e[end - 1] == '\r') --end;
    std::string_view line = e.substr(pos, end - pos);
    if (line.empty()) {
      if (envelope_at) return body_from(pos);
      out.body = e.substr(next);
      return out;
    }
    if (is_blank(line[0])) {
      // A continuation cannot reach back over a skipped envelope line.
      if (out.headers.empty() || envelope_at) break;
      Header& last = out.headers.back();
      last.raw_value = std::string_view(last.raw_value.data(), static_cast<size_t>(e.data() + end - last.raw_value.data()));
      pos = next;
      continue;
    }
    if ((top_level || !out.headers.empty()) && is_envelope_line(line)) {
      if (!envelope_at) envelope_at = pos;
      pos = next;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    if (!valid_field_name(name)) break;
    out.headers.push_back({name, line.substr(colon + 1)});
    envelope_at.reset();
    pos = next;
  }
  return body_from(pos);
}

// Splits a multipart body at its delimiter lines ("--boundary", optionally
// "--" after it, then only blanks). Preamble and epilogue are dropped; without
// a closing delimiter the last part runs to the end. At most `cap` children.
std::vector<std::string_view> split_multipart(std::string_view body, std::string_view boundary, size_t cap) {
  std::vector<std::string_view> children;
  std::optional<size_t> part_start;
  size_t pos = 0;
  while (pos <= body.size() && children.size() < cap) {
    size_t lf = body.find('\n', pos);
    size_t end = lf == std::string_view::npos ? body.size() : lf;
    std::string_view line = body.substr(pos, end - pos);
    if (line.size() >= 2 + boundary.size() && line[0] == '-' && line[1] == '-' &&
        line.substr(2, boundary.size()) == boundary) {
      std::string_view rest = line.substr(2 + boundary.size());
      bool close = rest.substr(0, 2) == "--";
      if (close) rest.remove_prefix(2);
      if (std::all_of(rest.begin(), rest.end(), [](char c) { return is_blank(c) || c == '\r'; })) {
        if (part_start) {
          // The line break before a delimiter belongs to the delimiter.
          size_t content_end = pos;
          if (content_end > *part_start && body[content_end - 1] == '\n') --content_end;
          if (content_end > *part_start && body[content_end - 1] == '\r') --content_end;
          children.push_back(body.substr(*part_start, content_end - *part_start));
        }
        part_start.reset();
        if (close) return children;
        part_start = lf == std::string_view::npos ? body.size() : lf + 1;
      }
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  if (part_start && children.size() < cap) children.push_back(body.substr(*part_start));
  return children;
}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (core::text::iequals_ascii(h.name, name)) return &h;
  return nullptr;
}

struct Pending {
  std::string_view entity;  // header and body bytes
  size_t multipart_depth;   // multipart ancestors
  size_t message_depth;     // enclosing nested messages
  bool inside_message;
  bool digest_child;  // without Content-Type, a message/rfc822 (RFC 2046 5.1.5)
};

}  // namespace

const Header* Part::header(std::string_view name) const { return find_header(headers, name); }

std::optional<Message> parse(std::string_view raw) {
  if (raw.size() >= MAX_INPUT_BYTES) return std::nullopt;
  Message msg;
  std::vector<Pending> stack;
  stack.push_back({raw, 0, 0, false, false});
  bool top = true;
  while (!stack.empty() && msg.parts.size() < MAX_PARTS) {
    Pending p = stack.back();
    stack.pop_back();
    HeaderBlock block = split_headers(p.entity, top);
    if (top) msg.headers = block.headers;
    top = false;

    Part part;
    part.inside_message = p.inside_message;
    part.headers = std::move(block.headers);
    part.body = block.body;
    if (const Header* h = part.header("content-type")) part.content_type = parse_content_type(h->raw_value);
    if (const Header* h = part.header("content-disposition")) part.disposition = parse_disposition(h->raw_value);
    if (const Header* h = part.header("content-transfer-encoding"))
      part.transfer_encoding = core::text::ascii_lower(core::text::trim_space(core::text::sanitize_utf8(h->raw_value)));

    const ContentType* ct = part.content_type ? &*part.content_type : nullptr;
    bool typed = ct && !ct->type.empty() && !ct->subtype.empty();
    part.is_multipart = typed && ct->type == "multipart";
    part.is_message = typed ? (ct->type == "message" && ct->subtype == "rfc822") : (!ct && p.digest_child);
    msg.parts.push_back(std::move(part));
    const Part& added = msg.parts.back();
    ct = added.content_type ? &*added.content_type : nullptr;

    // Children can never be listed beyond the part budget, so none are kept.
    size_t budget = MAX_PARTS - std::min(MAX_PARTS, msg.parts.size() + stack.size());
    if (added.is_multipart && p.multipart_depth < MAX_MULTIPART_DEPTH && budget > 0) {
      const std::string* boundary = ct->param("boundary");
      if (boundary && !boundary->empty()) {
        auto children = split_multipart(added.body, *boundary, budget);
        bool digest = ct->subtype == "digest";
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back({*it, p.multipart_depth + 1, p.message_depth, p.inside_message, digest});
      }
    } else if (added.is_message && p.message_depth < MAX_MESSAGE_DEPTH && budget > 0) {
      std::string_view inner = added.body;
      if (is_transfer_encoded(added))
        inner = msg.owned.emplace_back(transfer_decode(added));
      stack.push_back({inner, p.multipart_depth, p.message_depth + 1, true, false});
    }
  }
  return msg;
}

std::string decode_base64_lenient(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int held = 0;
  const auto flush = [&] {
    // A partial group keeps its whole bytes; a lone sextet carries none.
    if (held == 2) out.push_back(static_cast<char>(acc >> 4));
    if (held == 3) {
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    acc = 0;
    held = 0;
  };
  for (unsigned char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;  // padding ends the data; list footers may follow
    else continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      held = 0;
    }
  }
  flush();
  return out;
}

std::string decode_quoted_printable(std::string_view in) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  size_t encoded_end = 0;  // "=20" before a line break is content, not padding
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\n' || c == '\r') {
      // Blanks before a line break are transport padding (RFC 2045 6.7).
      while (out.size() > encoded_end && is_blank(out.back())) out.pop_back();
      out.push_back(c);
      continue;
    }
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    if (i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      encoded_end = out.size();
      i += 2;
      continue;
    }
    // Soft line break: "=", optional blanks, then CRLF, LF or the end.
    size_t j = i + 1;
    while (j < in.size() && is_blank(in[j])) ++j;
    if (j == in.size()) break;
    if (in[j] == '\n' || (in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n')) {
      i = in[j] == '\r' ? j + 1 : j;
      continue;
    }
    out.push_back('=');
  }
  return out;
}

bool is_transfer_encoded(const Part& part) {
  return part.transfer_encoding == "base64" || part.transfer_encoding == "quoted-printable";
}

std::string transfer_decode(const Part& part) {
  if (part.transfer_encoding == "base64") return decode_base64_lenient(part.body);
  if (part.transfer_encoding == "quoted-printable") return decode_quoted_printable(part.body);
  return std::string(part.body);
}

std::string attachment_name(const Part& part) {
  if (part.disposition)
    if (const std::string* f = part.disposition->param("filename"); f && !f->empty()) return *f;
  if (part.content_type)
    if (const std::string* n = part.content_type->param("name"); n && !n->empty()) return *n;
  return {};
}

}  // namespace mail::mime
