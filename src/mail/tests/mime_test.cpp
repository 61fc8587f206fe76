/*
 * Exercises the MIME parser on hand-built raw messages: limits on nesting and part count, the flat
 * part list with its multipart and message flags, top-level header unfolding, Content-Type
 * parameter decoding, the two transfer decodings, and refusal by input size. Most tests are tables
 * of cases run in a loop, with the case name or index streamed into each failure message so the
 * failing row is named.
 */
#include "mail/mime.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/parts.h"

namespace mail::mime {
namespace {

using namespace std::string_literals;

// Wraps leaf in depth multipart/mixed levels, each with its own boundary b0, b1, and so on. For
// depth 2, open holds the b0 header and delimiter, then the b1 header and delimiter; close is
// prepended on each round, so "--b1--" comes before "--b0--" and the inner levels close first.
std::string nested_multiparts(size_t depth, std::string_view leaf) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    std::string b = "b" + std::to_string(i);
    open += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
    close = "\n--" + b + "--\n" + close;
  }
  return open + std::string(leaf) + close;
}

// Each level's headers end in a blank line, so the next level's headers form the previous
// message's body, and leaf becomes the innermost message.
std::string nested_messages(size_t depth, std::string_view leaf) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "Subject: level " + std::to_string(i) + "\nContent-Type: message/rfc822\n\n";
  return out + std::string(leaf);
}

TEST(MimeParse, LimitsStopSeparation) {
  const std::string leaf = "Content-Type: text/html\n\n<b>deep</b>";
  struct Case {
    std::string name;
    std::string raw;
    size_t parts;
    bool leaf_listed;
  };
  // Far more empty parts than MAX_PARTS should admit, so the list must stop at the cap and the
  // leaf check below must be false.
  std::string many = "Content-Type: multipart/mixed; boundary=X\n\n";
  for (int i = 0; i < 20'000; ++i) many += "--X\n\n.\n";
  many += "--X--\n";
  for (const Case& c : std::initializer_list<Case>{
           {"64 multipart levels are split", nested_multiparts(MAX_MULTIPART_DEPTH, leaf), MAX_MULTIPART_DEPTH + 1, true},
           {"the 65th is not", nested_multiparts(MAX_MULTIPART_DEPTH + 1, leaf), MAX_MULTIPART_DEPTH + 1, false},
           {"10,000 parts at most", many, MAX_PARTS, false},
           {"3 nested messages are parsed", nested_messages(MAX_MESSAGE_DEPTH, leaf), MAX_MESSAGE_DEPTH + 1, true},
           {"a 4th stays opaque", nested_messages(MAX_MESSAGE_DEPTH + 1, leaf), MAX_MESSAGE_DEPTH + 1, false},
       }) {
    auto m = parse(c.raw);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->parts.size(), c.parts) << c.name;
    // True only when the last listed part's body is the leaf's HTML, meaning the parser reached
    // the innermost level and split it off.
    bool listed = !m->parts.empty() && m->parts.back().body == "<b>deep</b>";
    EXPECT_EQ(listed, c.leaf_listed) << c.name;
  }
}

TEST(MimeParse, StructureAndFlags) {
  // The s suffix is needed: built from a plain const char*, the string would end at the embedded
  // \0 of the X-Nul header.
  const std::string raw =
      "From: a@b.example\r\n"
      "Subject: one\r\n two\r\n"
      "X-Nul: a\0b\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
      "\r\n"
      "preamble\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "first\r\n"
      "--outerX\r\n"  // not a delimiter: text follows the boundary
      "still first\r\n"
      "--outer \t\r\n"
      "Content-Type: multipart/digest; boundary=d\r\n"
      "\r\n"
      "--d\r\n"
      "\r\n"
      "Subject: digested\r\n"
      "\r\n"
      "inner body\r\n"
      "--d--\r\n"
      "--outer\r\n"
      "Content-Type: message/rfc822\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "U3ViamVjdDogZW5jb2RlZAoKaGk=\r\n"
      "--outer--\r\n"
      "epilogue\r\n"s;
  auto m = parse(raw);
  ASSERT_TRUE(m);
  // From, Subject, X-Nul and Content-Type; raw_value keeps the leading space, the fold's CRLF and
  // the NUL byte.
  ASSERT_EQ(m->headers.size(), 4u);
  EXPECT_EQ(m->headers[1].raw_value, " one\r\n two");
  EXPECT_EQ(m->headers[2].raw_value, std::string_view(" a\0b", 4));

  struct Want {
    bool multipart, message, inside;
    std::string type;
    std::string body_start;
  };
  // Expected parts in depth-first order. inside marks parts parsed out of a message's content,
  // including the body of the base64 message, which decodes to a message whose body is "hi".
  const std::vector<Want> want = {
      {true, false, false, "multipart/mixed", "preamble"},
      {false, false, false, "text/plain", "first\r\n--outerX\r\nstill first"},
      {true, false, false, "multipart/digest", "--d"},
      {false, true, false, "message/rfc822", ""},  // digest child without Content-Type
      {false, false, true, "text/plain", "inner body"},
      {false, true, false, "message/rfc822", "U3Vi"},
      {false, false, true, "text/plain", "hi"},
  };
  ASSERT_EQ(m->parts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Part& p = m->parts[i];
    EXPECT_EQ(p.is_multipart, want[i].multipart) << i;
    EXPECT_EQ(p.is_message, want[i].message) << i;
    EXPECT_EQ(p.inside_message, want[i].inside) << i;
    EXPECT_EQ(part_mime_type(p), want[i].type) << i;
    // substr clamps to the body's length, so an empty body_start matches any body.
    EXPECT_EQ(p.body.substr(0, want[i].body_start.size()), want[i].body_start) << i;
  }
  // The CRLF before a delimiter belongs to the delimiter, so the part ends without it, and
  // "--outerX" stays body text.
  EXPECT_EQ(m->parts[1].body, "first\r\n--outerX\r\nstill first");
}

// Expects lowercased names, whitespace runs in a fold joined to one space, encoded words left
// undecoded, and the invalid byte 0xFF replaced by U+FFFD.
TEST(MimeParse, TopLevelHeaderList) {
  const std::string raw = "X-A: one\r\n  two\r\nContent-Type: text/plain\r\nSUBJECT: =?utf-8?q?x?= \xFF\r\n\r\nbody";
  auto m = parse(raw);
  ASSERT_TRUE(m);
  const std::vector<MailHeader> want = {
      {"x-a", "one two"}, {"content-type", "text/plain"}, {"subject", "=?utf-8?q?x?= \uFFFD"}};
  EXPECT_EQ(read_headers(*m), want);
}

TEST(MimeParse, Parameters) {
  struct Case {
    std::string value;
    std::string param;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"text/plain; charset=\"utf-8\"", "charset", "utf-8"},
           {"text/plain;CHARSET=latin1 (comment)", "charset", "latin1"},
           {"a/b; name=\"x\\\"y.txt\"", "name", "x\"y.txt"},
           {"a/b; name=\"unclosed", "name", "unclosed"},
           {"a/b; name=my file.txt ; x=1", "name", "my file.txt"},
           {"a/b; name*=iso-8859-1'en'caf%E9", "name", "café"},
           {"a/b; name*=''%41%4", "name", "A%4"},
           {"a/b; name*0=\"a\"; name*2=\"c\"; name*1=\"b\"", "name", "abc"},
           {"a/b; name*0=\"a\"; name*2=\"c\"", "name", "a"},  // a gap ends the value
           {"a/b; name*1=\"b\"; name=plain", "name", "plain"},
           {"a/b; name=\"=?utf-8?q?=C3=A9?=.pdf\"", "name", "é.pdf"},
           {"a/b; name=first; name=second", "name", "first"},
           {"a/b; name=\"caf\xE9\"", "name", "caf\uFFFD"},
       }) {
    ContentType ct = parse_content_type(c.value);
    const std::string* got = ct.param(c.param);
    ASSERT_NE(got, nullptr) << c.value;
    EXPECT_EQ(*got, c.want) << c.value;
  }
  // Type and subtype are expected lowercased and trimmed around the slash; a value with no slash
  // gets an empty subtype.
  ContentType ct = parse_content_type(" Text / HTML ; x=1");
  EXPECT_EQ(ct.type, "text");
  EXPECT_EQ(ct.subtype, "html");
  EXPECT_EQ(parse_content_type("text").subtype, "");
  EXPECT_EQ(parse_disposition("Attachment; filename=a.txt").type, "attachment");
}

TEST(MimeParse, TransferDecoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "SGVsbG8" has 7 characters, 42 bits, which yields 5 whole bytes, "Hello"; "S" has only 6 bits,
  // which is less than a byte, so it yields nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"SGVs\r\nbG8=", "Hello"},
           {"SGVs*bG8=garbage!!", "Hello"},  // stray characters skipped, padding ends the data
           {"SGVsbG8", "Hello"},                        // unpadded tail keeps its whole bytes
           {"S", ""},
       })
    EXPECT_EQ(decode_base64_lenient(c.in), c.want) << c.in;
  // Cases cover hex in either case, soft breaks with trailing blanks, blanks stripped before a
  // hard break, an encoded space kept, an invalid escape kept as text and a trailing "=" dropped.
  for (const Case& c : std::initializer_list<Case>{
           {"a=3Db", "a=b"},
           {"a=3db", "a=b"},
           {"soft=\r\nbreak", "softbreak"},
           {"soft= \t\nbreak", "softbreak"},
           {"pad  \r\nx", "pad\r\nx"},
           {"keep=20\r\nx", "keep \r\nx"},
           {"bad=ZZ=", "bad=ZZ"},
           {"end=", "end"},
       })
    EXPECT_EQ(decode_quoted_printable(c.in), c.want) << c.in;
}

TEST(MimeParse, RefusesFourGibibytes) {
  // A view of the right length is enough: the size is checked before any byte is read.
  static const char byte = 0;
  // Expects refusal at exactly MAX_INPUT_BYTES, so the limit excludes that length.
  std::string_view huge(&byte, MAX_INPUT_BYTES);
  EXPECT_FALSE(parse(huge));
}

}  // namespace
}  // namespace mail::mime
