// Cost of finding who listens on a port, the host's check before every
// forwarded request: the socket diagnostics against /proc/net/tcp, with N
// open loopback connections on the machine (2N sockets in the tables beside
// whatever else the machine holds).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "nmhost/port_owner.h"
#include "platform/unique_fd.h"

namespace {

// N connected pairs on 127.0.0.1, held while the benchmark runs.
struct Connections {
  platform::UniqueFd listener;
  std::vector<platform::UniqueFd> ends;

  explicit Connections(int n) {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.get(), 128) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    for (int i = 0; i < n; ++i) {
      platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      platform::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ends.push_back(std::move(client));
      ends.push_back(std::move(server));
    }
  }
};

template <auto Source>
void BM_ListeningSockets(benchmark::State& state) {
  Connections held(static_cast<int>(state.range(0)));
  if (held.ends.size() != static_cast<size_t>(2 * state.range(0))) {
    state.SkipWithError("could not open the connections");
    return;
  }
  for (auto _ : state) {
    auto listeners = Source();
    if (!listeners) {
      state.SkipWithError("source unavailable");
      return;
    }
    benchmark::DoNotOptimize(listeners);
  }
}

BENCHMARK(BM_ListeningSockets<nmhost::listening_sockets_from_diag>)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListeningSockets<nmhost::listening_sockets_from_proc>)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
