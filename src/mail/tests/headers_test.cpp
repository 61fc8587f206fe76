/*
 * Tests the header helpers: splitting a From value into display name and address, taking domains
 * from addresses and from header lists, and turning RFC 5322 dates into Unix seconds. Each table
 * row carries its input in the failure message, so a failing case can be found directly.
 */
#include "mail/headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mail {
namespace {

// Display names lose their quotes and have encoded words decoded, while addresses keep their case.
// Empty and group-only values give two empty strings, and a list gives its first address. A
// parenthesized part is dropped even when it only appears after an encoded word is decoded.
TEST(MailHeaders, ParseFromHeader) {
  struct Case {
    std::string value;
    std::string name;
    std::string address;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Alice Example <Alice@Example.COM>", "Alice Example", "Alice@Example.COM"},
           {"\"Sales, North\" <sales@x.example>", "Sales, North", "sales@x.example"},
           {"bob@x.example (Bob Person)", "", "bob@x.example"},
           {"=?utf-8?q?B=C3=BCro?= <b@x.example>", "Büro", "b@x.example"},
           {"=?utf-8?q?Team_(Sales)?= <t@x.example>", "Team", "t@x.example"},
           {"<>", "", ""},
           {"undisclosed-recipients:;", "", ""},
           {"Name, <a@b.example>", "Name", "a@b.example"},
           {"\"\" <a@b.example>", "", "a@b.example"},
           {"<a<b@c.example>", "<a", "b@c.example"},  // the angle address has no inner "<"
           {"x@y.example, z@w.example", "", "x@y.example"},
       }) {
    NameAddress got = parse_from_header(c.value);
    EXPECT_EQ(got.display_name, c.name) << c.value;
    EXPECT_EQ(got.address, c.address) << c.value;
  }
}

// Domains are lower-cased and lose a trailing dot. With several '@' the text after the last one
// counts, and a domain that is only blanks (U+2800 included) gives an empty string.
TEST(MailHeaders, Domains) {
  EXPECT_EQ(address_domain("someone@Mail.Example.COM."), "mail.example.com");
  EXPECT_EQ(address_domain("a@b@C.example"), "c.example");
  EXPECT_EQ(address_domain("nobody"), "");
  EXPECT_EQ(address_domain("x@ \u2800"), "");

  std::vector<MailHeader> headers = {{"reply-to", "nobody"}, {"reply-to", "<a@Second.example>"}, {"sender", "S <s@S.example>"}};
  EXPECT_EQ(header_domain(headers, "reply-to"), "");  // only the first entry counts
  EXPECT_EQ(header_domain(headers, "sender"), "s.example");
  EXPECT_EQ(header_domain(headers, "return-path"), "");
}

TEST(MailHeaders, ParseDate) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // 1704067200 is 19723 days of 86400 seconds after the epoch, the UTC midnight the name states.
  constexpr int64_t JAN_1_2024 = 1704067200;
  // Offsets are subtracted to reach UTC: +0100 gives JAN_1_2024 - 3600, and EST, five hours
  // behind, gives + 5 * 3600. A two-digit year 24 reads as 2024. Impossible days, second 60, hour
  // 24, offsets with hour 24 or minute 60, the years 1899 and 3001, a missing zone and trailing
  // text all give nullopt.
  for (const Case& c : std::initializer_list<Case>{
           {"Tue, 1 Oct 2024 10:00:00 -0500", 1727794800},  // 2024-10-01T15:00:00Z
           {"1 Jan 2024 00:00:00 +0100", JAN_1_2024 - 3600},
           {"Mon, 01 Jan 2024 00:00 GMT", JAN_1_2024},
           {"  Mon, 1 Jan 2024 00:00:00 +0000 (UTC)  ", JAN_1_2024},
           {"Mon,\r\n 1 Jan 2024 00:00:00 +0000\r\nX-Next: 1", JAN_1_2024},  // continuation kept, next line cut
           {"1 Jan 24 00:00:00 +0000", JAN_1_2024},                          // obsolete two-digit year
           {"1 Jan 2024 00:00:00 EST", JAN_1_2024 + 5 * 3600},
           {"29 Feb 2000 00:00:00 +0000", 951782400},
           {"1 Jan 1970 00:00:00 +0000", 0},
           {"31 Apr 2024 10:00:00 +0000", std::nullopt},
           {"1 Jan 1899 00:00:00 +0000", std::nullopt},
           {"1 Jan 3001 00:00:00 +0000", std::nullopt},
           {"1 Jan 2024 23:59:60 +0000", std::nullopt},
           {"29 Feb 1900 00:00:00 +0000", std::nullopt},
           {"1 Jan 2024 10:00:00 +2400", std::nullopt},
           {"1 Jan 2024 10:00:00 +0060", std::nullopt},
           {"1 Jan 2024 24:00:00 +0000", std::nullopt},
           {"1 Foo 2024 10:00:00 +0000", std::nullopt},
           {"1 Jan 2024 10:00:00", std::nullopt},
           {"1 Jan 2024 10:00:00 +0000 trailing", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(parse_date(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mail
