/*
 * Downloads the installer named in an update offer and later starts it. download_installer empties
 * the updates folder and refuses an installer URL that is off the manifest's origin. It then
 * creates a randomly named temporary file and streams the body through InstallerSink, which caps
 * the size at the offer's, feeds SHA-256 and writes to the file. Only after an fsync and a hash
 * match is the file renamed to the offered name; TempFile closes and deletes it on every earlier
 * return. start_installer hashes the file again right before spawning it, so a change on disk
 * since the download is refused.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/encoding.h"
#include "core/os_text.h"
#include "core/random.h"
#include "platform/spawn.h"
#include "update/release.h"

namespace update::release {
namespace {

using Kind = ReleaseError::Kind;
namespace fs = std::filesystem;

// Bounds the retries when random temporary names collide with existing files.
inline constexpr int MAX_TEMP_NAME_TRIES = 65'536;
inline constexpr std::string_view ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Returns null when the context cannot be allocated or SHA-256 cannot be initialised, and callers
// check for that before use.
Digest new_sha256() {
  Digest d(EVP_MD_CTX_new());
  if (d && EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) d.reset();
  return d;
}

// Produces lower-case hex, so the result compares directly with the lower-case hashes that
// sha256_for_file accepts.
std::string finish_hex(EVP_MD_CTX* d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(d, out, &len);
  return core::hex_lower(out, len);
}

ReleaseError write_error(int err) { return ReleaseError{Kind::Write, core::os_error_text(err)}; }

// Retries short writes and EINTR. On false, errno is left for the caller's error text.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The temporary file: closed and removed unless kept.
struct TempFile {
  int fd = -1;
  fs::path path;
  // Set after the rename, when path names the final file, which must stay on disk.
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// offer and fd must be set before fetch runs. total never exceeds offer->size, so offer->size -
// total cannot wrap. With size 100 and 90 bytes taken, an 11-byte chunk is TooLarge. A body
// shorter than size is left for the hash comparison to reject.
struct InstallerSink : BodySink {
  const UpdateOffer* offer = nullptr;
  int fd = -1;
  uint64_t total = 0;
  Digest digest = new_sha256();

  std::optional<ReleaseError> begin(std::optional<uint64_t> length) override {
    // A declared Content-Length above the offer's size is refused before any byte is written.
    if (length && *length > offer->size) return ReleaseError{Kind::TooLarge, offer->file};
    return std::nullopt;
  }
  std::optional<ReleaseError> chunk(std::string_view bytes) override {
    if (bytes.size() > offer->size - total) return ReleaseError{Kind::TooLarge, offer->file};
    total += bytes.size();
    EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
    if (!write_all(fd, bytes)) return write_error(errno);
    return std::nullopt;
  }
};

}  // namespace

Result<fs::path> download_installer(const ReleaseClient& client, const UpdateOffer& offer,
                                    const fs::path& updates_dir, long timeout_secs) {
  std::error_code ignored;
  // Any earlier download, finished or partial, is removed first. A failure here is ignored, and
  // create_directories below reports real trouble.
  fs::remove_all(updates_dir, ignored);

  auto installer = parse_url(offer.installer);
  // Nothing is written until the installer is shown to share scheme, host and port with the
  // manifest and its file name is plain.
  if (!installer || installer->scheme != client.manifest.scheme || installer->host != client.manifest.host ||
      installer->port != client.manifest.port || !is_plain_file_name(offer.file))
    return ReleaseError{Kind::Refused, "the installer is not on the update host"};

  std::error_code ec;
  fs::create_directories(updates_dir, ec);
  if (ec) return ReleaseError{Kind::Write, ec.message() + " (" + std::to_string(ec.value()) + ")"};

  TempFile temp;
  for (int attempt = 0;; ++attempt) {
    if (attempt == MAX_TEMP_NAME_TRIES) return ReleaseError{Kind::Write, "too many temporary files exist"};
    std::string name = ".download-";
    // Six random bytes each pick one character of the 62-character alphabet. O_EXCL makes a name
    // clash fail with EEXIST so the loop tries a new name, and O_NOFOLLOW refuses a symlink at
    // that name.
    for (unsigned char b : core::random_bytes(6)) name += ALNUM[b % ALNUM.size()];
    name += ".part";
    const fs::path path = updates_dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      temp.fd = fd;
      temp.path = path;
      break;
    }
    // Any error other than an existing name ends the download.
    if (errno != EEXIST) return write_error(errno);
  }

  InstallerSink sink;
  sink.offer = &offer;
  sink.fd = temp.fd;
  // The digest is created along with the sink, and a null one is refused before any byte is
  // fetched.
  if (!sink.digest) return ReleaseError{Kind::Write, "no SHA-256 digest available"};
  HALVESTA_TRY(fetch(client, offer.installer, timeout_secs, sink));
  // The data is flushed to disk before the file gets its final name.
  if (::fsync(temp.fd) != 0) return write_error(errno);
  // offer.sha256 comes from the signed sums. On a mismatch the temporary file is left for TempFile
  // to delete.
  if (finish_hex(sink.digest.get()) != offer.sha256) return ReleaseError{Kind::HashMismatch, {}};

  const fs::path target = updates_dir / offer.file;
  // The offered name is plain and cannot start with '.', so it never equals a temporary name. The
  // rename replaces any file already at target.
  if (::rename(temp.path.c_str(), target.c_str()) != 0) return write_error(errno);
  temp.keep = true;
  return target;
}

// Rewinds first, so the hash covers the whole file whatever the descriptor's offset was, then
// reads 64 KiB blocks until end of file, retrying EINTR.
core::Result<std::string> sha256_of_fd(int fd) {
  Digest d = new_sha256();
  if (!d) return core::Error(core::ErrorKind::Internal, "no SHA-256 digest available");
  if (::lseek(fd, 0, SEEK_SET) < 0) return core::system_error(errno);
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::system_error(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(d.get(), buf.data(), static_cast<size_t>(n));
  }
  return finish_hex(d.get());
}

// The path is opened without following a symlink at its last component, and the descriptor is
// closed whether or not hashing succeeded. program is spawned detached, with the path as its only
// argument, and only when the hash equals expected_sha256.
core::Result<void> start_installer(const std::string& program, const fs::path& path,
                                   std::string_view expected_sha256) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::system_error(errno).context("open " + path.string());
  auto hash = sha256_of_fd(fd);
  ::close(fd);
  if (HALVESTA_TRY(std::move(hash), "read " + path.string()) != expected_sha256)
    return core::Error(core::ErrorKind::Corrupt, path.string() + " changed since it was downloaded");

  HALVESTA_TRY(platform::spawn_detached(program, {path.string()}), "start " + program);
  return {};
}

}  // namespace update::release
