#pragma once
// The small files through which the programs find a running agent, and the
// names of the data folder's entries that several programs share.
//
// Readers never report why they failed: a missing, unreadable, oversized,
// non-UTF-8 or malformed file reads as "no value", which callers take to mean
// that no agent is running.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace paths {

inline constexpr std::string_view AGENT_JSON = "agent.json";          // port and scheme of the running agent
inline constexpr std::string_view PORT_FILE = "port";                 // the last bound port, decimal
inline constexpr std::string_view NATIVE_HOST_TOKEN = "native-host.token";
inline constexpr std::string_view TLS_DIR = "tls";                    // local CA and server certificate
inline constexpr std::string_view AGENT_LOCK = "agent.lock";          // one agent per data folder
inline constexpr std::string_view LOCAL_CA_FILE = "orvik-local-ca.pem";

// Discovery files are small; one byte more is read to tell a longer file.
inline constexpr size_t MAX_SMALL_FILE = 65536;
// Deepest JSON nesting read from agent.json.
inline constexpr size_t MAX_AGENT_JSON_DEPTH = 128;

struct AgentEndpoint {
  std::string scheme;  // "http" or "https"
  uint16_t port = 0;   // 1 to 65535

  bool operator==(const AgentEndpoint&) const = default;
};

// The whole regular file as text when it holds at most MAX_SMALL_FILE bytes of
// valid UTF-8; otherwise none.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// agent.json: a JSON object whose "port" is an integer 1-65535 written without
// fraction or exponent and whose "scheme" is exactly "http" or "https". Other
// members are ignored; a repeated member counts with its last value.
std::optional<AgentEndpoint> read_agent_json(const std::filesystem::path& data_dir);

// The port file: 1 to 5 ASCII digits between white space, not 0, at most 65535.
std::optional<uint16_t> read_port(const std::filesystem::path& data_dir);

// The two readers' rules applied to text already read.
std::optional<AgentEndpoint> parse_agent_json(std::string_view text);
std::optional<uint16_t> parse_port(std::string_view text);

std::filesystem::path tls_dir(const std::filesystem::path& data_dir);
std::filesystem::path native_host_token_path(const std::filesystem::path& data_dir);
// The local certificate authority's certificate: <data>/tls/orvik-local-ca.pem.
std::filesystem::path local_ca_path(const std::filesystem::path& data_dir);

}  // namespace paths
