// The scan routes behind the router, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <thread>

#include "api/state/client_checks.h"
#include "src/api/routes/tests/routes_fixture.h"
#include "core/encoding.h"
#include "store/statistics.h"

namespace api::routes::testing {
namespace {

std::string scan_body(std::string_view source, std::string_view raw) {
  return R"({"source":")" + std::string(source) + R"(","raw_eml_base64":")" + core::base64::encode(raw) + R"("})";
}

class ScanOverHttp : public RoutesTest, public ::testing::WithParamInterface<Proto> {};

TEST_P(ScanOverHttp, ScanThenFetchAnswersTheSameText) {
  use_model();
  const std::string token = native_host_bearer();
  const Answer scanned = post("/v1/scan", scan_body("gmail", state::testing::message()),
                              {token, "Content-Type: application/json"}, GetParam());
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_EQ(scanned.header("content-type"), "application/json");
  const auto scan_id = core::json::parse(scanned.body)->at("scan_id").get<std::string>();
  const Answer fetched = get("/v1/scan/" + scan_id, {token}, GetParam());
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, scanned.body);
  EXPECT_EQ(state::last_site_time(st(), "gmail"), static_cast<int64_t>(state::testing::T0));

  EXPECT_EQ(get("/v1/scan/" + scan_id + "x", {token}, GetParam()).body, R"({"error":"unknown scan_id"})");
  const Answer bad = post("/v1/scan", R"({"source":"imap"})", {token}, GetParam());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"source must be gmail, outlook, eml or test"})");
}

TEST_P(ScanOverHttp, NoModelIsARetryLaterAnswer) {
  const Answer a = post("/v1/scan", scan_body("eml", "Subject: x\r\n\r\nhi\r\n"), {native_host_bearer()}, GetParam());
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"error":"model not loaded","retry_after_ms":2000})");
}

INSTANTIATE_TEST_SUITE_P(Protocols, ScanOverHttp, ::testing::Values(Proto::H1, Proto::H2),
                         [](const auto& info) { return info.param == Proto::H1 ? "Http1" : "Http2"; });

// A scan slower than the route's time-out: the client gets 408, the scan still
// completes and is stored (so a retry hits the cache), and neither the site nor
// the client's check is recorded for an answer nobody received.
TEST_F(RoutesTest, ScanPastTheTimeOutIsStoredButNotRecorded) {
  FakeModelOptions slow;
  slow.delay = [] { return std::chrono::nanoseconds(std::chrono::milliseconds(700)); };
  use_model(slow);
  RouterOptions options;
  options.timeout = std::chrono::milliseconds(300);
  start(options);
  const std::string token = native_host_bearer();
  const std::string body = scan_body("gmail", state::testing::message());

  const Answer late = post("/v1/scan", body, {token});
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.body, "");
  auto stored = [&] {
    auto oldest = store::oldest_scan_ts(*st().store);
    return oldest && oldest->has_value();
  };
  for (int i = 0; i < 100 && !stored(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stored());
  EXPECT_EQ(state::last_site_time(st(), "gmail"), std::nullopt);
  EXPECT_EQ(state::last_check_time(st(), state::NATIVE_HOST_CLIENT), std::nullopt);

  // The retry is answered from the cache, well within the time-out.
  const Answer again = post("/v1/scan", body, {token});
  EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace api::routes::testing
