/*
 * Reads a public-keys text line by line into a KeyList, skipping blanks and comment lines, and
 * decodes each remaining line as a key. It also supplies the key list embedded at build time,
 * stopping the process when that text does not parse.
 */
#include "infer/keys.h"

#include <cstdio>
#include <cstdlib>

#include "infer/version.h"

namespace infer {

namespace detail {
// Defined by the source that CMake generates from agent/keys/release.pub.
extern const std::string_view kEmbeddedReleaseKeys;
}  // namespace detail

core::Result<KeyList> parse_public_keys(std::string_view text) {
  KeyList keys;
  size_t number = 0;
  // Each pass cuts one line off the front. A final line with no newline is taken whole and ends
  // the loop. The counter includes skipped lines, so an error names the real line of the file.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    // Drops a carriage return, so files with CRLF line endings parse the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#' || line.starts_with("untrusted comment:")) continue;
    auto key = minisign::decode_public_key(line);
    if (!key) {
      return core::Error(key.error().kind(), "line " + std::to_string(number) + " is not a minisign public key (" +
                                                 key.error().message() + ")");
    }
    keys.push_back(*key);
  }
  return keys;
}

KeyList release_public_keys() {
  auto keys = parse_public_keys(detail::kEmbeddedReleaseKeys);
  if (!keys) {
    std::fprintf(stderr, "agent/keys/release.pub: %s\n", keys.error().message().c_str());
    // Aborts rather than return an empty list, which would reject every bundle.
    std::abort();
  }
  return std::move(keys).value();
}

}  // namespace infer
