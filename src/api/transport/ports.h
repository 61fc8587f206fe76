#pragma once
// Where the API listens, and how other programs learn it: the port choice, the
// "port" file (the last bound port, kept across runs) and "agent.json" (the
// running agent's port and scheme, removed by the caller at stop).
//
// Both files are written in place; their readers take a partial or unparsable
// file as absent. Logging target: "api::ports".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/transport/listener.h"
#include "core/error.h"

namespace api::ports {

inline constexpr std::string_view PORT_FILE = "port";
inline constexpr std::string_view AGENT_JSON_FILE = "agent.json";

// The content of agent.json.
struct RuntimeFile {
  std::string agent_version;
  uint32_t pid = 0;
  uint16_t port = 0;
  std::string scheme;   // "http" or "https"
  int64_t started_at = 0;  // Unix seconds when written; 0 before 1970
};

// The file's text: one member per line, two-space indent, keys in byte order,
// single line feeds, nothing after the closing brace.
std::string runtime_file_text(const RuntimeFile& file);

// The stored port from data_dir/port, by the rules of its readers: at most 64 KiB
// of UTF-8, trimmed, 1 to 5 ASCII digits, 1 to 65535; none otherwise.
std::optional<uint16_t> read_port_file(const std::filesystem::path& data_dir);

// The option when not 0; else the stored port when a test listen on 127.0.0.1
// succeeds; else 0 (any free port).
uint16_t choose_port(const std::filesystem::path& data_dir, uint16_t port_option);

// Writes "<port>\n" to data_dir/port, creating data_dir. Error contexts:
// "create <dir>", "write <path>".
core::Result<void> write_port_file(const std::filesystem::path& data_dir, uint16_t port);

// Writes data_dir/agent.json for this process and gives its path. Error context:
// "write <path>".
core::Result<std::filesystem::path> write_agent_json(const std::filesystem::path& data_dir,
                                                     std::string_view agent_version, uint16_t port,
                                                     std::string_view scheme);

// Chooses the port, starts the listener (once more on any free port, with a
// warning, when the stored port fails) and records the bound port.
core::Result<transport::ApiListener> start_server(transport::Runtime& runtime,
                                                  const std::optional<std::filesystem::path>& tls_dir,
                                                  uint16_t port_option, transport::Router router,
                                                  const std::filesystem::path& data_dir,
                                                  const transport::ServerLimits& limits = {});

}  // namespace api::ports
