/*
 * HandlerTest builds on the state fixture. SetUp empties the "api::routes" log sink, runtime()
 * creates a transport runtime on first use, and scan() passes a body straight to handle_scan and
 * blocks until the handler's callback fulfils a promise. json_of and error_of read the JSON body
 * of a response.
 */
#pragma once
// Route handlers called directly, without the router: an agent state with the
// fake model, a runtime for the scans, and the log lines of "api::routes".
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "api/routes/routes.h"
#include "api/transport/runtime.h"
#include "core/encoding.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::routes::testing {

using state::testing::CollectingSink;

inline std::shared_ptr<CollectingSink> routes_log() { return state::testing::collecting_log("api::routes"); }

// True on the first collected line that holds part; an empty log gives false.
inline bool routes_logged(const std::string& part) {
  for (const auto& line : routes_log()->lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

class HandlerTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    // Emptied before the base setup, so routes_logged only sees lines logged during this test.
    routes_log()->clear();
    StateTest::SetUp();
  }
  void TearDown() override { runtime_.reset(); }

  transport::Runtime& runtime() {
    if (!runtime_) runtime_ = std::make_unique<transport::Runtime>(1, limits_.workers, 1);
    return *runtime_;
  }

  // POST /v1/scan as the handler sees it, waiting for its answer.
  http::Response scan(const std::string& body, std::optional<Caller> caller = Caller{"outlook-addin"}) {
    // The promise sits in a shared_ptr copied into the callback, so an answer that arrives after a
    // timed-out wait still has a live promise to fill.
    auto answered = std::make_shared<std::promise<http::Response>>();
    std::future<http::Response> answer = answered->get_future();
    handle_scan(state_, runtime(), std::move(caller), body,
                [answered](http::Response r) { answered->set_value(std::move(r)); });
    // After 60 seconds without an answer the test fails and gets an empty default response.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }

  static std::string raw_body(const std::string& message, const std::string& source = "test",
                              const std::string& rest = "") {
    // rest is placed before the closing brace, so it must begin with a comma; raw_body("x") gives
    // {"source":"test","raw_eml_base64":"eA=="}.
    return R"({"source":")" + source + R"(","raw_eml_base64":")" + core::base64::encode(message) + "\"" + rest + "}";
  }

  size_t stored_scans() {
    return std::stoul(store::testing::raw_rows(db_path(), "SELECT COUNT(*) FROM scans").at(0));
  }

  std::unique_ptr<transport::Runtime> runtime_;
};

inline core::json::Value json_of(const http::Response& r) {
  auto v = core::json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : core::json::Value{};
}

inline std::string error_of(const http::Response& r) {
  const auto v = json_of(r);
  // Falls back to the whole body when it has no string "error" member.
  return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : r.body;
}

}  // namespace api::routes::testing
