// Decoder paths where the reference implementations used by the differential
// test disagree with the current Encoding Standard, plus a few landmarks.
#include "mail/charset_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace mail::encoding {
namespace {

TEST(WhatwgDecoders, ErrorPathsAndLandmarks) {
  struct Case {
    Encoding encoding;
    std::string bytes;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Encoding::gb18030, "\x80", "\u20AC"},
           {Encoding::gbk, "\x81\x30\x81\x30", "\u0080"},
           {Encoding::gb18030, "\x84\x31\xA5\x30" "A", "\uFFFD" "A"},  // outside the ranges: one error for four bytes
           {Encoding::gb18030, "\x81\x30\x81" "A", "\uFFFD0\u4E04"},  // "0", 0x81 and "A" are read again
           {Encoding::gb18030, "\x81", "\uFFFD"},
           {Encoding::big5, "\x88\x62\x88\x64", "\u00CA\u0304\u00CA\u030C"},
           {Encoding::big5, "\x87\x40", "\u43F0"},
           {Encoding::big5, "\x81" "A", "\uFFFD" "A"},
           {Encoding::euc_jp, std::string("\xFE\xFF\0A", 4), std::string("\uFFFD\0A", 5)},  // only ASCII is read again
           {Encoding::euc_jp, "\x8E\xA1\x8F\xA2\xAF", "\uFF61\u02D8"},
           {Encoding::euc_kr, "\xC9" "A", "\uFFFD" "A"},
           {Encoding::euc_kr, "\xB0\xA1", "\uAC00"},
           {Encoding::shift_jis, "\xF0\x40\x82\xA0\x80", "\uE000\u3042\u0080"},
           {Encoding::iso_2022_jp, "\x1B$B0!\x1B(Bab", "\u4E9Cab"},
           {Encoding::iso_2022_jp, "\x1B$B\x1B$", "\uFFFD\uFFFD"},  // a failed escape returns to the two-byte state
           {Encoding::iso_2022_jp, "\x1B(J\\~\x1B(I!", "\u00A5\u203E\uFF61"},
           {Encoding::iso_2022_jp, "\x1B(B\x1B(Ba", "\uFFFD" "a"},  // two escapes in a row
           {Encoding::utf_16le, std::string("\x3D\xD8\0\xDE", 4), "\U0001F600"},
           {Encoding::utf_16be, std::string("\xD8\x3D\0A\xDE\0", 6), "\uFFFDA\uFFFD"},
           {Encoding::utf_16le, "A", "\uFFFD"},
           {Encoding::windows_874, "\xDB", "\uFFFD"},
           {Encoding::windows_1255, "\xCA", "\u05BA"},
           {Encoding::koi8_u, "\xAE", "\u045E"},
           {Encoding::iso_8859_16, "\xA4", "\u20AC"},
           {Encoding::iso_8859_8_i, "\xE0", "\u05D0"},
       })
    EXPECT_EQ(decode(c.bytes, c.encoding), c.want) << "encoding " << static_cast<int>(c.encoding);
}

TEST(WhatwgDecoders, LabelLookup) {
  EXPECT_EQ(lookup_label("unicode-1-1-utf-8"), Encoding::utf_8);
  EXPECT_EQ(lookup_label("ucs-2"), Encoding::utf_16le);
  EXPECT_EQ(lookup_label("x-sjis"), Encoding::shift_jis);
  EXPECT_EQ(lookup_label("csiso2022kr"), Encoding::replacement);
  EXPECT_EQ(lookup_label("UTF-8"), std::nullopt);  // callers normalise first
  EXPECT_EQ(lookup_label("latin-1"), std::nullopt);
}

}  // namespace
}  // namespace mail::encoding
