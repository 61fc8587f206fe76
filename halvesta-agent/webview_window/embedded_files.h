#pragma once
// Files compiled into the agent (the app page, its stylesheet, fonts and
// bridge script), generated from halvesta-agent/assets at build time.
#include <cstddef>
#include <optional>
#include <string_view>

namespace halvesta_agent::assets {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
extern const EmbeddedFile EMBEDDED_FILES[];
extern const std::size_t EMBEDDED_FILE_COUNT;

// The bytes of the file of exactly that name.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace halvesta_agent::assets
