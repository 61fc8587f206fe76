#pragma once
// A fake company console over HTTPS (tests/peers/http_host.py) that the agent
// state reports to as device "dev1".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/state/state.h"
#include "report/console.h"
#include "report/testing/http_client_for_tests.h"
#include "tests/peers/http_host.h"

namespace api::routes::testing {

inline constexpr const char* CONSOLE_REPORTS = "POST /api/v1/agents/dev1/reports";

struct FakeConsole {
  peers::HttpHost host{/*tls=*/true};
  report::SharedHttpClient http = report::default_http_client_for_tests(10, host.ca_file().string());

  // The policy's mode and reporting level; company mode points at this console.
  void set_mode(state::AppState& st, policy::PolicyMode mode, policy::ReportingLevel reporting) const {
    policy::Policy p = state::policy(st);
    p.mode = mode;
    p.reporting = reporting;
    if (mode == policy::PolicyMode::Company) p.console_url = host.url("");
    ASSERT_TRUE(state::set_policy(st, p));
  }
  void enrol(state::AppState& st) const {
    state::set_console(st, std::make_shared<const report::ConsoleClient>(
                               report::new_console_with({host.url("/"), "dev1", "key1", ""}, http).value()));
  }
};

}  // namespace api::routes::testing
