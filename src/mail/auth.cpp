/*
 * Maps authentication result words to AuthResult and reads SPF, DKIM and DMARC results from
 * Authentication-Results and Received-SPF header values into AuthSlots, never overwriting a slot
 * that is already set. Both readers strip comments and lowercase the value first. The
 * Authentication-Results reader finds statements with the auth_statement pattern, whose first
 * group is the method and whose second is the result word. Both readers pass the result word
 * through parse_auth_result.
 */
#include "mail/auth.h"

#include <array>

#include "core/text.h"
#include "mail/header_text.h"
#include "mail/patterns.h"

namespace mail {

std::string_view auth_result_word(AuthResult r) {
  static constexpr std::array<std::string_view, 8> WORDS = {"pass", "fail", "softfail", "neutral",
                                                            "none", "temperror", "permerror", "unknown"};
  auto i = static_cast<size_t>(r);
  // Any index past the table, such as an out-of-range cast, reads as unknown.
  return i < WORDS.size() ? WORDS[i] : "unknown";
}

AuthResult parse_auth_result(std::string_view word) {
  // White_Space only here: U+2800 is not trimmed.
  size_t b = 0, e = word.size();
  while (b < e) {
    size_t p = b;
    if (!core::text::is_white_space(core::text::next_scalar(word, p))) break;
    b = p;
  }
  std::string_view rest = word.substr(b);
  size_t end = 0, p = 0;
  // end follows the byte after the last non-white-space scalar, so trailing white space is cut
  // without splitting a multibyte character.
  while (p < rest.size())
    if (!core::text::is_white_space(core::text::next_scalar(rest, p))) end = p;
  std::string w = core::text::ascii_lower(rest.substr(0, end));
  // Index 7 is unknown, which is also the fallback, so only the first seven words need a match.
  for (uint8_t i = 0; i < 7; ++i)
    if (w == auth_result_word(static_cast<AuthResult>(i))) return static_cast<AuthResult>(i);
  return AuthResult::unknown;
}

namespace auth {

void read_authentication_results(std::string_view value, AuthSlots& slots) {
  std::string text = core::text::to_lower(strip_comments(value));
  const RE2& re = patterns::auth_statement();
  re2::StringPiece input(text);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    if (start > 0) {
      char before = text[start - 1];
      if ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9') || before == '-') {
        pos = start + 1;  // part of a longer word such as "x-spf"
        continue;
      }
    }
    AuthResult r = parse_auth_result(std::string_view(m[2].data(), m[2].size()));
    std::string_view method(m[1].data(), m[1].size());
    // Any method other than spf or dkim is stored in the dmarc slot.
    auto& slot = method == "spf" ? slots.spf : method == "dkim" ? slots.dkim : slots.dmarc;
    if (!slot) slot = r;
    // The search resumes after the whole match, so each statement is read once.
    pos = start + m[0].size();
  }
}

void read_received_spf(std::string_view value, AuthSlots& slots) {
  std::string text = core::text::to_lower(strip_comments(value));
  size_t p = 0, word_start = std::string::npos;
  while (p < text.size()) {
    size_t here = p;
    bool space = core::text::is_space(core::text::next_scalar(text, p));
    if (!space && word_start == std::string::npos) word_start = here;
    if (space && word_start != std::string::npos) {
      p = here;
      break;
    }
  }
  // A value that is empty or all space leaves the slot unchanged.
  if (word_start == std::string::npos) return;
  if (!slots.spf) slots.spf = parse_auth_result(std::string_view(text).substr(word_start, p - word_start));
}

}  // namespace auth
}  // namespace mail
