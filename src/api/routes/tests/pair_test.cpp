/*
 * Exercise /v1/pair through the RoutesTest helpers: a code armed with new_pairing_code is traded
 * for a bearer token plus the port of the Host header, and refusals come in a fixed order of
 * checks. Reserved client names are matched after trimming, but with letter case kept. Repeated
 * wrong codes lock pairing out with a Retry-After countdown on the monotonic clock, and
 * /v1/health's client count and bundle version follow changes to the state on every connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "api/state/client_checks.h"
#include "api/state/state.h"
#include "src/api/routes/tests/routes_fixture.h"
#include "core/json.h"
#include "store/records.h"

namespace api::routes::testing {
namespace {

const std::string JSON = "Content-Type: application/json";

// Writes the object form {code, client, client_id}, with an ordinary add-in client by default.
std::string pair_body(const std::string& code, const std::string& client = "outlook-addin",
                      const std::string& client_id = "addin-1") {
  return core::json::write(core::json::Value{{"code", code}, {"client", client}, {"client_id", client_id}});
}

class PairTest : public RoutesTest {
 protected:
  // Arms a fresh code valid for PAIRING_CODE_SECS and returns it.
  std::string arm() { return state::new_pairing_code(st(), std::chrono::seconds(state::PAIRING_CODE_SECS)); }
};

TEST_F(PairTest, PairsAndAnswersPortAndToken) {
  for (Proto proto : {Proto::H1, Proto::H2}) {
    const Answer a = post("/v1/pair", pair_body(arm()), {JSON, "Host: 127.0.0.1:48123"}, proto);
    ASSERT_EQ(a.status, 200) << a.body;
    auto reply = core::json::parse(a.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 2u);
    // The port is read from the Host header, so HTTP/1.1 reports 48123; HTTP/2 has no such header
    // and reports 0.
    EXPECT_EQ(reply->at("port"), proto == Proto::H1 ? 48123 : 0);  // HTTP/2 carries no "host" header
    const std::string token = reply->at("token").get<std::string>();
    EXPECT_EQ(token.size(), 43u);
    // The new token resolves to the posted client name.
    EXPECT_EQ(state::client_for_token(st(), token), "outlook-addin");
  }
  // The array form, and "localhost" as the host.
  const Answer array_form = post("/v1/pair", R"([")" + arm() + R"(", "outlook-addin", "addin-2"])",
                                 {JSON, "Host: localhost"});
  ASSERT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_EQ(core::json::parse(array_form.body)->at("port"), 0);
}

TEST_F(PairTest, RefusalsInTheirOrder) {
  const std::string bad_origin = "Origin: https://evil.example";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;  // "CODE" stands for the armed code
    int status;
    std::string error;
  };
  // Listed in the order the handler checks: origin, content type, parsing, blank names, length,
  // control characters (C1 and U+2028 included), then reserved names and the code. Each case
  // breaks one rule, together with any later ones. "Origin;" sends an empty Origin header.
  const Case cases[] = {
      {"foreign origin before all else", {bad_origin, "Content-Type: text/plain"}, "x", 403, "origin not allowed"},
      {"blank origin", {"Origin;", JSON}, pair_body("CODE"), 403, "origin not allowed"},
      {"form body", {"Content-Type: application/x-www-form-urlencoded"}, "code=1", 415,
       "content type must be application/json"},
      {"no content type", {"Content-Type:"}, pair_body("CODE"), 415, "content type must be application/json"},
      {"empty object", {JSON}, "{}", 400, "invalid pairing request"},
      {"code as a number", {JSON}, R"({"code":123456,"client":"a","client_id":"b"})", 400, "invalid pairing request"},
      {"member twice", {JSON}, R"({"code":"1","code":"1","client":"a","client_id":"b"})", 400,
       "invalid pairing request"},
      {"trailing text", {JSON}, pair_body("CODE") + "x", 400, "invalid pairing request"},
      {"blank client", {JSON}, pair_body("CODE", "   "), 400, "client and client_id are required"},
      {"blank client id", {JSON}, pair_body("CODE", "a", "\t"), 400, "client and client_id are required"},
      {"long client", {JSON}, pair_body("CODE", std::string(129, 'c')), 400,
       "client and client_id are limited to 128 bytes"},
      {"long client id", {JSON}, pair_body("CODE", "a", std::string(129, 'i')), 400,
       "client and client_id are limited to 128 bytes"},
      {"line break in client", {JSON}, pair_body("CODE", "addin\nforged log line"), 400,
       "client and client_id must not hold control characters"},
      {"escape in client id", {JSON}, pair_body("CODE", "a", "id\x1b[31m"), 400,
       "client and client_id must not hold control characters"},
      {"C1 control in client id", {JSON}, pair_body("CODE", "a", "id\u0085x"), 400,
       "client and client_id must not hold control characters"},
      {"line separator in client", {JSON}, pair_body("CODE", "a\u2028b"), 400,
       "client and client_id must not hold control characters"},
      {"tab inside client id", {JSON}, pair_body("CODE", "a", "x\ty"), 400,
       "client and client_id must not hold control characters"},
      {"not UTF-8", {JSON}, "{\"code\":\"CODE\",\"client\":\"a\xff\",\"client_id\":\"b\"}", 400,
       "invalid pairing request"},
      {"host's id", {JSON}, pair_body("CODE", "a", " native-messaging-host "), 400, "client_id is reserved"},
      {"host's name", {JSON}, pair_body("CODE", " native-host\t", "x"), 400, "client is reserved"},
      {"wrong code", {JSON}, pair_body("000000x"), 401, "invalid or expired pairing code"},
  };
  const std::string code = arm();
  for (const auto& c : cases) {
    std::string body = c.body;
    // The placeholder is swapped for the armed code, so only the broken rule can cause the
    // refusal.
    if (auto at = body.find("CODE"); at != std::string::npos) body.replace(at, 4, code);
    const Answer a = post("/v1/pair", body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    // Each refusal body is exactly {"error": ...} with the expected text.
    EXPECT_EQ(a.body, core::json::write(core::json::Value{{"error", c.error}})) << c.name;
  }
  // Only the wrong code counted as an attempt; none used the code up or stored a client.
  EXPECT_EQ(store::count_other_clients(*st().store, state::NATIVE_HOST_CLIENT_ID).value(), 0u);
  // The code armed before the loop still pairs afterwards, from an allowed origin.
  EXPECT_EQ(post("/v1/pair", pair_body(code), {JSON, std::string("Origin: https://addin.halvesta.app")}).status, 200);
}

TEST_F(PairTest, ReservedNamesAreExactAndKeepTheHostsRights) {
  struct Case {
    std::string client;
    std::string client_id;
    int status;
  };
  // The reserved names are refused only in exact lower case after trimming; other cases of the
  // letters pass. 128 bytes is still within the limit, and non-ASCII UTF-8 is accepted.
  const Case cases[] = {
      {"native-host", "web-page", 400},
      {"Native-Host", "web-page-1", 200},
      {"outlook-addin", "Native-Messaging-Host", 200},
      {std::string(128, 'c'), std::string(128, 'i'), 200},
      {"Outlook \u00e9dition \u2013 Bo\u00eete", "poste-\u00e9t\u00e9", 200},
  };
  for (const auto& c : cases) {
    const Answer a = post("/v1/pair", pair_body(arm(), c.client, c.client_id), {JSON});
    ASSERT_EQ(a.status, c.status) << c.client << " " << a.body;
    if (c.status != 200) continue;
    // A paired client other than the host may not report the extension's sites.
    const std::string token = core::json::parse(a.body)->at("token").get<std::string>();
    // /v1/sites belongs to the native host, so any other paired client gets 403.
    const Answer sites = post("/v1/sites", R"({"on":["gmail"]})", {"Authorization: Bearer " + token});
    EXPECT_EQ(sites.status, 403) << c.client;
  }
  EXPECT_FALSE(state::sites_on(st()));
}

TEST_F(PairTest, LockOutAnswers429WithRetryAfter) {
  const std::string code = arm();
  // PAIRING_ATTEMPTS_MAX wrong codes each get 401; the next attempt meets the lock.
  for (size_t i = 0; i < state::PAIRING_ATTEMPTS_MAX; ++i) {
    EXPECT_EQ(post("/v1/pair", pair_body("999999"), {JSON}).status, 401);
  }
  const Answer locked = post("/v1/pair", pair_body("999999"), {JSON});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"too many pairing attempts"})");
  EXPECT_EQ(locked.header("retry-after"), std::to_string(state::PAIRING_LOCKOUT_SECS));
  // The right code waits for the lock-out too.
  mono_.advance(std::chrono::seconds(100));
  const Answer still = post("/v1/pair", pair_body(code), {JSON}, Proto::H2);
  EXPECT_EQ(still.status, 429);
  // After 100 seconds, Retry-After counts down to the lock-out that remains.
  EXPECT_EQ(still.header("retry-after"), std::to_string(state::PAIRING_LOCKOUT_SECS - 100));
  mono_.advance(std::chrono::seconds(state::PAIRING_LOCKOUT_SECS));
  // Once the full lock-out has passed, a freshly armed code pairs.
  EXPECT_EQ(post("/v1/pair", pair_body(arm()), {JSON}).status, 200);
}

// Health answers from a copy of its body that each I/O thread keeps: every
// change of what it shows reaches every connection's next answer.
TEST_F(PairTest, HealthCountsClientsOtherThanTheHost) {
  // The host's own token is not counted, so paired_clients starts at 0.
  ASSERT_TRUE(state::write_native_host_token(st()));
  const Answer first = get("/v1/health", {}, Proto::H2);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body,
            R"({"agent_version":"1.1.2","bundle_version":"","contract_version":"0.5.0","paired_clients":0,"status":"ok"})");
  EXPECT_EQ(first.header("content-type"), "application/json");
  // Connections on every I/O thread, each keeping the body it sent.
  auto every_answer = [&](std::string_view member) {
    std::set<std::string> seen;
    for (int i = 0; i < 6; ++i) {
      auto health = core::json::parse(get("/v1/health", {}, i % 2 ? Proto::H2 : Proto::H1).body);
      seen.insert(health ? health->at(std::string(member)).dump() : "unreadable");
    }
    return seen;
  };
  EXPECT_EQ(every_answer("paired_clients"), std::set<std::string>{"0"});

  ASSERT_EQ(post("/v1/pair", pair_body(arm()), {JSON}).status, 200);
  EXPECT_EQ(every_answer("paired_clients"), std::set<std::string>{"1"});
  // Loading the model gives a non-empty bundle version, which health then shows.
  use_model();
  EXPECT_EQ(every_answer("bundle_version"), std::set<std::string>{"\"" + state::bundle_version(st()) + "\""});
  EXPECT_NE(state::bundle_version(st()), "");

  const auto clients = store::list_clients(*st().store).value();
  for (const auto& c : clients)
    if (c.client_id != state::NATIVE_HOST_CLIENT_ID) { ASSERT_TRUE(store::delete_client(*st().store, c.client_id)); }
  // The clients were deleted in the store directly, so health learns of it only through this call.
  state::paired_clients_changed(st());
  EXPECT_EQ(every_answer("paired_clients"), std::set<std::string>{"0"});
}

}  // namespace
}  // namespace api::routes::testing
