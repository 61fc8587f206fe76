// The message parser and the header decoders on arbitrary bytes: no crash, no
// error, and every text in the result is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "mail/header_text.h"
#include "mail/headers.h"
#include "mail/message.h"

namespace {

void check(const std::string& s) {
  if (!core::text::is_valid_utf8(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mail::ParsedMessage m = mail::parse_message(in);
  for (const std::string* s : {&m.body.text, &m.from_name, &m.from_addr, &m.from_domain, &m.reply_to_domain,
                               &m.return_path_domain, &m.sender_domain, &m.message_id, &m.message_id_domain, &m.subject})
    check(*s);
  for (const auto& a : m.attachments) {
    check(a.filename);
    check(a.mime);
  }
  if (m.date_skew_hours < -72 || m.date_skew_hours > 72) std::abort();
  if (m.body.is_none() && !m.body.text.empty()) std::abort();

  // The header decoders on their own, with a label taken from the first line.
  std::string text = core::text::sanitize_utf8(in);
  check(mail::decode_encoded_words(text));
  check(mail::parse_from_header(text).address);
  (void)mail::parse_date(text);
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos && nl < 40) check(mail::decode_charset(in.substr(nl + 1), in.substr(0, nl)));
  return 0;
}
