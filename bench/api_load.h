#pragma once
// Load over loopback for the API benchmarks: h2load runs (requests per second,
// 99th percentile, requests that succeeded), and the reference servers they
// start as child processes, stopped at exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline fs::path scratch_dir() {
  // Never destroyed: the clean-up at exit still reads it.
  static const fs::path& dir = *new fs::path([] {
    auto d = fs::temp_directory_path() / ("halvesta-bench-api-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_dir(), ec);
    });
    return d;
  }());
  return dir;
}

inline bool connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline uint16_t free_port() {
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

// Starts `argv` (a program on PATH or a path) as a server on `port` and waits
// up to 5 s for it to accept; it is stopped at exit. Gives false when it does
// not come up (a row against it then reports 0 succeeded).
inline bool start_reference(std::vector<std::string> argv, uint16_t port) {
  static std::mutex mu;
  static std::vector<pid_t> children;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  {
    std::lock_guard lock(mu);
    if (children.empty()) {
      std::atexit([] {
        for (pid_t child : children) {
          ::kill(child, SIGTERM);
          ::waitpid(child, nullptr, 0);
        }
      });
    }
    children.push_back(pid);
  }
  for (int i = 0; i < 250; ++i) {
    if (connects(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "%s did not listen on %u\n", argv[0].c_str(), port);
  return false;
}

struct LoadResult {
  double rps = 0;
  double p99_ms = 0;
  long succeeded = 0;  // 2xx and 3xx answers
  long done = 0;       // answered, any status
};

// `prefix` goes before the command (say "taskset -c 4-7 ").
inline LoadResult h2load(const std::string& args, const std::string& url, const std::string& prefix = "") {
  fs::path log = scratch_dir() / "h2load.log";
  fs::remove(log);
  std::string cmd = prefix + "h2load " + args + " --log-file='" + log.string() + "' '" + url + "' 2>&1";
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
  auto count_before = [&](std::string_view word) -> long {
    auto pos = out.find(word);
    if (pos == std::string::npos) return 0;
    auto start = out.rfind(' ', pos - 1);
    return std::stol(out.substr(start + 1, pos - start - 1));
  };
  r.succeeded = count_before(" succeeded");
  r.done = count_before(" done");
  std::vector<double> us;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double start, status, duration;
    if (fields >> start >> status >> duration) us.push_back(duration);
  }
  if (!us.empty()) {
    auto k = std::min(static_cast<size_t>(static_cast<double>(us.size()) * 0.99), us.size() - 1);
    std::nth_element(us.begin(), us.begin() + static_cast<long>(k), us.end());
    r.p99_ms = us[k] / 1000.0;
  }
  if (r.done == 0) std::fprintf(stderr, "%s\n", out.c_str());
  return r;
}

// h2load's options for `requests` requests over `connections` connections, one
// request at a time on each.
inline std::string load_args(bool h1, int requests, int connections, int client_threads) {
  return std::string(h1 ? "--h1 " : "") + "-n " + std::to_string(requests) + " -c " + std::to_string(connections) +
         " -t " + std::to_string(client_threads) + " -m 1";
}

inline std::string url(uint16_t port, bool tls, std::string_view path = "/v1/health") {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace bench
