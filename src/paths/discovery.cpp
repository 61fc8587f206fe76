/*
 * Reads and checks the small files in the data folder and builds their paths. read_small_file
 * reads a file up to a size limit and requires valid UTF-8. agent.json then gives a scheme and
 * port, and the port file gives a port; any fault in either yields an empty optional.
 */
#include "paths/discovery.h"

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace paths {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = core::read_regular_file(path, MAX_SMALL_FILE);
  // Text that is not valid UTF-8 is treated the same as a missing file.
  if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<AgentEndpoint> read_agent_json(const std::filesystem::path& data_dir) {
  auto text = read_small_file(data_dir / AGENT_JSON);
  if (!text) return std::nullopt;
  return parse_agent_json(*text);
}

std::optional<AgentEndpoint> parse_agent_json(std::string_view text) {
  // The depth limit stops deeply nested agent.json text before it is used.
  auto value = core::json::parse(text, core::json::ReadOptions{MAX_AGENT_JSON_DEPTH});
  if (!value || !value->is_object()) return std::nullopt;
  auto port = value->find("port");
  auto scheme = value->find("scheme");
  if (port == value->end() || scheme == value->end()) return std::nullopt;
  // Only a plain non-negative integer literal parses as unsigned: 8080.0, 8e3
  // and -1 do not.
  if (!port->is_number_unsigned()) return std::nullopt;
  uint64_t p = port->get<uint64_t>();
  // Port 0 and values above 65535, such as 70000, are refused before the narrowing cast.
  if (p == 0 || p > 65535) return std::nullopt;
  if (!scheme->is_string()) return std::nullopt;
  const auto& s = scheme->get_ref<const std::string&>();
  // The scheme is matched exactly, so "HTTPS" is refused.
  if (s != "https" && s != "http") return std::nullopt;
  return AgentEndpoint{s, static_cast<uint16_t>(p)};
}

std::optional<uint16_t> read_port(const std::filesystem::path& data_dir) {
  auto text = read_small_file(data_dir / PORT_FILE);
  if (!text) return std::nullopt;
  return parse_port(*text);
}

std::optional<uint16_t> parse_port(std::string_view text) {
  std::string_view digits = core::text::trim_white_space(text);
  // At most 5 digits keeps v at or below 99999, so the loop cannot overflow. For example, "
  // 8080\n" trims to 8080; "65536" passes here and is refused by the range check; "+80" is refused
  // at its sign.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::filesystem::path tls_dir(const std::filesystem::path& data_dir) { return data_dir / TLS_DIR; }

std::filesystem::path native_host_token_path(const std::filesystem::path& data_dir) {
  return data_dir / NATIVE_HOST_TOKEN;
}

std::filesystem::path local_ca_path(const std::filesystem::path& data_dir) {
  return tls_dir(data_dir) / LOCAL_CA_FILE;
}

}  // namespace paths
