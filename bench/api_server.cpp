// The local API server under load, driven by h2load (nghttp2-client) over
// loopback: requests per second and the 99th percentile of latency for a
// health-like route at 64 connections, over HTTP/1.1 and HTTP/2 (h2c, and h2 over
// TLS with the local CA), against a reference in the same run: a bare Asio
// responder that writes a fixed answer without parsing (the ceiling of the
// runtime and the loopback). A second pair measures one normal client alone and
// while 300 idle or slow connections are held open.
//
// The Health rows serve the agent's real GET /v1/health (router, state, store)
// over HTTP/1.1 and h2c; their reference is nghttpd serving a file of the same
// size over h2c, started here (a row with 0 succeeded means nghttpd is missing).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/routes.h"
#include "api/state/state.h"
#include "api/transport/asio_runtime.h"
#include "api/transport/listener.h"

namespace {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

constexpr int CONNECTIONS = 64;
constexpr int REQUESTS = 200'000;
constexpr unsigned IO_THREADS = 4;
constexpr int CLIENT_THREADS = 4;
constexpr const char* HEALTH_BODY = R"({"status":"ok","version":"1.1.2"})";

fs::path scratch_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("halvesta-bench-api-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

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
    auto acceptor = std::make_shared<tcp::acceptor>(runtime().loop().io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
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

// The agent's router over a fresh state (no model bundle), on the same runtime.
uint16_t health_port() {
  static std::optional<api::transport::ApiListener> slot;
  if (!slot) {
    std::array<uint8_t, 32> key{};
    key.fill(7);
    api::state::AppStateConfig config{store::StoreKey(key)};
    config.data_dir = scratch_dir() / "agent";
    config.agent_version = "1.1.2";
    auto state = api::state::new_app_state(std::move(config));
    if (!state) {
      std::fprintf(stderr, "state: %s\n", state.error().message().c_str());
      std::exit(1);
    }
    auto l = api::transport::start_listener(runtime(), std::nullopt, 0, api::routes::build_router(*state, runtime()));
    if (!l.ok()) {
      std::fprintf(stderr, "start: %s\n", l.error().message().c_str());
      std::exit(1);
    }
    slot = std::move(*l);
  }
  return slot->addr.port;
}

bool connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nghttpd over h2c serving "v1/health", a file as long as the agent's answer,
// with as many threads as the agent has I/O threads; stopped at exit.
uint16_t nghttpd_port() {
  static pid_t pid = -1;
  static uint16_t port = [] {
    const fs::path docs = scratch_dir() / "docs";
    fs::create_directories(docs / "v1");
    std::ofstream(docs / "v1" / "health")
        << R"({"agent_version":"1.1.2","bundle_version":"","contract_version":"0.5.0","paired_clients":0,"status":"ok"})";
    const uint16_t p = free_port();
    const std::string port_text = std::to_string(p), threads = "-n" + std::to_string(IO_THREADS),
                      dir = "--htdocs=" + docs.string();
    pid = ::fork();
    if (pid == 0) {
      ::execlp("nghttpd", "nghttpd", "--no-tls", threads.c_str(), dir.c_str(), port_text.c_str(), nullptr);
      ::_exit(127);
    }
    std::atexit([] {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    });
    for (int i = 0; i < 100 && !connects(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return p;
  }();
  return port;
}

struct LoadResult {
  double rps = 0;
  double p99_ms = 0;
  long succeeded = 0;
};

LoadResult h2load(const std::string& args, const std::string& url) {
  fs::path log = scratch_dir() / "h2load.log";
  fs::remove(log);
  std::string cmd = "h2load " + args + " --log-file='" + log.string() + "' '" + url + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pipe) ::pclose(pipe);
  LoadResult r;
  if (auto pos = out.find("finished in "); pos != std::string::npos) {
    auto comma = out.find(", ", pos);
    r.rps = std::stod(out.substr(comma + 2));
  }
  if (auto pos = out.find(" succeeded"); pos != std::string::npos) {
    auto start = out.rfind(' ', pos - 1);
    r.succeeded = std::stol(out.substr(start + 1, pos - start - 1));
  }
  std::vector<double> us;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double start, status, duration;
    if (fields >> start >> status >> duration) us.push_back(duration);
  }
  if (!us.empty()) {
    auto k = static_cast<size_t>(static_cast<double>(us.size()) * 0.99);
    std::nth_element(us.begin(), us.begin() + static_cast<long>(std::min(k, us.size() - 1)), us.end());
    r.p99_ms = us[std::min(k, us.size() - 1)] / 1000.0;
  }
  if (r.succeeded == 0) std::fprintf(stderr, "%s\n", out.c_str());
  return r;
}

void report(benchmark::State& state, const LoadResult& r) {
  state.counters["req_per_s"] = r.rps;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["succeeded"] = static_cast<double>(r.succeeded);
}

std::string load_args(bool h1) {
  return std::string(h1 ? "--h1 " : "") + "-n " + std::to_string(REQUESTS) + " -c " + std::to_string(CONNECTIONS) +
         " -t " + std::to_string(CLIENT_THREADS) + " -m 1";
}

std::string url(uint16_t port, bool tls = false) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/v1/health";
}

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

void BM_Health_Http1(benchmark::State& state) {
  for (auto _ : state) report(state, h2load(load_args(true), url(health_port())));
}
void BM_Health_Http2_Cleartext(benchmark::State& state) {
  for (auto _ : state) report(state, h2load(load_args(false), url(health_port())));
}
void BM_Nghttpd_Http2_Cleartext(benchmark::State& state) {
  for (auto _ : state) report(state, h2load(load_args(false), url(nghttpd_port())));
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
BENCHMARK(BM_Nghttpd_Http2_Cleartext)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Health_Http2_Cleartext)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Health_Http1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneClient)->Arg(0)->Arg(1)->ArgName("slow300")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
