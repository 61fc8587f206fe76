// POST /v1/scan and GET /v1/scan/{scan_id}, called without the router: the
// request checks and their order, the message forms, channels, refusals, and
// the stored text given back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/routes/message_from_parts.h"
#include "api/state/client_checks.h"
#include "api/routes/scan_request.h"
#include "store/scans.h"
#include "src/api/routes/tests/handler_fixture.h"

namespace api::routes::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using state::testing::message;

class ScanRoute : public HandlerTest {};

// Most bodies break two rules, and the expected text is the one checked first; for example,
// "source before base64" has both a bad source and bad base64 but is refused for its source.
TEST_F(ScanRoute, RefusedRequestsInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  // A valid encoded message, so the spelling cases can fail only on the source.
  const std::string good = core::base64::encode(message());
  const Case cases[] = {
      {"not JSON", "{", "invalid scan request: "},
      {"trailing text", R"({"source":"test","raw_eml_base64":""} x)", "invalid scan request: trailing characters"},
      {"missing source", R"({"raw_eml_base64":""})", "invalid scan request: missing field `source`"},
      {"null source", R"({"source":null})", "invalid scan request: invalid type: null"},
      {"array without source", "[]", "invalid scan request: invalid length 0, expected struct ScanRequest"},
      {"source twice", R"({"source":"test","source":"test"})", "invalid scan request: duplicate field `source`"},
      {"null account hash", R"({"source":"test","context":{"account_hash":null}})",
       "invalid scan request: invalid type: null, expected a string"},
      {"context twice", R"({"source":"test","context":{},"context":{}})",
       "invalid scan request: duplicate field `context`"},
      {"null html in parts", R"({"source":"test","parts":{"html":null}})", "invalid scan request: invalid type: null"},
      {"header without value", R"({"source":"test","parts":{"headers":[{"name":"a"}]}})",
       "invalid scan request: missing field `value`"},
      {"source compared exactly", R"({"source":"Gmail","raw_eml_base64":")" + good + "\"}",
       "source must be gmail, outlook, eml or test"},
      {"source before base64", R"({"source":"x","raw_eml_base64":"!"})", "source must be gmail, outlook, eml or test"},
      {"base64 before platform", R"({"source":"test","raw_eml_base64":"!","context":{"platform":"tv"}})",
       "raw_eml_base64 is not valid base64"},
      {"no message", R"({"source":"test"})", "raw_eml_base64 or parts is required"},
      {"null message and parts", R"({"source":"test","raw_eml_base64":null,"parts":null})",
       "raw_eml_base64 or parts is required"},
      {"message before platform", R"({"source":"test","context":{"platform":"tv"}})",
       "raw_eml_base64 or parts is required"},
      {"platform compared exactly", R"({"source":"test","raw_eml_base64":"","context":{"platform":"Web"}})",
       "context.platform must be web or desktop"},
      {"platform before trigger", R"({"source":"test","parts":{},"context":{"platform":"","trigger":"x"}})",
       "context.platform must be web or desktop"},
      {"unknown trigger", R"({"source":"test","parts":{},"context":{"trigger":"Open"}})",
       "context.trigger must be list or open"},
      {"context as array", R"({"source":"test","parts":{},"context":["acct","later"]})",
       "context.trigger must be list or open"},
  };
  for (const Case& c : cases) {
    const http::Response r = scan(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    if (c.error.ends_with(": ") || c.error.find("invalid scan request") == 0) {
      EXPECT_THAT(error_of(r), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.name;
    }
  }
  // None of the refused requests left a stored scan.
  EXPECT_EQ(stored_scans(), 0u);
}

TEST_F(ScanRoute, ReaderFaultsNameTheMemberOrThePosition) {
  // Lines and columns count from 1: column 11 of the second line is the '}' that stands where a
  // value was expected.
  EXPECT_EQ(error_of(scan("{\n\"source\": }")),
            "invalid scan request: expected value at line 2 column 11");
  // Column 25 is the closing quote of the second "source" key.
  EXPECT_EQ(error_of(scan(R"({"source":"test","source":"eml"})")),
            "invalid scan request: duplicate field `source` at line 1 column 25");
}

TEST_F(ScanRoute, Base64Forms) {
  use_model();
  std::string m = message();
  // Base64 of a length divisible by 3 has no '=', so two bytes are added; for example, 3 bytes
  // encode to 4 characters with no padding, while 5 bytes encode to 8 characters ending in '='.
  if (m.size() % 3 == 0) m += "\r\n";
  const std::string b64 = core::base64::encode(m);  // ends in padding
  struct Case {
    const char* name;
    // Escapes such as \r are decoded by the JSON reader, so the base64 check sees real white space
    // characters.
    std::string text;  // as a JSON string's content
    bool valid;
  };
  // Only white space at the ends is trimmed, including Unicode spaces, whereas white space inside
  // is refused; "QR==" is refused because the bits left after its one byte are not zero.
  const Case cases[] = {
      {"plain", b64, true},
      {"spaces and line breaks around", " \\r\\n\\t" + b64 + "\\n  ", true},
      {"Unicode white space around", "\\u3000\\u00a0" + b64 + "\\u2029", true},
      {"empty message", "", true},
      {"line break inside", b64.substr(0, 8) + "\\r\\n" + b64.substr(8), false},
      {"space inside", b64.substr(0, 8) + " " + b64.substr(8), false},
      {"padding missing", b64.substr(0, b64.find('=')), false},
      {"padding in the middle", "QQ==QQ==", false},
      {"unused bits set", "QR==", false},
      {"URL-safe alphabet", "-_-_", false},
      {"braille blank is no white space here", "\\u2800" + b64, false},
  };
  for (const Case& c : cases) {
    const http::Response r = scan(R"({"source":"test","raw_eml_base64":")" + c.text + "\"}");
    if (c.valid) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(error_of(r), "raw_eml_base64 is not valid base64") << c.name;
    }
  }
}

// The decoded base64 is the message whenever it is given; the parts are then
// not even looked at.
TEST_F(ScanRoute, RawMessageWinsOverParts) {
  use_model();
  const std::string parts = R"({"text":"hi","attachments":[{"filename":"a.exe","mime":"application/x-msdownload"}]})";
  // Counts the attachments listed in a successful answer.
  const auto attachments = [&](const std::string& body) {
    const http::Response r = scan(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["attachments"].size();
  };
  // Parts alone give one attachment, but beside a raw message the answer follows the raw message
  // only.
  EXPECT_EQ(attachments(R"({"source":"test","parts":)" + parts + "}"), 1u);
  EXPECT_EQ(attachments(raw_body(message(), "test", ",\"parts\":" + parts)), 0u);
  EXPECT_EQ(attachments(raw_body(message(), "test", R"(,"parts":{})")), 0u);
}

// Posted sizes count for messages assembled here only: the same bytes posted
// raw keep the sizes of their bodies, and are not answered from the assembled
// message's cache entry.
TEST_F(ScanRoute, SizeHeaderTrustedForAssembledMessagesOnly) {
  use_model();
  const std::string parts =
      R"({"headers":[{"name":"From","value":"a@example.org"}],"text":"see attached",)"
      R"("attachments":[{"filename":"big.pdf","mime":"application/pdf","size":900000}]})";
  const auto assembled = scan(R"({"source":"test","parts":)" + parts + "}");
  ASSERT_EQ(assembled.status, 200) << assembled.body;
  // For a message built from parts, the posted size 900000 is reported.
  EXPECT_EQ(json_of(assembled)["attachments"].at(0)["size"], 900000);

  // Builds the same bytes from the parts here and posts them raw; the size then comes from the
  // attachment's body.
  const std::string bytes = assemble::assemble_message(core::json::read<assemble::Parts>(parts).value());
  const auto raw = scan(raw_body(bytes));
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(json_of(raw)["attachments"].at(0)["size"], 1024);
  // A different scan_id shows that the raw post did not reuse the assembled message's cache entry.
  EXPECT_NE(json_of(raw)["scan_id"], json_of(assembled)["scan_id"]);
}

TEST(ScanChannel, FirstMatchingRowDecides) {
  struct Case {
    const char* client;
    const char* source;
    const char* platform;
    const char* channel;
  };
  // An outlook-addin caller gets outlook-web for platform web and outlook-desktop otherwise,
  // whatever the source. Any caller gets eml or test as is. A native-host caller maps outlook to
  // outlook-web and gmail to gmail. Every other combination gets nothing, and the caller name is
  // compared exactly.
  const Case cases[] = {
      {"outlook-addin", "gmail", "web", "outlook-web"},
      {"outlook-addin", "eml", "web", "outlook-web"},
      {"outlook-addin", "gmail", "desktop", "outlook-desktop"},
      {"outlook-addin", "test", "", "outlook-desktop"},
      {"native-host", "eml", "web", "eml"},
      {"native-host", "test", "", "test"},
      {"someone", "eml", "", "eml"},
      {"", "test", "", "test"},
      {"native-host", "outlook", "desktop", "outlook-web"},
      {"native-host", "gmail", "", "gmail"},
      {"someone", "gmail", "web", ""},
      {"someone", "outlook", "", ""},
      {"Native-Host", "gmail", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scan_channel(c.client, c.source, c.platform), c.channel) << c.client << " " << c.source << " " << c.platform;
}

// What the scan records: the channel as provider, the trigger and the account.
TEST_F(ScanRoute, RecordsChannelTriggerAndAccount) {
  use_model();
  struct Case {
    std::optional<Caller> caller;
    std::string rest;
    const char* provider;
    const char* trigger;
    const char* account;
  };
  // A missing or null trigger records "open". Without a caller, nothing is recorded as provider
  // even for eml. An array context is read by position, as account, trigger and platform.
  const Case cases[] = {
      {Caller{"outlook-addin"}, "", "outlook-desktop", "open", ""},
      {Caller{"outlook-addin"}, R"(,"context":{"platform":"web","trigger":"list","account_hash":"a1"})", "outlook-web",
       "list", "a1"},
      {Caller{"outlook-addin"}, R"(,"context":{"platform":null,"trigger":null})", "outlook-desktop", "open", ""},
      {Caller{"native-host"}, R"(,"context":["a2","list","web"])", "gmail", "list", "a2"},
      {std::nullopt, "", "", "open", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each message gets its own id, so no case is answered from an earlier case's stored scan.
    const std::string body = raw_body(message("a@example.org", "", "body", "id" + std::to_string(n++)),
                                      c.caller ? "gmail" : "eml", c.rest);
    const http::Response r = scan(body, c.caller);
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = store::scan_by_id(*st().store, json_of(r)["scan_id"].get<std::string>());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->row.provider, c.provider) << body;
    EXPECT_EQ((*stored)->row.scan_trigger, c.trigger) << body;
    EXPECT_EQ((*stored)->row.account_hash, c.account) << body;
  }
}

// The first scan, from outlook-addin, records no site. The site recorded for the native-host scan
// is its channel, outlook-web, not its source.
TEST_F(ScanRoute, NativeHostScansRecordTheSite) {
  use_model();
  ASSERT_EQ(scan(raw_body(message(), "gmail", R"(,"context":{"platform":"web"})"), Caller{"outlook-addin"}).status,
            200);
  EXPECT_EQ(state::last_site_time(st(), "outlook-web"), std::nullopt);
  ASSERT_EQ(scan(raw_body(message("b@example.org"), "outlook"), Caller{"native-host"}).status, 200);
  EXPECT_EQ(state::last_site_time(st(), "outlook-web"), static_cast<int64_t>(state::testing::T0));
  EXPECT_EQ(state::last_site_time(st(), "gmail"), std::nullopt);
}

TEST_F(ScanRoute, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint16_t status;
    std::string body;
  };
  // The cases run in order, and each arrange builds on the state left by the previous one: the
  // paused case loads the model, and the failing case resumes scanning before loading a model that
  // fails.
  const Case cases[] = {
      {"no model", [] {}, 503, R"({"error":"model not loaded","retry_after_ms":2000})"},
      {"paused",
       [&] {
         use_model();
         state::pause(st());
       },
       503, R"({"error":"scanning paused","retry_after_ms":2000})"},
      {"failing model",
       [&] {
         state::resume(st());
         use_model({.fail = true});
       },
       500, R"({"error":"internal error"})"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const http::Response r = scan(raw_body(message()));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // A refusal carries only its Content-Type header.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].value, "application/json");
  }
  EXPECT_TRUE(routes_logged("error: scan failed: "));
  EXPECT_EQ(stored_scans(), 0u);
}

TEST_F(ScanRoute, FullGateAnswersBusyAtOnce) {
  // One worker and a 100 ms deadline; fresh() is called after setting these limits.
  limits_ = ScanGateLimits{.workers = 1, .deadline = std::chrono::milliseconds(100)};
  fresh();
  use_model();
  // Holding the only ticket fills the gate, and the route answers 503 at once.
  std::optional<ScanGate::Ticket> taken = st().scan_gate.try_enter();
  ASSERT_TRUE(taken);
  const http::Response r = scan(raw_body(message()));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"scanning busy","retry_after_ms":2000})");
  taken.reset();
  EXPECT_EQ(scan(raw_body(message())).status, 200);
  // The count of zero shows that the route gave its ticket back after the successful scan.
  EXPECT_EQ(st().scan_gate.in_flight(), 0u);
}

TEST_F(ScanRoute, StoredResultComesBackByteForByte) {
  use_model();
  const http::Response posted = scan(raw_body(message()));
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string id = json_of(posted)["scan_id"];
  const http::Response got = handle_get_scan(st(), id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, posted.body);
  ASSERT_EQ(got.headers.size(), 1u);
  EXPECT_EQ(got.headers[0].value, "application/json");
  // A cache hit answers the same text again.
  EXPECT_EQ(scan(raw_body(message())).body, posted.body);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Lookups are exact: an empty id, an upper-cased id, a trailing space and a path-like prefix are
  // all unknown.
  for (const std::string& unknown : {std::string(), std::string("never-issued"), upper, id + " ", "../" + id}) {
    const http::Response r = handle_get_scan(st(), unknown);
    EXPECT_EQ(r.status, 404) << unknown;
    EXPECT_EQ(r.body, R"({"error":"unknown scan_id"})");
  }
}

TEST_F(ScanRoute, UnreadableStoreIsInternal) {
  use_model();
  const http::Response posted = scan(raw_body(message()));
  ASSERT_EQ(posted.status, 200);
  // A single zero byte in the explanation makes the stored row unreadable, so the lookup answers
  // 500 rather than 404.
  store::testing::raw_exec(db_path(), "UPDATE scans SET explanation = x'00'");
  const http::Response r = handle_get_scan(st(), json_of(posted)["scan_id"].get<std::string>());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  EXPECT_TRUE(routes_logged("error: store read failed: "));
}

TEST_F(ScanRoute, TaskDroppedByAStoppedPoolStillAnswers) {
  use_model();
  // The pool is stopped first, so the scan task is queued but never run.
  runtime().shutdown();
  std::promise<http::Response> answered;
  handle_scan(state_, runtime(), Caller{"outlook-addin"}, raw_body(message()),
              [&](http::Response r) { answered.set_value(std::move(r)); });
  runtime_.reset();  // the pool lets go of the task it never ran
  auto answer = answered.get_future();
  // A zero wait checks that the answer was already given once the runtime was destroyed.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const http::Response r = answer.get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  EXPECT_TRUE(routes_logged("error: scan task failed: "));
  EXPECT_EQ(st().scan_gate.in_flight(), 0u);
  EXPECT_EQ(stored_scans(), 0u);
}

TEST(ScanErrorText, DisplayTexts) {
  using state::ScanError;
  EXPECT_EQ(scan_error_text({ScanError::Kind::NoModel, {}}), "model not loaded");
  EXPECT_EQ(scan_error_text({ScanError::Kind::Paused, {}}), "scanning paused");
  // For an internal error, the text shown is the outermost context, not the inner "disk full"
  // message.
  EXPECT_EQ(scan_error_text({ScanError::Kind::Internal, core::Error(core::ErrorKind::Io, "disk full").context("storing the scan")}),
            "storing the scan");
}

}  // namespace
}  // namespace api::routes::testing
