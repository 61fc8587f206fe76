/*
 * End-to-end tests of parse_message. They cover the body choice and attachment list across
 * multipart layouts, the size-header option, header-derived summary fields, authentication
 * results, date skew and mbox separator lines. Messages are written with LF, and most cases run a
 * second time through crlf(), so both line-ending forms must give the same record.
 */
#include "mail/message.h"

#include <gtest/gtest.h>

#include <string>

namespace mail {
namespace {

// Messages are written with "\n"; crlf() makes the wire form.
std::string crlf(std::string_view s) {
  // Every LF gains a CR before it, even one that already follows a CR. So "SGVs\r\nbG8=\n" becomes
  // "SGVs\r\r\nbG8=\r\n", and the base64 case must still decode that to Hello.
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string multipart(std::string_view type, std::string_view parts) {
  // The boundary is always B, and the closing delimiter is appended. Each part in parts must start
  // with "--B\n" and end with a line break before the next delimiter.
  return "Content-Type: multipart/" + std::string(type) + "; boundary=\"B\"\n\n" + std::string(parts) + "--B--\n";
}

// An empty input must equal a default-constructed ParsedMessage: all three authentication results
// unknown and no body.
TEST(ParseMessage, EmptyInputGivesEmptyRecord) {
  ParsedMessage empty = parse_message("");
  EXPECT_EQ(empty, ParsedMessage{});
  EXPECT_EQ(empty.spf, AuthResult::unknown);
  EXPECT_EQ(empty.dkim, AuthResult::unknown);
  EXPECT_EQ(empty.dmarc, AuthResult::unknown);
  EXPECT_TRUE(empty.body.is_none());
}

TEST(ParseMessage, BodyChoiceAndAttachments) {
  struct Case {
    std::string name;
    std::string raw;
    MessageBody body;
    std::vector<MailAttachment> attachments;
  };
  // Two U+2800 characters. As a text body they count as content, although the header helpers treat
  // U+2800 as white space.
  const std::string u2800 = "\u2800\u2800";
  // Expected sizes are decoded body lengths, without the line break before the next delimiter:
  // <p>x</p> is 8 bytes, %PDF is 4, and base64 SGVsbG8= is Hello, 5. An empty HTML part still wins
  // in an alternative. A text part of blank lines gives no body and is not listed. Parts inside a
  // forwarded message are not listed; only the message/rfc822 part is.
  const std::vector<Case> cases = {
      {"alternative prefers html",
       multipart("alternative",
                 "--B\nContent-Type: text/plain\n\nplain\n"
                 "--B\nContent-Type: text/html; charset=utf-8\n\n<p>html</p>\n"),
       MessageBody::html("<p>html</p>"),
       {}},
      {"html attachment gives text and is listed",
       multipart("mixed",
                 "--B\nContent-Type: text/html\nContent-Disposition: ATTACHMENT\n\n<p>x</p>\n"
                 "--B\nContent-Type: text/plain\n\nhello\n"),
       MessageBody::plain("hello"),
       {{"", "text/html", 8}}},
      {"blank text body is none and not listed",
       multipart("mixed", "--B\nContent-Type: text/plain\n\n\n\n \n--B\nContent-Type: application/pdf; name=a.pdf\n\n%PDF\n"),
       MessageBody::none(),
       {{"a.pdf", "application/pdf", 4}}},
      {"U+2800 text is content", "Content-Type: text/plain; charset=utf-8\n\n" + u2800, MessageBody::plain(u2800), {}},
      {"empty html part is html", multipart("alternative", "--B\nContent-Type: text/html\n\n\n--B\nContent-Type: text/plain\n\nx\n"),
       MessageBody::html(""), {}},
      {"no content type is text", "Subject: x\n\nhi there\n", MessageBody::plain("hi there\n"), {}},
      {"forwarded message",
       multipart("mixed",
                 "--B\nContent-Type: text/plain\n\nsee below\n"
                 "--B\nContent-Type: message/rfc822\n\n"
                 "Subject: inner\nContent-Type: multipart/mixed; boundary=I\n\n"
                 "--I\nContent-Type: text/html\n\n<b>inner</b>\n"
                 "--I\nContent-Type: application/zip; name=inner.zip\n\nPK\n--I--\n"),
       MessageBody::plain("see below"),
       {{"", "message/rfc822", 0}}},
      {"name, base64 size and RFC 2231 filename",
       multipart("mixed",
                 "--B\nContent-Type: text/plain\n\nbody\n"
                 "--B\nContent-Type: application/octet-stream; name=ignored.bin\n"
                 "Content-Disposition: attachment; filename*0*=utf-8''%E2%82%AC%20inv; filename*1=\".pdf \"\n"
                 "Content-Transfer-Encoding: base64\n\nSGVs\r\nbG8=\n"),
       MessageBody::plain("body"),
       {{"€ inv.pdf", "application/octet-stream", 5}}},
      {"encoded-word name",
       multipart("mixed", "--B\nContent-Type: text/plain\n\nb\n--B\nContent-Type: image/png; name=\"=?utf-8?B?w6kucG5n?=\"\n\nxx\n"),
       MessageBody::plain("b"),
       {{"é.png", "image/png", 2}}},
      {"quoted-printable latin-1 body",
       "Content-Type: text/plain; charset=\"ISO-8859-1\"\nContent-Transfer-Encoding: Quoted-Printable\n\ncaf=E9 =\nau lait=20\n",
       MessageBody::plain("café au lait \n"),
       {}},
      {"bytes that are not UTF-8 in a type token",
       multipart("mixed", "--B\nContent-Type: text/plain\n\nb\n--B\nContent-Type: t\xE9xt/html; name=a\n\nx\n"),
       MessageBody::plain("b"),
       {{"a", "t\uFFFDxt/html", 1}}},
      {"malformed content type reads as text", "Content-Type: ; charset=utf-8\n\nx", MessageBody::plain("x"), {}},
  };
  // Each case runs as written and again after crlf(). Only the expected body text is converted, so
  // attachment sizes and names must not change with the line ending.
  for (const Case& c : cases) {
    for (bool wire : {false, true}) {
      ParsedMessage m = parse_message(wire ? crlf(c.raw) : c.raw);
      EXPECT_EQ(m.body.kind, c.body.kind) << c.name;
      EXPECT_EQ(m.body.text, wire ? crlf(c.body.text) : c.body.text) << c.name << (wire ? " (CRLF)" : "");
      EXPECT_EQ(m.attachments, c.attachments) << c.name << (wire ? " (CRLF)" : "");
    }
  }
}

// The size header stands for content an assembled message never had; a message
// a sender wrote must not choose its own attachment sizes with it.
TEST(ParseMessage, SizeHeaderOnlyWhenTrusted) {
  // a.pdf has an empty body, so only a trusted header can give it 12345, plus sign included. "-5",
  // "12k" and a 20-digit number beyond 64 bits fall back to the body length. " 7 " is trimmed and
  // accepted. The header name matches in any case.
  const std::string raw = multipart("mixed",
                                    "--B\nContent-Type: text/plain\n\nb\n"
                                    "--B\nContent-Type: application/pdf; name=a.pdf\nX-ORVIK-SIZE: +12345\n\n"
                                    "--B\nContent-Type: application/pdf; name=b.pdf\nX-Orvik-Size: -5\n\nabc\n"
                                    "--B\nContent-Type: application/pdf; name=c.pdf\nX-Orvik-Size: 12k\n\nabcd\n"
                                    "--B\nContent-Type: application/pdf; name=d.pdf\nX-Orvik-Size: "
                                    "99999999999999999999\n\nab\n"
                                    "--B\nContent-Type: application/pdf; name=e.pdf\nX-Orvik-Size:  7 \n\nabcdef\n");
  const std::vector<MailAttachment> trusted = {{"a.pdf", "application/pdf", 12345},
                                               {"b.pdf", "application/pdf", 3},
                                               {"c.pdf", "application/pdf", 4},
                                               {"d.pdf", "application/pdf", 2},
                                               {"e.pdf", "application/pdf", 7}};
  const std::vector<MailAttachment> by_body = {{"a.pdf", "application/pdf", 0},
                                               {"b.pdf", "application/pdf", 3},
                                               {"c.pdf", "application/pdf", 4},
                                               {"d.pdf", "application/pdf", 2},
                                               {"e.pdf", "application/pdf", 6}};
  // The default options must behave like size_header_trusted = false.
  for (bool wire : {false, true}) {
    const std::string r = wire ? crlf(raw) : raw;
    EXPECT_EQ(parse_message(r).attachments, by_body) << "default" << (wire ? " (CRLF)" : "");
    EXPECT_EQ(parse_message(r, ParseOptions{.size_header_trusted = false}).attachments, by_body);
    EXPECT_EQ(parse_message(r, ParseOptions{.size_header_trusted = true}).attachments, trusted)
        << "trusted" << (wire ? " (CRLF)" : "");
  }
}

// One message sets every summary field. Several expectations depend on the order of its header
// lines, so moving a line changes them.
TEST(ParseMessage, HeaderSummary) {
  const std::string raw =
      "Received: from a by b; Mon, 1 Jan 2024 13:59:59 +0000\n"
      "Received: from c by d; Mon, 1 Jan 2024 09:00:00 +0000\n"
      "Received-SPF: Softfail (domain of transitioning x@y does not designate)\n"
      "Authentication-Results: mx; x-spf=fail; spf=pass; dkim=pass (good)\n"
      "Authentication-Results: mx; dkim=fail; dmarc = FAIL\n"
      "From: \"Doe, Jane\" <Jane.Doe@Example.COM>\n"
      "Reply-To: r@Reply.Example.\n"
      "Return-Path: <bounce@ret.example>\n"
      "Sender: s@snd.example\n"
      "To: \"a@x.example, b@x.example\" <c@x.example>, d@x.example\n"
      "Cc: (e@x.example) f@x.example\n"
      "Bcc: g@x.example\n"
      "Message-ID: <Abc.123@Mail.Example.ORG.>\n"
      "Subject: =?utf-8?q?Caf=C3=A9?=\n  menu\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
      "Precedence: Bulk\n"
      "List-Unsubscribe: <mailto:u@x.example>\n"
      "User-Agent: test\n"
      "\n"
      "body\n";
  ParsedMessage m = parse_message(raw);
  EXPECT_EQ(m.from_name, "Doe, Jane");
  // The address is lower-cased, while from_name keeps its text and only loses the quotes.
  EXPECT_EQ(m.from_addr, "jane.doe@example.com");
  EXPECT_EQ(m.from_domain, "example.com");
  // Domains lose case and a trailing dot; message_id itself keeps both.
  EXPECT_EQ(m.reply_to_domain, "reply.example");
  EXPECT_EQ(m.return_path_domain, "ret.example");
  EXPECT_EQ(m.sender_domain, "snd.example");
  EXPECT_EQ(m.message_id, "Abc.123@Mail.Example.ORG.");
  EXPECT_EQ(m.message_id_domain, "mail.example.org");
  // The encoded word is decoded, and the folded continuation is joined with one space.
  EXPECT_EQ(m.subject, "Café menu");
  // hop_count counts the Received fields. date_skew_hours uses the first one: 13:59:59 minus the
  // Date's 10:00:00 is 3 h 59 min 59 s, cut to 3.
  EXPECT_EQ(m.hop_count, 2u);
  EXPECT_EQ(m.date_skew_hours, 3);
  EXPECT_EQ(m.to_count, 3u);  // the quoted addresses are not counted; Bcc is not read
  EXPECT_TRUE(m.has_precedence_bulk);
  EXPECT_TRUE(m.has_list_unsubscribe);
  // User-Agent alone is enough to set x_mailer_present.
  EXPECT_TRUE(m.x_mailer_present);
  EXPECT_EQ(m.spf, AuthResult::softfail);  // the Received-SPF above wins
  EXPECT_EQ(m.dkim, AuthResult::pass);     // the upper header wins
  // Blanks around '=' and the upper-case FAIL still match.
  EXPECT_EQ(m.dmarc, AuthResult::fail);
  EXPECT_EQ(m.body, MessageBody::plain("body\n"));
}

// Each value is a single Authentication-Results field. "x-spf" and "2dkim" are not taken as
// methods, an unknown result word gives unknown, a comment between '=' and the word is skipped,
// and statements need no ';' between them.
TEST(ParseMessage, AuthenticationResults) {
  struct Case {
    std::string value;
    AuthResult spf, dkim, dmarc;
  };
  using A = AuthResult;
  for (const Case& c : std::initializer_list<Case>{
           {"receiver; spf=pass; dkim=fail (bad signature); dmarc=fail", A::pass, A::fail, A::fail},
           {"x-spf=fail", A::unknown, A::unknown, A::unknown},
           {"mx; SPF=TempError dkim=bogus", A::temperror, A::unknown, A::unknown},
           {"mx; dkim=(comment)neutral", A::unknown, A::neutral, A::unknown},
           {"mx; spf= \t none; 2dkim=pass", A::none, A::unknown, A::unknown},
       }) {
    ParsedMessage m = parse_message("Authentication-Results: " + c.value + "\n\nx");
    EXPECT_EQ(m.spf, c.spf) << c.value;
    EXPECT_EQ(m.dkim, c.dkim) << c.value;
    EXPECT_EQ(m.dmarc, c.dmarc) << c.value;
  }
  // parse_auth_result trims ASCII blanks and ignores case.
  EXPECT_EQ(parse_auth_result(" PermError\t"), AuthResult::permerror);
  EXPECT_EQ(parse_auth_result("pass\u2800"), AuthResult::unknown);  // U+2800 is not trimmed here
  EXPECT_EQ(parse_auth_result(""), AuthResult::unknown);
  EXPECT_EQ(auth_result_word(AuthResult::softfail), "softfail");
}

// Skew is the first Received time minus the Date time in whole hours, cut toward zero and clamped
// to ±72. A Received at 07:00:01 is 2 h 59 min 59 s before a 10:00 Date, giving -2. An eight-day
// gap of 200 hours gives 72.
TEST(ParseMessage, DateSkewAndSmallHeaders) {
  struct Case {
    std::string headers;
    int32_t skew;
  };
  const std::string date = "Date: Mon, 1 Jan 2024 10:00:00 +0000\n";
  // A first Received without a date, an invalid Date, or no Received at all gives 0. A later dated
  // Received is not used in its place.
  for (const Case& c : std::initializer_list<Case>{
           {"Received: x; Mon, 1 Jan 2024 13:59:59 +0000\n" + date, 3},
           {"Received: x; Mon, 1 Jan 2024 07:00:01 +0000\n" + date, -2},
           {"Received: x; Mon, 9 Jan 2024 18:00:00 +0000\n" + date, 72},
           {"Received: x; Mon, 23 Dec 2023 02:00:00 +0000\n" + date, -72},
           {"Received: no date here\nReceived: x; Mon, 1 Jan 2024 13:00:00 +0000\n" + date, 0},
           {"Received: x; Mon, 1 Jan 2024 13:00:00 +0000\nDate: Mon, 31 Apr 2024 10:00:00 +0000\n", 0},
           {"Received: x; Mon, 1 Jan 2024 13:00:00 +0000\nDate: Mon, 1 Jan 1899 10:00:00 +0000\n", 0},
           {date, 0},
       })
    EXPECT_EQ(parse_message(c.headers + "\nx").date_skew_hours, c.skew) << c.headers;

  // Every White_Space character and U+2800 separates bare addresses.
  EXPECT_EQ(parse_message("To: a@b\u3000c@d\u2800e@f\u00A0g@h\u0085i@j\n\nx").to_count, 5u);
  EXPECT_EQ(parse_message("To: a@b\u180Ec@d\n\nx").to_count, 1u);  // U+180E is not white space
  // A group with no members and an empty <> count no recipients.
  EXPECT_EQ(parse_message("To: undisclosed-recipients:;\nCc: <>\n\nx").to_count, 0u);

  EXPECT_FALSE(parse_message("Precedence: junk\n\nx").has_precedence_bulk);
  // Every Precedence field is read: list counts as bulk, junk does not.
  EXPECT_TRUE(parse_message("Precedence: junk\nPrecedence:  list \n\nx").has_precedence_bulk);
  EXPECT_EQ(parse_message("Message-ID: no brackets@x\n\nx").message_id, "");
  EXPECT_EQ(parse_message("Message-ID: >a@b<\n\nx").message_id, "");
  // Only a value wrapped in angle brackets gives an ID, and it runs from the first '<' to the last
  // '>'.
  EXPECT_EQ(parse_message("Message-ID: <a@b> <c@d>\n\nx").message_id, "a@b> <c@d");
}

// Header bytes that are not UTF-8 become U+FFFD, and the From domain is still found behind them.
TEST(ParseMessage, NonUtf8HeadersAndHeaderlessInput) {
  ParsedMessage m = parse_message("Subject: caf\xE9\nFrom: \xFF <a@b.example>\n\nx");
  EXPECT_EQ(m.subject, "caf\uFFFD");
  EXPECT_EQ(m.from_name, "\uFFFD");
  EXPECT_EQ(m.from_domain, "b.example");
  // A first line that is not a header field starts the body.
  EXPECT_EQ(parse_message("Hello there, friend.\nSecond line").body, MessageBody::plain("Hello there, friend.\nSecond line"));
  // An mbox separator line does not hide the header.
  EXPECT_EQ(parse_message("From someone Mon Jan  1 00:00:00 2024\nSubject: s\n\nb").subject, "s");
  EXPECT_EQ(parse_message("From  : a@b.example\n\nb").from_addr, "a@b.example");  // obsolete blank before the colon
  EXPECT_EQ(parse_message("From ").body, MessageBody::none());
}

// Archived mail can carry an mbox separator line in the middle of the header;
// the fields after it still count.
TEST(ParseMessage, StrayEnvelopeLineAmongHeaderFields) {
  // Separator lines at several places among the fields are skipped, and the fields after them are
  // still read. Both Received fields count, and the authentication results below the separators
  // apply.
  const std::string raw =
      "Received: from relay.example by mx.example; Mon, 1 Jan 2024 10:00:00 +0000\n"
      "From someone@example.com Mon Jan  1 10:00:00 2024\n"
      "From: Alice <alice@sender.example>\n"
      "Subject: quarterly report\n"
      "From MAILER-DAEMON Mon Jan  1 10:00:01 2024\n"
      "From another line\n"
      "Received: from a.example by relay.example; Mon, 1 Jan 2024 09:59:00 +0000\n"
      "Authentication-Results: mx.example; spf=pass; dkim=pass; dmarc=pass\n"
      "\n"
      "body text\n";
  // The same message is checked in LF and CRLF form. Only the first nine body characters are
  // compared, because the body's line end differs between the two.
  for (const std::string& wire : {raw, crlf(raw)}) {
    ParsedMessage m = parse_message(wire);
    EXPECT_EQ(m.from_addr, "alice@sender.example");
    EXPECT_EQ(m.subject, "quarterly report");
    EXPECT_EQ(m.hop_count, 2u);
    EXPECT_EQ(m.spf, AuthResult::pass);
    EXPECT_EQ(m.dkim, AuthResult::pass);
    EXPECT_EQ(m.dmarc, AuthResult::pass);
    ASSERT_TRUE(m.body.is_text());
    EXPECT_EQ(m.body.text.substr(0, 9), "body text");
  }

  struct Case {
    const char* name;
    std::string raw;
    std::string subject;
    MessageBody body;
  };
  // A separator line that is followed by no further field, or by a line that is no field or a
  // continuation, is not skipped. That line and everything after it become the body.
  for (const Case& c : std::initializer_list<Case>{
           // With nothing but the blank line after it, the line opens the body.
           {"last line of the header", "Subject: s\nFrom me to you\n\nbody", "s", MessageBody::plain("From me to you\n\nbody")},
           {"at the very end", "Subject: s\nFrom me", "s", MessageBody::plain("From me")},
           {"before a line that is no field", "Subject: s\nFrom me\nhello\n", "s", MessageBody::plain("From me\nhello\n")},
           // A fold cannot join a field across the skipped line.
           {"before a continuation", "Subject: s\nFrom me\n more\n\nb", "s", MessageBody::plain("From me\n more\n\nb")},
           {"two separators at the top", "From a\nFrom b\nSubject: s\n\nb", "s", MessageBody::plain("b")},
           {"\"From:\" stays a field", "Subject: s\nFrom : x@y.example\n\nb", "s", MessageBody::plain("b")},
       }) {
    ParsedMessage m = parse_message(c.raw);
    EXPECT_EQ(m.subject, c.subject) << c.name;
    EXPECT_EQ(m.body, c.body) << c.name;
  }
  // The blank before the colon makes this a From field, not a separator.
  EXPECT_EQ(parse_message("Subject: s\nFrom : x@y.example\n\nb").from_addr, "x@y.example");

  // Inside a part: the attachment's disposition after the line is still read,
  // and a part without a header keeps such a first line as text.
  const std::string parts = multipart("mixed",
                                      "--B\nFrom Alice: hi\nBob: hello\n"
                                      "--B\nContent-Type: text/html\nFrom x\nContent-Disposition: attachment; filename=a.html\n\n<b>x</b>\n");
  // The first part has no header, so its "From Alice:" line is body text. In the second part, the
  // disposition that follows a separator line still names the attachment a.html.
  ParsedMessage m = parse_message(parts);
  EXPECT_EQ(m.body, MessageBody::plain("From Alice: hi\nBob: hello"));
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "a.html");
}

}  // namespace
}  // namespace mail
