/*
 * The host's temporary folder is the only channel to the script. The constructor starts the script
 * over a write pipe and waits for it to write its port to _port. After that, tests steer it by
 * writing served files and _routes.json, and read each request back from _log.jsonl. Every write
 * goes to a temporary file that is then renamed, so a reader sees either the old file or the whole
 * new one. Destruction ends the pipe and deletes the folder.
 */
#pragma once
// Starts tests/peers/http_host.py, a scripted HTTP or HTTPS host on 127.0.0.1,
// for tests of the programs' HTTP clients. With TLS, a fresh test CA and a
// server certificate for 127.0.0.1 and localhost are made with the openssl tool.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace peers {

class HttpHost {
 public:
  explicit HttpHost(bool tls = false) : root_(temp_dir()) {
    std::string cmd = "python3 " HALVESTA_SOURCE_DIR "/tests/peers/http_host.py " + root_.string();
    if (tls) {
      make_certificates();
      cmd += " --tls " + (root_ / "_server.pem").string() + " " + (root_ / "_server.key").string();
    }
    // pclose in the destructor waits for this command to end.
    pipe_ = ::popen(cmd.c_str(), "w");
    // Polls up to 1000 times at 10 ms, about 10 seconds. If _port never appears, port_ stays 0.
    for (int i = 0; i < 1000 && !std::filesystem::exists(root_ / "_port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(root_ / "_port") >> port_;
    scheme_ = tls ? "https" : "http";
  }
  ~HttpHost() {
    if (pipe_ != nullptr) ::pclose(pipe_);
    std::filesystem::remove_all(root_);
  }
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  // The test CA's certificate (TLS hosts only).
  std::filesystem::path ca_file() const { return root_ / "_ca.pem"; }
  std::string url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void file(std::string_view path, std::string_view data) const { write(root_ / path, data); }
  void routes(const nlohmann::json& routes) const { write(root_ / "_routes.json", routes.dump()); }
  // Every request so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ / "_log.jsonl");
    // Each log line is one JSON object; parse throws on a malformed line.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Removing a log that does not exist yet is not an error.
  void clear_requests() const { std::filesystem::remove(root_ / "_log.jsonl"); }

 private:
  static std::filesystem::path temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvesta-peer-XXXXXX").string();
    // Aborts, since without a folder the host cannot be steered.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }
  static void write(const std::filesystem::path& p, std::string_view data) {
    std::filesystem::create_directories(p.parent_path());
    const auto tmp = p.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary) << data;
    std::filesystem::rename(tmp, p);
  }
  void make_certificates() const {
    const std::string d = root_.string();
    const std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestCA "
        "-keyout _ca.key -out _ca.pem -addext basicConstraints=critical,CA:TRUE 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-keyout _server.key -out _server.csr 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > _ext && "
        "openssl x509 -req -in _server.csr -CA _ca.pem -CAkey _ca.key -CAcreateserial -days 2 "
        "-extfile _ext -out _server.pem 2>/dev/null";
    if (std::system(script.c_str()) != 0) std::abort();
  }

  std::filesystem::path root_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  std::string scheme_;
};

}  // namespace peers
