#pragma once
// App releases on the update host: the release client and its address, time
// and redirect rules, the checks of latest.json, SHA256SUMS and its minisign
// signature, versions, and the records the check and the download hand on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "infer/keys.h"

namespace update::release {

// Why a release check or download failed. The value is the text that the kind's
// display text is filled with (empty for HashMismatch).
struct ReleaseError {
  enum class Kind : uint8_t { Address, Fetch, Refused, Signature, NotListed, TooLarge, HashMismatch, Write };
  Kind kind = Kind::Refused;
  std::string value;

  bool operator==(const ReleaseError&) const = default;
};

std::string release_error_text(const ReleaseError& error);

template <class T>
using Result = core::Result<T, ReleaseError>;

// Size limits of the release files; a file of exactly the limit is accepted.
inline constexpr uint64_t MAX_MANIFEST_BYTES = 65'536;
inline constexpr uint64_t MAX_SUMS_BYTES = 65'536;
inline constexpr uint64_t MAX_SIGNATURE_BYTES = 4'096;
inline constexpr uint64_t MAX_INSTALLER_BYTES = 1'073'741'824;
inline constexpr long CONNECT_TIMEOUT_SECS = 10;
inline constexpr long RELEASE_FILE_TIMEOUT_SECS = 30;
// Redirects followed in a row, all within the update host.
inline constexpr size_t MAX_REDIRECTS = 4;

// An absolute http(s) address split into the parts the origin rules compare.
struct Url {
  std::string text;    // as curl normalises it
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  uint32_t port = 0;   // explicit or the scheme's default
};

// Parses an absolute address; the error text is the parser's description.
core::Result<Url> parse_url(std::string_view text);

// "localhost" in any case, 127.x.x.x, or ::1.
bool is_loopback_host(std::string_view host);

struct ReleaseClient {
  Url manifest;
  infer::KeyList keys;
  std::string platform;    // the entry of latest.json that is read
  std::string user_agent;  // "Halvesta/<version>"
};

Result<ReleaseClient> release_client(std::string_view manifest_url, infer::KeyList keys, std::string platform,
                                     std::string_view agent_version = "1.1.2");

// Whether a redirect to `target` is followed, given every address already
// requested in this fetch, the first included.
bool redirect_policy(const ReleaseClient& client, const Url& target, const std::vector<std::string>& requested);

// Receives a successful answer: begin() once with the declared body length (if
// any) before the first chunk, then every chunk in order. Returning an error
// from either stops the transfer and fetch() returns that error.
struct BodySink {
  virtual ~BodySink() = default;
  virtual std::optional<ReleaseError> begin(std::optional<uint64_t> content_length) = 0;
  virtual std::optional<ReleaseError> chunk(std::string_view bytes) = 0;
};

// GETs `url` (redirects by redirect_policy) with a total time limit and streams
// a 2xx body into `sink`.
Result<void> fetch(const ReleaseClient& client, const std::string& url, long timeout_secs, BodySink& sink);

// The whole body of a small release file, at most `limit` bytes (30 s limit).
Result<std::string> fetch_text(const ReleaseClient& client, const std::string& url, uint64_t limit);

// The member `name` of a platform entry as an address on the update host.
Result<std::string> resolve_release_url(const ReleaseClient& client, const core::json::Value* value,
                                        std::string_view name);

// The hash that SHA256SUMS gives `file`.
Result<std::string> sha256_for_file(std::string_view sums, std::string_view file);

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);

enum class Newer : uint8_t { Newer, NotNewer, Unparsable };
Newer version_is_newer(std::string_view candidate, std::string_view installed);

bool is_plain_file_name(std::string_view name);

// The prehashed signature of SHA256SUMS by one of the client's keys, with the
// trusted comment "Halvesta <version>".
Result<void> check_signature(const ReleaseClient& client, std::string_view sums, std::string_view signature,
                             std::string_view version);

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string file;
  uint64_t size = 0;
  std::string installer;
  std::string sha256;

  bool operator==(const UpdateOffer&) const = default;
};

struct Current {
  bool operator==(const Current&) const = default;
};
struct Failed {
  std::string download_page;
  bool operator==(const Failed&) const = default;
};
struct Downloaded {
  std::filesystem::path installer;
  bool operator==(const Downloaded&) const = default;
};

using UpdateCheckOutcome = std::variant<UpdateOffer, Current, Failed>;
using UpdateDownloadOutcome = std::variant<Downloaded, Failed>;

// What a release check found, before it becomes an outcome: an offer, or
// nothing newer (with the manifest's version, for the log).
struct CheckResult {
  std::optional<UpdateOffer> offer;
  std::string latest_version;
};

// The release check's steps after the keys: manifest, version, platform entry,
// addresses, size, sums, signature, hash.
Result<CheckResult> check_release(const ReleaseClient& client, std::string_view installed_version);

}  // namespace update::release

namespace update::release {

// The installer download: empties `updates_dir`, streams the offered installer
// into an exclusive ".download-XXXXXX.part" file there (bounded by the offer's
// size, hashed as it arrives), flushes it to disk, checks the signed hash and
// renames it to the offer's file name. Nothing is left behind on failure.
Result<std::filesystem::path> download_installer(const ReleaseClient& client, const UpdateOffer& offer,
                                                 const std::filesystem::path& updates_dir,
                                                 long timeout_secs = 1'800);

// The SHA-256 of an open file, read from its start.
core::Result<std::string> sha256_of_fd(int fd);

// Starts `program` with `path` as its one argument (no shell), after hashing
// the file once more: a file swapped since the download is refused. The child
// gets the environment without HALVESTA_STORE_KEY_HEX.
core::Result<void> start_installer(const std::string& program, const std::filesystem::path& path,
                                   std::string_view expected_sha256);

}  // namespace update::release
