#pragma once
// Character classes as the tokenizer.json format defines them (Unicode general
// categories and properties, read through ICU).
#include <string>

namespace tokenizer_json::uni {

bool is_whitespace(char32_t c);   // White_Space
bool is_bert_punctuation(char32_t c);  // ASCII punctuation or P*
bool is_numeric(char32_t c);      // N*
// What BertNormalizer removes: Cc, private use, and the format characters of the
// reference library's table (not Cn, nor format characters added since).
bool is_bert_control(char32_t c);
bool is_mark_nonspacing(char32_t c);  // Mn
bool is_mark(char32_t c);  // M*
// A character of \w: Alphabetic, marks, Nd, Pc or a joiner.
bool is_word_char(char32_t c);
bool is_cjk_ideograph(char32_t c);  // the blocks that BERT surrounds with spaces
// Full lower-case mapping of one code point, without context.
void append_lower(std::u32string& out, char32_t c);

}  // namespace tokenizer_json::uni
