/*
 * Table tests for three request checks: is_local_host on host texts, is_json_content_type on a
 * request's headers, and host_header_port on its host header.
 */
#include <gtest/gtest.h>

#include "api/routes/routes.h"
#include "api/routes/request_checks.h"

namespace api::routes {
namespace {

TEST(RouteChecks, LocalHostTexts) {
  struct Case {
    std::string_view text;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},          {"LocalHost:51234", true},   {"127.0.0.1:8080", true},
      {"[::1]", true},              {"[::1]:443", true},         {" localhost:1\t", true},
      {"localhost:99999", true},    {"127.0.0.1:00000", true},   {"localhost:", false},
      {"127.0.0.1:123456", false},  {"[::1]x", false},           {"[::1]:", false},
      {"[::1", false},              {"[0:0:0:0:0:0:0:1]", false}, {"localhost.localdomain", false},
      {"127.0.0.2", false},         {"localhost:8a", false},     {"localhost:-1", false},
      {"", false},                  {"127.0.0.1:80:80", false},  {"[]:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.text), c.local) << '"' << c.text << '"';
}

// A request that carries only the given headers.
http::Request with_headers(std::vector<http::Header> headers) {
  http::Request r;
  r.headers = std::move(headers);
  return r;
}

TEST(RouteChecks, JsonContentType) {
  struct Case {
    std::vector<http::Header> headers;
    bool json;
  };
  // The media type is compared without regard to case, with parameters after ';' and surrounding
  // spaces allowed; a non-ASCII byte or a different type fails.
  const Case cases[] = {
      {{{"content-type", "application/json"}}, true},
      {{{"content-type", "Application/JSON; charset=utf-8"}}, true},
      {{{"content-type", "  application/json ;x=1"}}, true},
      {{{"content-type", "application/json5"}}, false},
      {{{"content-type", "text/json"}}, false},
      {{{"content-type", "application/json\x80"}}, false},
      {{}, false},
      // Only the first header counts.
      {{{"content-type", "text/plain"}, {"content-type", "application/json"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_content_type(with_headers(c.headers)), c.json)
        << (c.headers.empty() ? "(none)" : c.headers[0].value);
  }
}

TEST(RouteChecks, PortOfTheHostHeader) {
  struct Case {
    std::optional<std::string> host;
    uint16_t port;
  };
  // Any port from 1 to 65535 is read, including with a leading '+' or as bare digits ("8080"); a
  // missing header, an empty port, 65536 or a stray byte gives 0.
  const Case cases[] = {
      {"127.0.0.1:48123", 48123}, {"[::1]:48123", 48123}, {"localhost", 0},      {"[::1]", 0},
      {"localhost:+80", 80},      {"localhost:65535", 65535}, {"localhost:65536", 0}, {"localhost:", 0},
      {"8080", 8080},             {"localhost:80\xff", 0},    {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.host) r.headers.push_back({"host", *c.host});
    EXPECT_EQ(host_header_port(r), c.port) << c.host.value_or("(none)");
  }
}

}  // namespace
}  // namespace api::routes
