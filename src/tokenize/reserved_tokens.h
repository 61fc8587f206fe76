#pragma once
// The 56 special tokens of the model-interface contract. A token's id is its
// position in SPECIAL_TOKENS; a bundle's tokenizer must agree (load_tokenizer).
#include <array>
#include <cstdint>
#include <string_view>

namespace tokenize {

inline constexpr std::array<std::string_view, 56> SPECIAL_TOKENS = {
    "[CLS]", "[SEP]", "[PAD]", "[MASK]", "[HDR]", "[ATT]", "[URL]", "[HID]", "[BODY]",
    "[K:spf]", "[K:dkim]", "[K:dmarc]", "[K:hop_count]", "[K:date_skew]", "[K:to_count]",
    "[K:list_unsubscribe]", "[K:first_contact]", "[K:name_seen_other_domain]", "[K:from_domain]",
    "[K:reply_to_domain]", "[K:return_path_domain]", "[K:sender_domain]", "[K:message_id_domain]",
    "[K:from_name]", "[K:subject]",
    "[A:pass]", "[A:fail]", "[A:softfail]", "[A:neutral]", "[A:none]", "[A:temperror]",
    "[A:permerror]", "[A:unknown]",
    "[F:0]", "[F:1]",
    "[B:0]", "[B:1]", "[B:2]", "[B:3]", "[B:4]", "[B:5]", "[B:6]", "[B:7]",
    "[UF:ip]", "[UF:punycode]", "[UF:shortener]", "[UF:mismatch]", "[UF:brand]", "[UF:sender]",
    "[UF:at]", "[UF:tld]",
    "[AF:double_ext]", "[AF:exec]", "[AF:archive]", "[AF:macro]", "[AF:html]",
};

// Index of `text` in SPECIAL_TOKENS, if it is there.
constexpr int find_special_token(std::string_view text) {
  for (size_t i = 0; i < SPECIAL_TOKENS.size(); ++i) {
    if (SPECIAL_TOKENS[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// Id of a token of the table. Asking for any other text is a programming error.
uint32_t special_id(std::string_view text);

}  // namespace tokenize
