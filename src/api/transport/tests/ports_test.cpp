#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "api/transport/ports.h"
#include "src/api/transport/tests/test_util.h"
#include "core/files.h"

namespace api::ports {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

std::string read(const fs::path& p) {
  auto t = core::read_file(p);
  return t.ok() ? *t : std::string("<unreadable>");
}

void write(const fs::path& p, std::string_view text) { ASSERT_TRUE(core::write_file_in_place(p, text).ok()); }

// Holds a port on 127.0.0.1 the way another program would.
struct PortHolder {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A port that was free a moment ago.
uint16_t free_port() {
  PortHolder h;
  return h.port();
}

TEST(RuntimeFile, ExactLayout) {
  RuntimeFile f{"1.1.2", 4242, 51234, "http", 1'700'000'000};
  EXPECT_EQ(runtime_file_text(f),
            "{\n  \"agent_version\": \"1.1.2\",\n  \"pid\": 4242,\n  \"port\": 51234,\n  \"scheme\": \"http\",\n"
            "  \"started_at\": 1700000000\n}");
  f.agent_version = "1.0 \"beta\"\\\n";
  EXPECT_THAT(runtime_file_text(f), HasSubstr("\"agent_version\": \"1.0 \\\"beta\\\"\\\\\\n\",\n"));
}

TEST(RuntimeFile, WrittenInPlaceAtTheTimeOfWriting) {
  TempDir tmp;
  write(tmp.path() / "agent.json", std::string(500, ' ') + "older and longer content");
  auto before = std::chrono::system_clock::now();
  auto path = write_agent_json(tmp.path(), "1.1.2", 51234, "https");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, tmp.path() / "agent.json");
  auto secs = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  std::string text = read(*path);
  std::string expected_prefix = "{\n  \"agent_version\": \"1.1.2\",\n  \"pid\": " + std::to_string(::getpid()) +
                                ",\n  \"port\": 51234,\n  \"scheme\": \"https\",\n  \"started_at\": ";
  ASSERT_THAT(text, StartsWith(expected_prefix));
  ASSERT_EQ(text.back(), '}');
  int64_t started = std::stoll(text.substr(expected_prefix.size()));
  EXPECT_GE(started, secs(before));
  EXPECT_LE(started, secs(std::chrono::system_clock::now()));

  auto failed = write_agent_json(tmp.path() / "missing", "1", 1, "http");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), StartsWith("write " + (tmp.path() / "missing" / "agent.json").string() + ": "));
}

TEST(PortFile, ReadRules) {
  TempDir tmp;
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"8443\n", 8443},   {"65535", 65535},      {"00080", 80},  {" \t8443\r\n", 8443},
      {"65536", {}},      {"0", {}},             {"+80", {}},    {"123456", {}},
      {"", {}},           {"80 80", {}},         {"-1", {}},     {"8443\xff", {}},
      {"\xe2\x80\x83" "80", 80},  // Unicode white space trims
  };
  for (const auto& c : cases) {
    write(tmp.path() / "port", c.text);
    EXPECT_EQ(read_port_file(tmp.path()), c.port) << c.text;
  }
  write(tmp.path() / "port", std::string(65'530, ' ') + "8443\n");
  EXPECT_EQ(read_port_file(tmp.path()), 8443);  // 65,535 bytes
  write(tmp.path() / "port", std::string(65'533, ' ') + "8443\n");
  EXPECT_EQ(read_port_file(tmp.path()), std::nullopt);  // 65,538 bytes
  fs::remove(tmp.path() / "port");
  EXPECT_EQ(read_port_file(tmp.path()), std::nullopt);
}

// Another process of the user may put a FIFO or a link to a device where the
// port file goes: reading gives no port at once, writing fails at once with a
// reason, and neither waits nor grows.
TEST(PortFile, AFifoOrADeviceIsNeitherReadNorWritten) {
  TempDir tmp;
  const auto port = tmp.path() / "port";
  ASSERT_EQ(::mkfifo(port.c_str(), 0600), 0);
  EXPECT_EQ(read_port_file(tmp.path()), std::nullopt);
  EXPECT_EQ(choose_port(tmp.path(), 0), 0);
  auto fifo = write_port_file(tmp.path(), 80);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "write " + port.string() + ": not a regular file");
  fs::remove(port);
  fs::create_symlink("/dev/zero", port);
  EXPECT_EQ(read_port_file(tmp.path()), std::nullopt);
  auto zero = write_port_file(tmp.path(), 80);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "write " + port.string() + ": not a regular file");
}

TEST(PortFile, WriteCreatesTheFolder) {
  TempDir tmp;
  auto dir = tmp.path() / "a" / "b";
  ASSERT_TRUE(write_port_file(dir, 51234).ok());
  EXPECT_EQ(read(dir / "port"), "51234\n");
  ASSERT_TRUE(write_port_file(dir, 80).ok());
  EXPECT_EQ(read(dir / "port"), "80\n");

  write(tmp.path() / "file", "x");
  auto not_dir = write_port_file(tmp.path() / "file", 80);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_THAT(not_dir.error().message(), StartsWith("create " + (tmp.path() / "file").string() + ": "));
  fs::create_directories(tmp.path() / "c" / "port");
  auto is_dir = write_port_file(tmp.path() / "c", 80);
  ASSERT_FALSE(is_dir.ok());
  EXPECT_THAT(is_dir.error().message(), StartsWith("write " + (tmp.path() / "c" / "port").string() + ": "));
}

TEST(PortChoice, OptionThenStoredPortThenAny) {
  TempDir tmp;
  EXPECT_EQ(choose_port(tmp.path(), 9000), 9000);
  EXPECT_EQ(choose_port(tmp.path(), 0), 0);
  uint16_t free = free_port();
  write(tmp.path() / "port", std::to_string(free) + "\n");
  EXPECT_EQ(choose_port(tmp.path(), 0), free);
  EXPECT_EQ(choose_port(tmp.path(), 9000), 9000);
  PortHolder held;
  write(tmp.path() / "port", std::to_string(held.port()) + "\n");
  EXPECT_EQ(choose_port(tmp.path(), 0), 0);
  // The option is taken as it is, even when busy.
  EXPECT_EQ(choose_port(tmp.path(), held.port()), held.port());
}

class StartServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::drop("api::ports");
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("api::ports", sink));
  }
  void TearDown() override {
    for (auto& h : handles) {
      h->graceful_stop(std::chrono::milliseconds(0));
      EXPECT_TRUE(h->wait_stopped(std::chrono::seconds(5)));
    }
    spdlog::drop("api::ports");
  }
  core::Result<transport::ApiListener> start(uint16_t option, std::optional<fs::path> tls = std::nullopt) {
    auto router = std::make_shared<const http::Handler>(
        [](std::shared_ptr<const http::Request>, http::Responder r) { r.send({200, {}, "ok"}); });
    auto l = start_server(runtime, tls, option, router, tmp.path());
    if (l.ok()) handles.push_back(l->handle);
    return l;
  }
  std::vector<std::string> logged() { return sink->last_formatted(); }

  TempDir tmp;
  transport::Runtime runtime{1, 1};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::vector<std::shared_ptr<transport::ServerHandle>> handles;
};

TEST_F(StartServerTest, RandomPortIsStoredAndReusedNextTime) {
  auto first = start(0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  uint16_t port = first->addr.port;
  EXPECT_EQ(read(tmp.path() / "port"), std::to_string(port) + "\n");
  first->handle->graceful_stop(std::chrono::milliseconds(0));
  ASSERT_TRUE(first->handle->wait_stopped(std::chrono::seconds(5)));

  auto again = start(0);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->addr.port, port);
  EXPECT_THAT(logged(), ::testing::IsEmpty());
}

TEST_F(StartServerTest, StoredPortHeldElsewhereGivesARandomOneQuietly) {
  PortHolder held;
  write(tmp.path() / "port", std::to_string(held.port()));
  auto l = start(0);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_NE(l->addr.port, held.port());
  EXPECT_EQ(read(tmp.path() / "port"), std::to_string(l->addr.port) + "\n");
  EXPECT_THAT(logged(), ::testing::IsEmpty());
}

TEST_F(StartServerTest, BusyOptionFailsWithoutRetry) {
  PortHolder held;
  auto l = start(held.port());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "server stopped before listening on 127.0.0.1:" + std::to_string(held.port()));
  EXPECT_THAT(logged(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(tmp.path() / "port"));
}

TEST_F(StartServerTest, OptionIsStoredToo) {
  uint16_t port = free_port();
  auto l = start(port);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->addr.port, port);
  EXPECT_EQ(read(tmp.path() / "port"), std::to_string(port) + "\n");
}

TEST_F(StartServerTest, FailedStartOnStoredPortWarnsAndRetriesOnce) {
  uint16_t port = free_port();
  write(tmp.path() / "port", std::to_string(port) + "\n");
  // TLS material that cannot be made: both tries fail the same way.
  write(tmp.path() / "tls", "a file, not a folder");
  auto l = start(0, tmp.path() / "tls");
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().message(), StartsWith("local CA: create " + (tmp.path() / "tls").string() + ": "));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("warning stored port " + std::to_string(port) + " is no longer free (local CA: create "));
  EXPECT_THAT(lines[0], ::testing::EndsWith("), using a random port\n"));
}

TEST_F(StartServerTest, UnstorablePortOnlyWarns) {
  fs::create_directories(tmp.path() / "port");
  auto l = start(0);
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("warning could not store the port: write " + (tmp.path() / "port").string() + ": "));
}

TEST_F(StartServerTest, HttpsStartServesTheLocalCa) {
  auto l = start(0, tmp.path() / "tls");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->scheme, "https");
  auto r = testing::run_command("curl -sS --cacert '" + (tmp.path() / "tls" / "orvik-local-ca.pem").string() +
                                "' https://localhost:" + std::to_string(l->addr.port) + "/ 2>&1");
  EXPECT_EQ(r.out, "ok");
}

}  // namespace
}  // namespace api::ports
