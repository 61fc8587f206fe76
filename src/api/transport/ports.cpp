/*
 * Picks the port the API listens on, starts the listener there and records the result for later
 * runs. start_server asks choose_port, which prefers the caller's option and otherwise reuses the
 * stored port from read_port_file only if a probe listen on it succeeds. If the stored port then
 * fails to bind, it starts once more on any free port. Whatever port was bound is written back to
 * the port file. write_agent_json is separate: it gives other programs this process's pid, port
 * and scheme.
 */
#include "api/transport/ports.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <spdlog/spdlog.h>

#include <chrono>

#include "core/log.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace api::ports {

namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_PORT_FILE_BYTES = 65'536;

int64_t now_unix() {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, as RuntimeFile's started_at promises.
  return secs < 0 ? 0 : secs;
}

// Whether a listening socket can be had on 127.0.0.1:port right now.
bool can_listen(uint16_t port) {
  // A private io_context and acceptor used only as a probe; both close on return, freeing the port
  // before the real listener binds it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace

std::string runtime_file_text(const RuntimeFile& file) {
  // Wrapping the strings as JSON values makes json::write quote and escape them; the numbers are
  // written with to_string.
  core::json::OrderedValue version = file.agent_version;
  core::json::OrderedValue scheme = file.scheme;
  std::string out = "{\n";
  out += "  \"agent_version\": " + core::json::write(version) + ",\n";
  out += "  \"pid\": " + std::to_string(file.pid) + ",\n";
  out += "  \"port\": " + std::to_string(file.port) + ",\n";
  out += "  \"scheme\": " + core::json::write(scheme) + ",\n";
  out += "  \"started_at\": " + std::to_string(file.started_at) + "\n";
  out += "}";
  return out;
}

std::optional<uint16_t> read_port_file(const fs::path& data_dir) {
  auto text = core::read_regular_file(data_dir / PORT_FILE, MAX_PORT_FILE_BYTES);
  if (!text.ok() || !core::text::is_valid_utf8(*text)) return std::nullopt;
  std::string_view digits = core::text::trim_white_space(*text);
  // More than five digits cannot be a port, and the cap keeps the value below 100000, so the
  // uint32_t never overflows.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // For example "70000" parses to 70000 and is rejected, as is "0", since 0 means any free port.
  if (value == 0 || value > 65'535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

uint16_t choose_port(const fs::path& data_dir, uint16_t port_option) {
  if (port_option != 0) return port_option;
  auto stored = read_port_file(data_dir);
  if (!stored || !can_listen(*stored)) return 0;
  return *stored;
}

core::Result<void> write_port_file(const fs::path& data_dir, uint16_t port) {
  HALVESTA_TRY(core::create_dirs(data_dir), "create " + data_dir.string());
  fs::path path = data_dir / PORT_FILE;
  return core::write_file_in_place(path, std::to_string(port) + "\n").context("write " + path.string());
}

core::Result<fs::path> write_agent_json(const fs::path& data_dir, std::string_view agent_version, uint16_t port,
                                        std::string_view scheme) {
  fs::path path = data_dir / AGENT_JSON_FILE;
  RuntimeFile file{std::string(agent_version), static_cast<uint32_t>(::getpid()), port, std::string(scheme),
                   now_unix()};
  HALVESTA_TRY(core::write_file_in_place(path, runtime_file_text(file)), "write " + path.string());
  return path;
}

core::Result<transport::ApiListener> start_server(transport::Runtime& runtime, const std::optional<fs::path>& tls_dir,
                                                  uint16_t port_option, transport::Router router,
                                                  const fs::path& data_dir, const transport::ServerLimits& limits) {
  uint16_t port = choose_port(data_dir, port_option);
  auto listener = transport::start_listener(runtime, tls_dir, port, router, limits);
  if (!listener.ok()) {
    // With an explicit option, or when the first try was already on a random port, there is
    // nothing to fall back to.
    if (port_option != 0 || port == 0) return std::move(listener).error();
    core::logger("api::ports")
        ->warn("stored port {} is no longer free ({}), using a random port", port, listener.error().message());
    // The router is moved only here, because the first call took a copy.
    listener = HALVESTA_TRY(transport::start_listener(runtime, tls_dir, 0, std::move(router), limits));
  }
  // The bound port is stored, so a random port becomes the stored port for the next run; failing
  // to write it is only logged.
  if (auto w = write_port_file(data_dir, listener->addr.port); !w.ok())
    core::logger("api::ports")->warn("could not store the port: {}", w.error().message());
  return listener;
}

}  // namespace api::ports
