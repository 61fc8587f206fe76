#pragma once
// The module's fixed patterns, compiled once per process on first use. RE2
// matches in linear time, so hostile header values cannot make a search slow.
// A pattern that fails to compile is a programming error: the program stops.
#include <re2/re2.h>

namespace mail::patterns {

// RFC 2047 encoded word: charset, encoding letter, encoded text.
const RE2& encoded_word();
// "<...>" without inner angle brackets; group 1 is the address.
const RE2& angle_address();
// "x@y" where both runs exclude white space and <>,;:()".
const RE2& bare_address();
// A double-quoted string without escapes.
const RE2& quoted_string();
// First <local@domain> of a Message-ID; group 1 is the domain.
const RE2& message_id_domain();
// One "method=result" statement of Authentication-Results (lower-cased text).
const RE2& auth_statement();

}  // namespace mail::patterns
