// HTTP/2 header blocks over the limits: HPACK lets a few bytes name one large
// table entry thousands of times, and none of the fields past the limit may reach
// the session, while the connection's HPACK state stays whole for its next stream.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <optional>
#include <string>

#include "api/transport/connection.h"
#include "api/transport/tests/wire_fixture.h"

namespace api::testing {
namespace {

std::atomic<size_t> fields_seen{0};

class CountFields {
 public:
  CountFields() {
    fields_seen = 0;
    transport::detail::h2_header_field_hook = [] { ++fields_seen; };
  }
  ~CountFields() { transport::detail::h2_header_field_hook = nullptr; }
};

constexpr uint8_t HEADERS = 0x1, RST_STREAM = 0x3;
constexpr uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;  // flags of HEADERS

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  return f.append(payload);
}

// GET /count to 127.0.0.1, from the static table and literals that add nothing
// to the dynamic table.
std::string request_fields() {
  return "\x82\x86\x04\x06/count\x01\x09" "127.0.0.1";
}

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::optional<Frame> read_frame(Wire& wire) {
  auto read_exactly = [&](size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(wire.fd(), out.data() + got, n - got);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  };
  auto head = read_exactly(9);
  if (!head) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint8_t>((*head)[i]); };
  Frame f;
  size_t length = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
  f.type = byte(3);
  f.flags = byte(4);
  f.stream = (uint32_t{byte(5)} << 24 | uint32_t{byte(6)} << 16 | uint32_t{byte(7)} << 8 | byte(8)) & 0x7fffffff;
  auto payload = read_exactly(length);
  if (!payload) return std::nullopt;
  f.payload = std::move(*payload);
  return f;
}

// The server's first word on the stream: its answer's head, or a reset.
std::optional<Frame> first_reply(Wire& wire, uint32_t stream) {
  while (auto f = read_frame(wire))
    if (f->stream == stream && (f->type == HEADERS || f->type == RST_STREAM)) return f;
  return std::nullopt;
}

TEST(H2HeaderLimitTest, FieldsPastTheLimitNeverReachTheSessionAndTheConnectionGoesOn) {
  constexpr size_t REFERENCES = 12'000;
  const transport::ServerLimits limits;
  Runtime runtime{2, 2};
  WireServer server(runtime, std::nullopt);
  CountFields counting;
  Wire wire(server.port, false);
  ASSERT_TRUE(wire.ok());

  // One 4,000-byte value put in the dynamic table (index 62), then named by one
  // byte each time: a 16 KB block of about 48 MB of fields.
  std::string bomb = request_fields();
  bomb += "\x40\x05x-big\x7f\xa1\x1e" + std::string(4000, 'a');
  bomb += std::string(REFERENCES, '\xbe');
  wire.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, "") +
            frame(HEADERS, END_STREAM | END_HEADERS, 1, bomb));
  auto refused = first_reply(wire, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, RST_STREAM);
  EXPECT_LE(fields_seen.load(), limits.max_header_count + 1);

  // The table entry that the refused block added is there for the next one.
  wire.send(frame(HEADERS, END_STREAM | END_HEADERS, 3, request_fields() + "\xbe"));
  auto answer = first_reply(wire, 3);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->type, HEADERS);
  EXPECT_EQ(static_cast<uint8_t>(answer->payload.at(0)), 0x88) << "not :status 200";
  EXPECT_EQ(server.count->load(), 1);
}

}  // namespace
}  // namespace api::testing
