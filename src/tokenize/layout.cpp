/*
 * Turns a message's features into model input. build_layout encodes the header, attachment, URL,
 * hidden and body sections once. assemble_input joins them between section markers into a sequence
 * padded to MAX_TOKENS. encode_views runs assemble_input twice on the same layout, with and
 * without the hidden tokens. Each section is capped on its own, and the body gets the room left,
 * keeping its start and its last 60 tokens when it does not fit whole.
 */
#include "tokenize/layout.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "core/text.h"
#include "features/normalize.h"
#include "tokenize/hidden_section.h"
#include "tokenize/reserved_tokens.h"

namespace tokenize {

namespace {

using features::attachments::AttachmentFlag;
using features::url::UrlFlag;

// Room left for the body after the seven section markers and the other sections.
constexpr std::size_t BODY_ROOM_BASE = MAX_TOKENS - 7;

// Only the section and id are set, so url_index, the flags and the span keep LayoutToken's
// defaults unless the caller changes them afterwards.
void push_special(std::vector<LayoutToken>& out, int64_t section, uint32_t id) {
  LayoutToken t;
  t.stream_id = section;
  t.token_id = id;
  out.push_back(t);
}

void push_ids(std::vector<LayoutToken>& out, int64_t section, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) push_special(out, section, id);
}

// Each key token is followed by its value, since the comma expression runs left to right. Texts
// are capped per field, the subject at 64. The whole section is then cut to HEADER_TOKENS, so on
// overflow the later fields lose their tokens first, the subject before any other.
std::vector<LayoutToken> header_section(const Tokenizer& tok, const features::MessageFeatures& m) {
  const features::HeaderSummary& h = m.headers;
  std::vector<LayoutToken> out;
  auto key = [&](std::string_view k) { push_special(out, SECTION_HEADER, special_id(k)); };
  auto value = [&](uint32_t id) { push_special(out, SECTION_HEADER, id); };
  auto text = [&](std::string_view t, std::size_t cap) { push_ids(out, SECTION_HEADER, encode_capped(tok, t, cap)); };
  const std::span<const float> f(m.features.data(), m.features.size());

  key("[K:spf]"), value(auth_token(mail::auth_result_word(h.spf)));
  key("[K:dkim]"), value(auth_token(mail::auth_result_word(h.dkim)));
  key("[K:dmarc]"), value(auth_token(mail::auth_result_word(h.dmarc)));
  key("[K:hop_count]"), value(bucket_token(hop_bucket(h.hop_count)));
  key("[K:date_skew]"), value(bucket_token(skew_bucket(h.date_skew_hours)));
  key("[K:to_count]"), value(bucket_token(address_bucket(h.to_count)));
  key("[K:list_unsubscribe]"), value(flag_token(h.has_list_unsubscribe));
  key("[K:first_contact]"), value(flag_token(features::flag_set(f, features::feature::first_contact)));
  key("[K:name_seen_other_domain]"), value(flag_token(features::flag_set(f, features::feature::name_seen_other_domain)));
  key("[K:from_domain]"), text(h.from_domain, 5);
  key("[K:reply_to_domain]"), text(h.reply_to_domain, 3);
  key("[K:return_path_domain]"), text(h.return_path_domain, 3);
  key("[K:sender_domain]"), text(h.sender_domain, 3);
  key("[K:message_id_domain]"), text(h.message_id_domain, 3);
  key("[K:from_name]"), text(h.from_name, 5);
  key("[K:subject]"), text(h.subject, 64);
  if (out.size() > HEADER_TOKENS) out.resize(HEADER_TOKENS);
  return out;
}

// Each attachment gives its flags, a size bucket and up to 16 filename tokens. The loop stops
// after the attachment that reaches ATTACHMENT_TOKENS, and the final cut drops what that
// attachment ran past the limit.
std::vector<LayoutToken> attachment_section(const Tokenizer& tok, const features::MessageFeatures& m) {
  std::vector<LayoutToken> out;
  for (const auto& a : m.attachments) {
    const auto& fl = a.flags;
    if (fl.has(AttachmentFlag::DoubleExt)) push_special(out, SECTION_ATTACHMENTS, special_id("[AF:double_ext]"));
    if (fl.has(AttachmentFlag::Exec)) push_special(out, SECTION_ATTACHMENTS, special_id("[AF:exec]"));
    if (fl.has(AttachmentFlag::Archive)) push_special(out, SECTION_ATTACHMENTS, special_id("[AF:archive]"));
    if (fl.has(AttachmentFlag::Macro)) push_special(out, SECTION_ATTACHMENTS, special_id("[AF:macro]"));
    if (fl.has(AttachmentFlag::Html)) push_special(out, SECTION_ATTACHMENTS, special_id("[AF:html]"));
    push_special(out, SECTION_ATTACHMENTS, bucket_token(size_bucket(a.size)));
    push_ids(out, SECTION_ATTACHMENTS, encode_capped(tok, a.filename, 16));
    if (out.size() >= ATTACHMENT_TOKENS) break;
  }
  if (out.size() > ATTACHMENT_TOKENS) out.resize(ATTACHMENT_TOKENS);
  return out;
}

// Takes at most URL_COUNT URLs, each built apart so that TOKENS_PER_URL cuts its display text
// before its flags, host or path. url_index counts from 1, leaving 0 for tokens outside any URL,
// as in assemble_input's padding.
std::vector<LayoutToken> url_section(const Tokenizer& tok, const features::MessageFeatures& m) {
  std::vector<LayoutToken> out;
  for (std::size_t k = 0; k < m.urls.size() && k < URL_COUNT; ++k) {
    const auto& u = m.urls[k];
    std::vector<LayoutToken> one;
    auto flag = [&](bool on, std::string_view text) {
      if (on) push_special(one, SECTION_URLS, special_id(text));
    };
    flag(u.flags.has(UrlFlag::HostIsIp), "[UF:ip]");
    flag(u.flags.has(UrlFlag::HostIsPunycode), "[UF:punycode]");
    flag(u.flags.has(UrlFlag::IsShortener), "[UF:shortener]");
    flag(u.flags.has(UrlFlag::DisplayHrefMismatch), "[UF:mismatch]");
    // A lookalike score of 0, 1 or 2 sets the flag, while negative scores and scores of 3 or more
    // do not.
    flag(u.brand_lookalike >= 0 && u.brand_lookalike < 3, "[UF:brand]");
    flag(u.sender_lookalike >= 0 && u.sender_lookalike < 3, "[UF:sender]");
    flag(u.flags.has(UrlFlag::HasAtInAuthority), "[UF:at]");
    flag(u.flags.has(UrlFlag::TldRisk), "[UF:tld]");
    push_ids(one, SECTION_URLS, encode_capped(tok, u.host, 6));
    const auto path = features::normalize::normalize_text(u.path, features::NormalizeMode::Plain, "");
    push_ids(one, SECTION_URLS, encode_capped(tok, path.text, 3));
    for (uint32_t id : encode_capped(tok, u.display_text, 16)) {
      push_special(one, SECTION_URLS, id);
      // Token flag 2 marks display-text tokens apart from the host and path tokens.
      one.back().token_flags[2] = 1;
    }
    if (one.size() > TOKENS_PER_URL) one.resize(TOKENS_PER_URL);
    for (LayoutToken& t : one) t.url_index = static_cast<int64_t>(k + 1);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// The body's last whole words, walked from the end, cut to their last 60 tokens.
std::vector<LayoutToken> body_tail_backward(const Tokenizer& tok, const features::NormalizedText& body) {
  // Starting the cursor at the text's end, by scalar count and byte size, lets next_word step
  // backward word by word.
  CharCursor cursor{body.text, core::text::scalar_count(body.text), body.text.size()};
  std::vector<std::vector<LayoutToken>> words;
  std::size_t count = 0;
  for (std::size_t i = body.words.size(); i-- > 0;) {
    // The loop stops only once 60 tokens are held, so the last word taken may overshoot, and the
    // erase below drops the surplus from the front. For example, words of 7 tokens reach 63 after
    // nine words, and the first three tokens go.
    if (count >= BODY_TAIL_TOKENS) break;
    WordPiece piece = next_word(body, i, cursor);
    std::vector<LayoutToken> one;
    encode_word(tok, piece, SECTION_BODY, one);
    count += one.size();
    words.push_back(std::move(one));
  }
  std::vector<LayoutToken> out;
  for (auto it = words.rbegin(); it != words.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  if (out.size() > BODY_TAIL_TOKENS) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(BODY_TAIL_TOKENS));
  return out;
}

}  // namespace

// A result with no matching [A:...] special token falls back to [A:unknown].
uint32_t auth_token(std::string_view result) {
  std::string text = "[A:" + std::string(result) + "]";
  int id = find_special_token(text);
  return id >= 0 ? static_cast<uint32_t>(id) : special_id("[A:unknown]");
}

uint32_t flag_token(bool value) { return special_id(value ? "[F:1]" : "[F:0]"); }

// Buckets run from 0 to 7. The assert catches a larger bucket in debug builds, and otherwise the
// min maps it to 7.
uint32_t bucket_token(unsigned bucket) {
  assert(bucket <= 7);
  return special_id("[B:" + std::to_string(std::min(bucket, 7u)) + "]");
}

// 0 to 3 hops keep their own bucket, then 4-5, 6-8 and 9-12 share one bucket each. So 10 hops give
// 6, and 13 or more give 7.
unsigned hop_bucket(uint32_t n) {
  if (n <= 3) return n;
  if (n <= 5) return 4;
  if (n <= 8) return 5;
  if (n <= 12) return 6;
  return 7;
}

unsigned skew_bucket(int32_t hours) {
  // The absolute value is taken through 64 bits, so negating INT32_MIN hours cannot overflow. A
  // skew of -30 hours lands in bucket 5, like +30.
  const uint64_t n = hours < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(hours)) : static_cast<uint64_t>(hours);
  if (n <= 1) return static_cast<unsigned>(n);
  if (n <= 3) return 2;
  if (n <= 8) return 3;
  if (n <= 24) return 4;
  if (n <= 48) return 5;
  if (n <= 72) return 6;
  return 7;
}

// 0 to 2 addresses keep their own bucket, so 7 recipients give 4 and more than 100 give 7.
unsigned address_bucket(uint32_t n) {
  if (n <= 2) return n;
  if (n <= 5) return 3;
  if (n <= 10) return 4;
  if (n <= 25) return 5;
  if (n <= 100) return 6;
  return 7;
}

// Bounds are powers of ten, each lower bound inclusive: 999 bytes give 0, 1000 bytes give 1, and
// 10,000,000 bytes or more give 5.
unsigned size_bucket(uint64_t bytes) {
  if (bytes < 1'000) return 0;
  if (bytes < 10'000) return 1;
  if (bytes < 100'000) return 2;
  if (bytes < 1'000'000) return 3;
  if (bytes < 10'000'000) return 4;
  return 5;
}

Layout build_layout(const Tokenizer& tokenizer, const features::MessageFeatures& message) {
  Layout layout;
  layout.header_tokens = header_section(tokenizer, message);
  layout.attachment_tokens = attachment_section(tokenizer, message);
  layout.url_tokens = url_section(tokenizer, message);
  layout.hidden_tokens = hidden_section(tokenizer, message.hidden_norm);
  StreamTokens body = encode_stream(tokenizer, message.visible_norm, SECTION_BODY, BODY_HEAD_BUDGET);
  layout.body_head = std::move(body.tokens);
  layout.body_complete = body.complete;
  // When the head budget covered the whole body, the tail is the head's last 60 tokens. Otherwise
  // the tail is encoded anew from the body's end.
  if (layout.body_complete) {
    const std::size_t n = std::min(layout.body_head.size(), BODY_TAIL_TOKENS);
    layout.body_tail.assign(layout.body_head.end() - static_cast<std::ptrdiff_t>(n), layout.body_head.end());
  } else {
    layout.body_tail = body_tail_backward(tokenizer, message.visible_norm);
  }
  return layout;
}

ModelInput assemble_input(std::span<const float> features, const Layout& layout, bool without_hidden) {
  const std::size_t hidden = without_hidden ? 0 : layout.hidden_tokens.size();
  const std::size_t d = layout.header_tokens.size() + layout.attachment_tokens.size() + layout.url_tokens.size() + hidden;
  // This is the room left for the body, floored at zero when the other sections already fill
  // BODY_ROOM_BASE.
  const std::size_t room = BODY_ROOM_BASE - std::min(d, BODY_ROOM_BASE);

  std::vector<LayoutToken> seq;
  seq.reserve(MAX_TOKENS);
  auto marker = [&](std::string_view text, int64_t section) { push_special(seq, section, special_id(text)); };
  auto append = [&](const std::vector<LayoutToken>& part) { seq.insert(seq.end(), part.begin(), part.end()); };
  marker("[CLS]", SECTION_NONE);
  marker("[HDR]", SECTION_HEADER);
  append(layout.header_tokens);
  marker("[ATT]", SECTION_ATTACHMENTS);
  append(layout.attachment_tokens);
  marker("[URL]", SECTION_URLS);
  append(layout.url_tokens);
  marker("[HID]", SECTION_HIDDEN);
  if (!without_hidden) append(layout.hidden_tokens);
  marker("[BODY]", SECTION_BODY);
  // The body goes in whole only when it was fully encoded and fits the room. Otherwise the head is
  // cut to the room minus 60: with a room of 300, the first 240 head tokens precede the 60 tail
  // tokens, and with a room under 60 no head is kept.
  if (layout.body_complete && layout.body_head.size() <= room) {
    append(layout.body_head);
  } else {
    // The body's start and its last 60 tokens; the middle gives way.
    const std::size_t head = std::min(layout.body_head.size(), room - std::min(room, BODY_TAIL_TOKENS));
    seq.insert(seq.end(), layout.body_head.begin(), layout.body_head.begin() + static_cast<std::ptrdiff_t>(head));
    append(layout.body_tail);
  }
  marker("[SEP]", SECTION_NONE);
  assert(seq.size() <= MAX_TOKENS);
  // When asserts are compiled out, this cut still holds the sequence to MAX_TOKENS.
  if (seq.size() > MAX_TOKENS) seq.resize(MAX_TOKENS);

  ModelInput in;
  // Positions past the sequence stay padding: a [PAD] id, mask 0, no section, url_index 0, no
  // flags and no span.
  in.input_ids.assign(MAX_TOKENS, special_id("[PAD]"));
  in.attention_mask.assign(MAX_TOKENS, 0);
  in.stream_ids.assign(MAX_TOKENS, SECTION_NONE);
  in.url_index.assign(MAX_TOKENS, 0);
  in.token_flags.assign(MAX_TOKENS * TOKEN_FLAG_COUNT, 0);
  in.body_spans.assign(MAX_TOKENS, std::nullopt);
  in.hidden_spans.assign(MAX_TOKENS, std::nullopt);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const LayoutToken& t = seq[i];
    in.input_ids[i] = t.token_id;
    in.attention_mask[i] = 1;
    in.stream_ids[i] = t.stream_id;
    in.url_index[i] = t.url_index;
    // token_flags is flat, with TOKEN_FLAG_COUNT values per position, so the flags of position i
    // start at i * TOKEN_FLAG_COUNT.
    std::copy(t.token_flags.begin(), t.token_flags.end(), in.token_flags.begin() + static_cast<std::ptrdiff_t>(i * TOKEN_FLAG_COUNT));
    // Spans are kept only for body and hidden tokens, each kind in its own array.
    if (t.stream_id == SECTION_BODY) in.body_spans[i] = t.span;
    if (t.stream_id == SECTION_HIDDEN) in.hidden_spans[i] = t.span;
  }
  in.structural_features.assign(features.begin(), features.end());
  return in;
}

std::pair<ModelInput, ModelInput> encode_views(const Tokenizer& tokenizer, const features::MessageFeatures& message) {
  // Both views share one layout, so the second differs only in dropping the hidden tokens, whose
  // room then goes to the body.
  const Layout layout = build_layout(tokenizer, message);
  const std::span<const float> f(message.features.data(), message.features.size());
  return {assemble_input(f, layout, false), assemble_input(f, layout, true)};
}

}  // namespace tokenize
