// Messages assembled from posted parts: byte-exact output, the cleaning of
// names, values, file names and media types, the attachment cap, and the
// deterministic boundary.
#include "api/routes/message_from_parts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/encoding.h"
#include "mail/message.h"

namespace api::assemble {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A post that does not read records a failure with the reader's message and yields empty Parts.
Parts read_parts(std::string_view json) {
  auto parts = core::json::read<Parts>(json);
  EXPECT_TRUE(parts) << (parts ? "" : parts.error().message());
  return parts ? *parts : Parts{};
}

std::string file(const std::string& name) {
  // Read in binary so the golden file's CRLF line ends reach the comparison unchanged; a missing
  // file gives an empty string, which the golden test asserts against.
  std::ifstream in(std::string(HALVESTA_SOURCE_DIR) + "/src/api/routes/tests/data/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Appends the counter as four big-endian bytes and hashes with SHA-256: counter 0x01020304 adds
// bytes 01 02 03 04, and counter 0 adds four zero bytes. The 12-character prefix plus 32 hex
// digits gives 44 characters.
std::string expected_boundary(const std::string& json, uint32_t counter) {
  std::string input = json;
  input += std::string{static_cast<char>(counter >> 24), static_cast<char>((counter >> 16) & 0xFF),
                       static_cast<char>((counter >> 8) & 0xFF), static_cast<char>(counter & 0xFF)};
  return "----=_Orvik_" + core::sha256_hex(input).substr(0, 32);
}

// Member order, white space, escapes and unknown members of the post do not
// matter: the boundary hashes the record as read.
TEST(Assemble, GoldenMessageWithAttachments) {
  // Members arrive out of order, one header and one attachment in array form, an attachment
  // without a filename or size, and unknown members at two levels.
  const Parts parts = read_parts(R"({
    "attachments": [
      {"size": 5000, "mime": "Image/PNG ", "filename": "in\"vo\\ice.pdf", "extra": [1, 2]},
      {"mime": "text/plain; charset=utf-8"},
      ["a.xls", "application/vnd.ms-excel", 3]
    ],
    "text": "ignored",
    "headers": [{"value": "Invoice\t\u0001 caf\u00e9 a\/b", "name": "Subject"}, ["Mime-Version", "1.0"]],
    "html": "<p>Pay</p>",
    "unknown": {"nested": true}
  })");
  // parts_json writes the canonical record the boundary hashes: headers, html, text, attachments
  // in that order, each attachment as filename, mime, size, with defaults "" and 0 filled in, \/
  // unescaped, é written raw and the control character kept escaped.
  EXPECT_EQ(parts_json(parts),
            "{\"headers\":[{\"name\":\"Subject\",\"value\":\"Invoice\\t\\u0001 café a/b\"},{\"name\":\"Mime-Version\","
            "\"value\":\"1.0\"}],\"html\":\"<p>Pay</p>\",\"text\":\"ignored\",\"attachments\":[{\"filename\":\"in\\\"vo\\\\"
            "ice.pdf\",\"mime\":\"Image/PNG \",\"size\":5000},{\"filename\":\"\",\"mime\":\"text/plain; charset=utf-8\","
            "\"size\":0},{\"filename\":\"a.xls\",\"mime\":\"application/vnd.ms-excel\",\"size\":3}]}");
  const std::string golden = file("assembled_invoice.eml");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(assemble_message(parts), golden);
}

TEST(Assemble, GoldenMessagesWithoutAttachments) {
  struct Case {
    const char* name;
    Parts parts;
    std::string message;
  };
  // The single text part that each of the first four cases ends with.
  const std::string plain_hi = "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nhi\r\n";
  // Header cleaning drops CR and LF from values, drops any header whose name cleans to empty,
  // drops posted Content-Type and Content-Transfer-Encoding in any letter case, and keeps empty
  // values and inner spaces. MIME-Version is added only when none was posted. HTML that is all
  // white space, including U+3000, yields to the text; other HTML is kept verbatim.
  const Case cases[] = {
      {"only a text body", {{}, "", "hi", {}}, "MIME-Version: 1.0\r\n" + plain_hi},
      {"header cleaning",
       {{{"From", "Ann <ann@example.org>"},
         {" X Mailer: ", "x"},
         {"Subject", "a\r\nb\rc\nd"},
         {"\xC3\xA9\xC3\xA8", "dropped with its name"},
         {" \t:", "dropped too"},
         {"Content-Type", "text/html"},
         {"CONTENT-TYPE", "text/html"},
         {"content-transfer-encoding", "base64"},
         {"To", ""},
         {"X-Lead", "  kept  "}},
        "",
        "hi",
        {}},
       "From: Ann <ann@example.org>\r\nXMailer: x\r\nSubject: abcd\r\nTo: \r\nX-Lead:   kept  \r\nMIME-Version: 1.0\r\n" +
           plain_hi},
      {"posted version fields stand as posted",
       {{{"Mime-Version", "1.0"}, {"MIME-VERSION", "2.0"}}, "", "hi", {}},
       "Mime-Version: 1.0\r\nMIME-VERSION: 2.0\r\n" + plain_hi},
      {"blank HTML gives way to the text",
       {{}, " \r\n\t\u3000", "hi", {}},
       "MIME-Version: 1.0\r\n" + plain_hi},
      {"HTML wins and keeps its spaces",
       {{}, "  <b>x</b>\n", "hi", {}},
       "MIME-Version: 1.0\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "  <b>x</b>\n\r\n"},
      {"both bodies empty",
       {},
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\r\n"},
  };
  // Each case compares the whole message, so header order and every CRLF count.
  for (const Case& c : cases) EXPECT_EQ(assemble_message(c.parts), c.message) << c.name;
}

// Control bytes, DEL, space, colon and every non-ASCII byte leave the name, so "naïve" loses both
// bytes of its "ï"; a name of only such bytes becomes empty.
TEST(Assemble, HeaderNameCleaning) {
  const std::pair<std::string, std::string> cases[] = {
      {" X Mailer: ", "XMailer"},  {"Re\x01ply\x7F-To", "Reply-To"}, {"na\xC3\xAFve", "nave"},
      {"!~", "!~"},                {"::", ""},                       {"", ""},
  };
  for (const auto& [posted, cleaned] : cases) EXPECT_EQ(clean_header_name(posted), cleaned) << posted;
}

// Surrounding white space, U+00A0 included, is trimmed and the type lowercased; anything other
// than one token, one slash and one token, such as parameters, inner spaces, empty halves, a
// second slash or non-ASCII, becomes application/octet-stream.
TEST(Assemble, MediaTypes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Image/PNG ", "image/png"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"\u00A0text/x-a!#$&+-.^_0\t", "text/x-a!#$&+-.^_0"},
      {"text", "application/octet-stream"},
      {"/plain", "application/octet-stream"},
      {"text/", "application/octet-stream"},
      {"a/b/c", "application/octet-stream"},
      {"text/plain; charset=utf-8", "application/octet-stream"},
      {"text /plain", "application/octet-stream"},
      {"t\xC3\xA9xt/plain", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [posted, written] : cases) EXPECT_EQ(clean_media_type(posted), written) << posted;
}

TEST(Assemble, AttachmentPlaceholdersAndFileNames) {
  Parts parts;
  parts.text = "x";
  parts.attachments = {{"a\r\n\"b\\c.pdf", "application/pdf", 1024}, {"big.zip", "application/zip", 1025},
                       {" sp ", "", UINT64_MAX}};
  // File names lose CR, LF, quotes and backslashes but keep spaces; each placeholder body is as
  // many '0' characters as the posted size, capped at 1024, while X-Orvik-Size carries the posted
  // size even at UINT64_MAX.
  const std::string m = assemble_message(parts);
  EXPECT_THAT(m, HasSubstr("Content-Type: application/pdf; name=\"abc.pdf\"\r\n"
                           "Content-Disposition: attachment; filename=\"abc.pdf\"\r\n"
                           "Content-Transfer-Encoding: 8bit\r\nX-Orvik-Size: 1024\r\n\r\n" +
                           std::string(1024, '0') + "\r\n--"));
  // 1025 is over the cap, so its body is still 1024 zeros.
  EXPECT_THAT(m, HasSubstr("X-Orvik-Size: 1025\r\n\r\n" + std::string(1024, '0') + "\r\n--"));
  EXPECT_THAT(m, HasSubstr("name=\" sp \"\r\nContent-Disposition: attachment; filename=\" sp \"\r\n"
                           "Content-Transfer-Encoding: 8bit\r\nX-Orvik-Size: 18446744073709551615\r\n"));
}

// Only the first hundred attachments are written, yet every one of them counts
// in the boundary.
TEST(Assemble, HundredOfOneHundredFiftyAttachments) {
  Parts parts;
  parts.headers = {{"Subject", "many"}};
  parts.text = "body";
  // The expected parts_json record is written by hand, so the boundary is checked against an
  // independent computation.
  std::string json = R"({"headers":[{"name":"Subject","value":"many"}],"html":"","text":"body","attachments":[)";
  for (int i = 0; i < 150; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    parts.attachments.push_back({name, "text/plain", static_cast<uint64_t>(i)});
    json += (i ? "," : "") + std::string(R"({"filename":")") + name + R"(","mime":"text/plain","size":)" +
            std::to_string(i) + "}";
  }
  json += "]}";
  // Counter 0 holds because neither the body nor any file name contains that candidate.
  const std::string boundary = expected_boundary(json, 0);

  // Posted headers come first, then MIME-Version and the multipart type, then the text part ahead
  // of the attachments.
  std::string expected = "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                         "\"\r\n\r\n--" + boundary +
                         "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                         "body\r\n";
  // Attachment i has size i, so its placeholder is i zeros.
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    expected += "--" + boundary + "\r\nContent-Type: text/plain; name=\"" + name +
                "\"\r\nContent-Disposition: attachment; filename=\"" + name +
                "\"\r\nContent-Transfer-Encoding: 8bit\r\nX-Orvik-Size: " + std::to_string(i) + "\r\n\r\n" +
                std::string(static_cast<size_t>(i), '0') + "\r\n";
  }
  expected += "--" + boundary + "--\r\n";
  const std::string message = assemble_message(parts);
  EXPECT_EQ(message, expected);

  // The parser sees the hundred attachments, with their posted sizes when trusted.
  const auto parsed = mail::parse_message(message, {.size_header_trusted = true});
  ASSERT_EQ(parsed.attachments.size(), 100u);
  EXPECT_EQ(parsed.attachments[99].filename, "f99.txt");
  EXPECT_EQ(parsed.attachments[99].size, 99u);

  Parts later = parts;
  // Changing attachment 149, which is never written, changes the hash and therefore every boundary
  // line.
  later.attachments[149].size = 1;
  EXPECT_NE(assemble_message(later), message) << "the unwritten 150th attachment must still move the boundary";
}

TEST(Assemble, SamePartsSameBytesAndAnyChangeMovesTheBoundary) {
  Parts parts;
  parts.html = "<p>x</p>";
  parts.attachments = {{"a.pdf", "application/pdf", 10}, {"b.doc", "application/msword", 20}};
  const std::string first = assemble_message(parts);
  EXPECT_EQ(assemble_message(parts), first);
  // The same parts posted with members in another order read to equal Parts and give the same
  // bytes.
  EXPECT_EQ(assemble_message(read_parts(core::json::write(core::json::Value{
                {"attachments", {{{"filename", "a.pdf"}, {"mime", "application/pdf"}, {"size", 10}},
                                 {{"filename", "b.doc"}, {"mime", "application/msword"}, {"size", 20}}}},
                {"html", "<p>x</p>"}}))),
            first);
  // The boundary is candidate 0 of parts_json, since the HTML body and file names do not contain
  // it.
  const std::string boundary = expected_boundary(parts_json(parts), 0);
  EXPECT_THAT(first, HasSubstr("boundary=\"" + boundary + "\""));

  Parts renamed = parts;
  renamed.attachments[0].filename = "a.pdF";
  Parts resized = parts;
  resized.attachments[1].size = 21;
  Parts unused_text = parts;
  unused_text.text = "not the body";
  // Even the text that loses to the HTML is hashed, so any change to it moves the boundary.
  for (const Parts* p : {&renamed, &resized, &unused_text})
    EXPECT_THAT(assemble_message(*p), Not(HasSubstr(boundary)));
}

TEST(Assemble, BoundaryAvoidsTheBodyAndFileNames) {
  const std::string json = R"({"headers":[],"html":"","text":"t","attachments":[]})";
  const std::string c0 = expected_boundary(json, 0);
  const std::string c1 = expected_boundary(json, 1);
  const std::string c2 = expected_boundary(json, 2);
  // boundary_candidate must match the reference for a counter whose four bytes all differ, which
  // checks their order.
  EXPECT_EQ(boundary_candidate(json, 0), c0);
  EXPECT_EQ(boundary_candidate(json, 0x01020304), expected_boundary(json, 0x01020304));
  EXPECT_EQ(c0.size(), 12u + 32u);

  // Counters are tried from 0 upward until a candidate appears in neither the body nor any posted
  // file name.
  EXPECT_EQ(choose_boundary(json, "plain body", {}), c0);
  EXPECT_EQ(choose_boundary(json, "a " + c0 + " b", {}), c1);
  // The body holds c0 and c1, so two candidates are skipped and c2 is chosen.
  EXPECT_EQ(choose_boundary(json, c1 + c0, {}), c2);
  // Any attachment's posted name counts, also past the hundredth and before cleaning.
  std::vector<PartAttachment> attachments(150);
  // The 150th attachment's raw name, quotes included, contains c0, so c1 is chosen.
  attachments[149].filename = "\"" + c0 + "\"";
  EXPECT_EQ(choose_boundary(json, "", attachments), c1);
}

TEST(Assemble, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // Parts reads from an object or from a positional array of headers, html, text and attachments;
  // short attachment arrays leave the rest at defaults. Null, duplicate members, missing header
  // fields, negative or fractional sizes and extra array elements are refused.
  const Case cases[] = {
      {R"({})", ""},
      {R"([])", ""},
      {R"([[["n","v"]], "<b>", "t", [["f"]]])", ""},
      {R"({"html": null})", "invalid type: null, expected a string"},
      {R"({"headers": null})", "invalid type: null, expected a sequence"},
      {R"({"html": "a", "html": "b"})", "duplicate field `html`"},
      {R"({"headers": [{"name": "a"}]})", "missing field `value`"},
      {R"({"headers": [{"value": "a"}]})", "missing field `name`"},
      {R"({"headers": [["a"]]})", "invalid length 1, expected struct PartHeader with 2 elements"},
      {R"({"attachments": [{"size": -1}]})", "invalid value"},
      {R"({"attachments": [{"size": 1.5}]})", "expected u64"},
      {R"({"attachments": [["f", "m", 1, "extra"]]})", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = core::json::read<Parts>(c.json);
    // An empty expected error means the case must read.
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.json;
    }
  }
  // In array form, the header array gives name then value and the attachment array gives filename
  // first; the missing mime stays empty.
  Parts p = read_parts(R"([[["n","v"]], "<b>", "t", [["f"]]])");
  ASSERT_EQ(p.headers.size(), 1u);
  EXPECT_EQ(p.headers[0].value, "v");
  ASSERT_EQ(p.attachments.size(), 1u);
  EXPECT_EQ(p.attachments[0].filename, "f");
  EXPECT_EQ(p.attachments[0].mime, "");
}

}  // namespace
}  // namespace api::assemble
