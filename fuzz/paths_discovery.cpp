// The discovery-file readers on arbitrary text: no crash, and a port that
// reads back is in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "paths/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!core::text::is_valid_utf8(in)) return 0;  // the file reader refuses it before parsing
  auto endpoint = paths::parse_agent_json(in);
  if (endpoint && (endpoint->port == 0 || (endpoint->scheme != "http" && endpoint->scheme != "https"))) std::abort();
  auto port = paths::parse_port(in);
  if (port && *port == 0) std::abort();
  return 0;
}
