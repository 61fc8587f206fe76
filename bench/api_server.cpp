// The local API server under load, driven by h2load (nghttp2-client) over
// loopback: requests per second and the 99th percentile of latency for a
// health-like route at 64 connections, over HTTP/1.1 and HTTP/2 (h2c, and h2 over
// TLS with the local CA), against a reference in the same run: a bare Asio
// responder that writes a fixed answer without parsing (the ceiling of the
// runtime and the loopback). A second pair measures one normal client alone and
// while 300 idle or slow connections are held open. The agent's own health
// route against reference servers is bench/api_health.cpp.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "api_load.h"
#include "api/transport/asio_runtime.h"
#include "api/transport/listener.h"

namespace {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using bench::h2load;
using bench::LoadResult;
using bench::scratch_dir;

constexpr int CONNECTIONS = 64;
constexpr int REQUESTS = 200'000;
constexpr unsigned IO_THREADS = 4;
constexpr int CLIENT_THREADS = 4;
constexpr const char* HEALTH_BODY = R"({"status":"ok","version":"1.1.2"})";

api::transport::Runtime& runtime() {
  static api::transport::Runtime rt(IO_THREADS, 4);
  return rt;
}

api::transport::ApiListener& server(bool tls) {
  static std::optional<api::transport::ApiListener> plain, secure;
  auto& slot = tls ? secure : plain;
  if (!slot) {
    auto router = std::make_shared<const api::http::Handler>(
        [](std::shared_ptr<const api::http::Request>, api::http::Responder r) {
          r.send({200, {{"content-type", "application/json"}}, HEALTH_BODY});
        });
    std::optional<fs::path> dir;
    if (tls) dir = scratch_dir() / "tls";
    auto l = api::transport::start_listener(runtime(), dir, 0, router);
    if (!l.ok()) {
      std::fprintf(stderr, "start: %s\n", l.error().message().c_str());
      std::exit(1);
    }
    slot = std::move(*l);
  }
  return *slot;
}

// A fixed HTTP/1.1 answer for every request head, on the same runtime.
uint16_t reference_port() {
  static uint16_t port = [] {
    auto acceptor = std::make_shared<tcp::acceptor>(runtime().loop().io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    struct Conn : std::enable_shared_from_this<Conn> {
      explicit Conn(tcp::socket s) : socket(std::move(s)) {}
      tcp::socket socket;
      boost::asio::streambuf in;
      void next() {
        boost::asio::async_read_until(socket, in, "\r\n\r\n", [self = shared_from_this()](auto ec, size_t n) {
          if (ec) return;
          self->in.consume(n);
          static const std::string answer =
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
              std::to_string(std::strlen(HEALTH_BODY)) + "\r\n\r\n" + HEALTH_BODY;
          boost::asio::async_write(self->socket, boost::asio::buffer(answer), [self](auto ec2, size_t) {
            if (!ec2) self->next();
          });
        });
      }
    };
    auto accept = std::make_shared<std::function<void()>>();
    *accept = [acceptor, accept] {
      acceptor->async_accept([acceptor, accept](auto ec, tcp::socket s) {
        if (ec) return;
        s.set_option(tcp::no_delay(true));
        std::make_shared<Conn>(std::move(s))->next();
        (*accept)();
      });
    };
    (*accept)();
    return acceptor->local_endpoint().port();
  }();
  return port;
}

void report(benchmark::State& state, const LoadResult& r) {
  state.counters["req_per_s"] = r.rps;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["succeeded"] = static_cast<double>(r.succeeded);
}

std::string load_args(bool h1) { return bench::load_args(h1, REQUESTS, CONNECTIONS, CLIENT_THREADS); }

std::string url(uint16_t port, bool tls = false) { return bench::url(port, tls); }

void BM_Reference_Http1(benchmark::State& state) {
  for (auto _ : state) report(state, h2load(load_args(true), url(reference_port())));
}
void BM_Server_Http1(benchmark::State& state) {
  for (auto _ : state) report(state, h2load(load_args(true), url(server(false).addr.port)));
}
void BM_Server_Http2_Cleartext(benchmark::State& state) {
  for (auto _ : state) report(state, h2load(load_args(false), url(server(false).addr.port)));
}
void BM_Server_Http2_Tls(benchmark::State& state) {
  for (auto _ : state) report(state, h2load(load_args(false), url(server(true).addr.port, true)));
}

// Connections that hold a slot without finishing a request: a third idle, a third
// stopped in the middle of a head, a third stopped in the middle of a body.
std::vector<int> hold_slow_connections(uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    const char* part = i % 3 == 0 ? "" : i % 3 == 1 ? "GET /v1/health HTTP/1.1\r\nHost: 127" :
                                                    "POST /v1/scan HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{";
    (void)!::write(fd, part, std::strlen(part));
    fds.push_back(fd);
  }
  return fds;
}

void BM_OneClient(benchmark::State& state) {
  bool slow = state.range(0) != 0;
  uint16_t port = server(false).addr.port;
  for (auto _ : state) {
    std::vector<int> held;
    if (slow) held = hold_slow_connections(port, 300);
    state.counters["held"] = static_cast<double>(held.size());
    report(state, h2load("--h1 -n 5000 -c 1 -m 1", url(port)));
    for (int fd : held) ::close(fd);
  }
}

BENCHMARK(BM_Reference_Http1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Server_Http1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Server_Http2_Cleartext)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Server_Http2_Tls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneClient)->Arg(0)->Arg(1)->ArgName("slow300")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
