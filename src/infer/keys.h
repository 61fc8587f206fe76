#pragma once
// The release public keys that a model bundle's manifest must be signed with.
//
// A keys file is UTF-8 text, one item a line: blank lines, '#' comments,
// minisign "untrusted comment:" lines (so a whole minisign .pub file can be
// pasted in), and key lines of 56 base64 characters. Several keys may be
// trusted at once while a key is rotated; they are tried in file order.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "infer/minisign.h"

namespace infer {

using KeyList = std::vector<ReleaseKey>;

// Parses a keys file. Fails on the first line that is not a key, comment or
// blank, with "line {n} is not a minisign public key ({reason})".
core::Result<KeyList> parse_public_keys(std::string_view text);

// The keys of agent/keys/release.pub as embedded at build time. A file that
// does not parse is a build defect and stops the program.
KeyList release_public_keys();

}  // namespace infer
