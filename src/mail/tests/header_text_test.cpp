#include "mail/header_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mail {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(MailText, TrimCollapseAndComments) {
  EXPECT_EQ(trim_space("\u2800x\u3000"), "x");
  EXPECT_EQ(trim_space("\u2800\t "), "");

  for (const Case& c : std::initializer_list<Case>{
           {" a \r\n b ", "a b"},
           {"a\r\n\r\nb", "a\nb"},
           {"a\n \n\tb", "a\nb"},
           {"a\r\r\rb", "a b"},           // carriage returns are not line feeds
           {"a\u2800\u00A0b", "a b"},
           {" \r\n\u2800\u3000 ", ""},
           {"\xFF  x", "\xFF x"},          // invalid bytes are kept as they are
       })
    EXPECT_EQ(collapse_space(c.in), c.want) << c.in;

  for (const Case& c : std::initializer_list<Case>{
           {"a (b (c) d) e", "a  e"},
           {"a) b", "a) b"},
           {"a (b", "a "},
           {"\"(q)\" x", "\"\" x"},  // quotes give no protection
       })
    EXPECT_EQ(strip_comments(c.in), c.want) << c.in;
}

TEST(MailText, EncodedWords) {
  for (const Case& c : std::initializer_list<Case>{
           {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?Q?W=C3=B6rld?=", "HelloWörld"},
           {"Re: =?utf-8?q?a_b?= x", "Re: a b x"},
           {"=?utf-8?b?SGVsbG8?=", "=?utf-8?b?SGVsbG8?="},  // 7 sextets: incomplete group
           {"=?iso-8859-1?q?caf=E9?=", "café"},
           {"=?x-unknown?q?caf=E9?=", "caf\uFFFD"},
           {"=?utf-8?q?a=4?=", "a=4"},
           {"=?utf-8?q?\xC3\xBC?=", "?"},                       // non-ASCII in a Q word
           {"=?utf-8?b?w7w?=", "=?utf-8?b?w7w?="},              // 3 sextets, no padding
           {"=?utf-8?b?w7w=?=", "ü"},                           // 3 sextets + "="
           {"=?utf-8?b?w7w=junk?=", "ü"},                       // after padding, rest ignored
           {"=?utf-8?b?w7\xC3\xBC=?=", "=?utf-8?b?w7\xC3\xBC=?="},  // non-ASCII B text fails
           {"=?utf-8?b?w7w=?= bare =?utf-8?q?x?=", "ü bare x"},      // gap with text is kept
           {"=?utf-8?b?bad?= =?utf-8?q?x?=", "=?utf-8?b?bad?= x"},  // failed word resets the flag
           {"=?utf-8?b?" "?=", ""},
           {"=?utf-16le?b?SABpAA==?=", "Hi"},
           {"=?utf-8?q?a\u2800b?=", "=?utf-8?q?a b?="},  // U+2800 cannot occur inside a word
           {"a\r\n  b", "a b"},                                  // no "=?": only collapsed
       })
    EXPECT_EQ(decode_encoded_words(c.in), c.want) << c.in;
}

TEST(MailText, CharsetLabels) {
  const std::string e9 = "caf\xE9";
  struct LabelCase {
    std::optional<std::string> label;
    std::string want;
  };
  for (const LabelCase& c : std::initializer_list<LabelCase>{
           {std::nullopt, "caf\uFFFD"},
           {"", "caf\uFFFD"},
           {"\"ISO-8859-1\"", "café"},
           {"latin-1", "café"},
           {" 'ANSI' ", "café"},
           {"utf-8*en", "caf\uFFFD"},
           {"iso-8859-1*en", "café"},
           {"iso-2022-kr", "caf\uFFFD"},  // the replacement encoding reads as UTF-8
           {"no-such-charset", "caf\uFFFD"},
           {"iso-8859-7", "caf\u03B9"},
           {"koi8-r", "caf\u0418"},
           {"x-user-defined", "caf\uF7E9"},
       })
    EXPECT_EQ(decode_charset(e9, c.label ? std::optional<std::string_view>(*c.label) : std::nullopt), c.want)
        << (c.label ? *c.label : "(none)");
  // A leading byte-order mark is a character, not a hint.
  EXPECT_EQ(decode_charset("\xEF\xBB\xBFx", std::nullopt), "\uFEFFx");
  EXPECT_EQ(decode_charset("\xFF\xFE" "x", "utf-16le"), "\uFEFF\uFFFD");
}

}  // namespace
}  // namespace mail
