/*
 * Tests the release update path, first through its pure rules (version parsing, file names,
 * checksum lines, error texts, addresses, redirects) and then against a local HTTP host.
 * check_release fetches latest.json and validates it against the installed version and platform.
 * It then fetches SHA256SUMS and its signature, verifies them against the trusted keys and builds
 * an UpdateOffer. download_installer fetches that offer into an updates folder under size and hash
 * checks, and start_installer re-hashes the file before launching it. The Release fixture
 * publishes one consistent signed release, which individual tests alter before publishing again.
 */
#include "update/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/encoding.h"
#include "core/files.h"
#include "infer/tests/signer.h"
#include "tests/peers/http_host.h"

namespace {

namespace fs = std::filesystem;
using namespace update::release;
using Kind = ReleaseError::Kind;
using Json = core::json::Value;

// mkdtemp replaces the trailing X characters and creates the folder; the test aborts at once if
// that fails.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "halvesta-release-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Parent folders are created first, and binary mode keeps the bytes exactly as given.
void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

using UpdateHost = peers::HttpHost;

// A signed release 1.2.0 on the host; tests change pieces of it.
struct Release {
  // Its key is the only one the client built by client() trusts.
  infer::testing::Signer signer;
  std::string file = "halvesta-1.2.0_amd64.deb";
  // 3000 bytes, small enough that tests can serve longer or shorter copies of it.
  std::string installer = std::string(3000, 'i');
  // One SHA256SUMS line: the hash, two spaces, the file name and a newline.
  std::string sums;
  Json manifest;

  // All URLs point at the given host, so the same-host checks pass; the declared size matches the
  // installer.
  explicit Release(const UpdateHost& host) {
    sums = core::sha256_hex(installer) + "  " + file + "\n";
    manifest = {{"schema", 1},
                {"version", "1.2.0"},
                {"notes", "Faster scans."},
                {"platforms",
                 {{"linux",
                   {{"file", file},
                    {"installer", host.url("/files/" + file)},
                    {"sums", host.url("/SHA256SUMS")},
                    {"signature", host.url("/SHA256SUMS.minisig")},
                    {"size", installer.size()}}}}}};
  }
  // Each call rewrites all four files, so changes to manifest or sums take effect only once this
  // runs again. The legacy flag makes the signer produce a form the client refuses as prehashed.
  void publish(const UpdateHost& host, std::string_view comment = "Halvesta 1.2.0", bool legacy = false) const {
    host.file("latest.json", manifest.dump());
    host.file("SHA256SUMS", sums);
    host.file("SHA256SUMS.minisig", signer.sign(sums, legacy, comment));
    host.file("files/" + file, installer);
  }
  // The client trusts only this release's key and asks for the linux entry.
  ReleaseClient client(const UpdateHost& host) const {
    return release_client(host.url("/latest.json"), {signer.key()}, "linux").value();
  }
};

TEST(ReleaseRules, Versions) {
  struct Case {
    std::string_view text;
    std::optional<Version> want;
  };
  // Exactly three decimal parts are required, with leading zeros allowed but no prefix, suffix or
  // whitespace. A part of 999999999 is accepted while 1234567890 is refused.
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}}, {"0001.2.3", Version{1, 2, 3}}, {"999999999.0.0", Version{999999999, 0, 0}},
      {"1234567890.0.0", {}},      {"1.2", {}},                    {"1.2.3.4", {}},
      {"v1.2.3", {}},              {"1.2.3-beta", {}},             {"1..3", {}},
      {" 1.2.3", {}},              {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  // Parts compare as numbers, so minor 10 is newer than 9, which text order would not give.
  EXPECT_EQ(version_is_newer("1.10.0", "1.9.9"), Newer::Newer);
  EXPECT_EQ(version_is_newer("1.2.3", "1.2.3"), Newer::NotNewer);
  // An unparsable side gives its own result instead of counting as not newer.
  EXPECT_EQ(version_is_newer("1.2.3", "x"), Newer::Unparsable);
}

TEST(ReleaseRules, PlainFileNames) {
  // A dot is refused only at the start, as "a..b" shows.
  for (std::string_view ok : {"setup-1.2.0_x64.msi", "a..b", "A"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  // Refused: a leading dot, a space, non-ASCII bytes, the empty name, 129 characters and a slash.
  for (const std::string& bad : {std::string(".hidden"), std::string("a b"), std::string("caf\xc3\xa9"),
                                 std::string(), std::string(129, 'a'), std::string("a/b")})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  // 128 characters is the longest accepted length.
  EXPECT_TRUE(is_plain_file_name(std::string(128, 'a')));
}

TEST(ReleaseRules, ChecksumLines) {
  const std::string h(64, 'a'), h2(64, 'b');
  // Lines for other files are skipped even if malformed, and CRLF endings are accepted.
  EXPECT_EQ(sha256_for_file("x  other\r\n" + h + "  f.deb\r\n", "f.deb").value(), h);
  // A repeated line with the same hash is accepted, as is a last line with no newline.
  EXPECT_EQ(sha256_for_file(h + "  f.deb\n" + h + "  f.deb", "f.deb").value(), h);
  struct Case {
    std::string sums;
    ReleaseError want;
  };
  // Uppercase hex is refused here, a single space does not form a match, two different hashes for
  // one name are refused, and the name must match whole rather than as a prefix.
  const Case cases[] = {
      {std::string(64, 'A') + "  f.deb\n", {Kind::Refused, "the SHA256SUMS line of f.deb holds no SHA-256"}},
      {h + " f.deb\n", {Kind::NotListed, "f.deb"}},
      {h + "  f.deb\n" + h2 + "  f.deb\n", {Kind::Refused, "SHA256SUMS lists f.deb twice with two hashes"}},
      {h + "  f.deb.sig\n", {Kind::NotListed, "f.deb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_for_file(c.sums, "f.deb").error(), c.want) << c.sums;
}

TEST(ReleaseRules, ErrorTexts) {
  EXPECT_EQ(release_error_text({Kind::NotListed, "f.deb"}), "f.deb is not listed in the signed SHA256SUMS");
  EXPECT_EQ(release_error_text({Kind::HashMismatch, ""}), "the installer does not match the signed hash");
  EXPECT_EQ(release_error_text({Kind::TooLarge, "x"}), "x is larger than it may be");
  EXPECT_EQ(release_error_text({Kind::Address, "y"}), "the update address is not usable: y");
}

TEST(ReleaseRules, ManifestAddresses) {
  infer::testing::Signer signer;
  // http is allowed only for loopback hosts, whether localhost in any case, a 127.x address or
  // [::1]; every other host needs https.
  for (std::string_view ok : {"https://updates.example/latest.json", "http://localhost/l.json",
                              "http://LOCALHOST:8080/l.json", "http://127.0.0.2/l.json", "http://[::1]:9/l.json"})
    EXPECT_TRUE(release_client(ok, {signer.key()}, "linux").ok()) << ok;
  EXPECT_EQ(release_client("http://updates.example/latest.json", {signer.key()}, "linux").error(),
            (ReleaseError{Kind::Address, "http://updates.example/latest.json is not an https:// address"}));
  EXPECT_EQ(release_client("ftp://localhost/x", {signer.key()}, "linux").error().kind, Kind::Address);
  // A client with no trusted key is refused even at an https address.
  EXPECT_EQ(release_client("https://updates.example/latest.json", {}, "linux").error(),
            (ReleaseError{Kind::Address, "no release key is trusted"}));
  EXPECT_EQ(release_client("not a url", {signer.key()}, "linux").error().kind, Kind::Address);
}

TEST(ReleaseRules, RedirectPolicy) {
  infer::testing::Signer signer;
  auto client = release_client("https://u.example/latest.json", {signer.key()}, "linux").value();
  const auto same = parse_url("https://u.example/a").value();
  // The third argument is the chain of hops so far: four are allowed and a fifth is refused.
  EXPECT_TRUE(redirect_policy(client, same, {"1"}));
  EXPECT_TRUE(redirect_policy(client, same, {"1", "2", "3", "4"}));
  EXPECT_FALSE(redirect_policy(client, same, {"1", "2", "3", "4", "5"}));
  // The target must match the manifest address in scheme, host and port; changing any one of them
  // is refused.
  EXPECT_FALSE(redirect_policy(client, parse_url("https://u.example:444/a").value(), {"1"}));
  EXPECT_FALSE(redirect_policy(client, parse_url("http://u.example/a").value(), {"1"}));
  EXPECT_FALSE(redirect_policy(client, parse_url("https://other.example/a").value(), {"1"}));
}

class ReleaseCheck : public ::testing::Test {
 protected:
  UpdateHost host;
  // Declared after host, so it is built once host exists and can take its URLs.
  Release release{host};
};

TEST_F(ReleaseCheck, NewerReleaseGivesTheSignedOffer) {
  release.publish(host);
  auto r = check_release(release.client(host), "1.1.2");
  ASSERT_TRUE(r.ok()) << release_error_text(r.error());
  ASSERT_TRUE(r->offer.has_value());
  // The hash in the offer comes from the signed SHA256SUMS and equals the installer's own digest.
  EXPECT_EQ(*r->offer, (UpdateOffer{"1.2.0", "Faster scans.", release.file, release.installer.size(),
                                    host.url("/files/" + release.file), core::sha256_hex(release.installer)}));
}

// An equal version and a missing platform entry both give success with no offer.
TEST_F(ReleaseCheck, NothingNewerForThisPlatform) {
  release.publish(host);
  auto same = check_release(release.client(host), "1.2.0");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->offer);
  release.manifest["platforms"].erase("linux");
  release.manifest["platforms"]["windows"] = {{"file", "x.msi"}};
  release.publish(host);
  auto other = check_release(release.client(host), "1.1.2");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->offer);
  // Even with no offer for this platform, the newest published version is still reported.
  EXPECT_EQ(other->latest_version, "1.2.0");
}

TEST_F(ReleaseCheck, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string installed;
    ReleaseError want;
  };
  // Any port other than the host's own; when the host sits on port 1 it uses 2, so the result
  // never drops to 0.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(host.port() == 1 ? 2 : host.port() - 1);
  // The schema must be the integer 1, so 1.0 and a missing value are refused. The size must be a
  // whole number from 1 up to 1 GiB, 1073741824 bytes. The installer, sums and signature must stay
  // on the manifest's host and port.
  const Case cases[] = {
      {"schema 1.0", [](Json& m) { m["schema"] = 1.0; }, "1.1.2", {Kind::Refused, "latest.json has schema 1.0, not 1"}},
      {"no schema", [](Json& m) { m.erase("schema"); }, "1.1.2", {Kind::Refused, "latest.json has schema null, not 1"}},
      {"two-part version", [](Json& m) { m["version"] = "1.2"; }, "1.1.2",
       {Kind::Refused, "latest.json's version \"1.2\" is not major.minor.patch"}},
      {"four-part version", [](Json& m) { m["version"] = "1.2.0.1"; }, "1.1.2",
       {Kind::Refused, "latest.json's version \"1.2.0.1\" is not major.minor.patch"}},
      {"bad installed version", [](Json&) {}, "dev",
       {Kind::Refused, "the installed version dev is not major.minor.patch"}},
      {"file with a slash", [](Json& m) { m["platforms"]["linux"]["file"] = "../x.deb"; }, "1.1.2",
       {Kind::Refused, "the installer's file name is not plain"}},
      {"installer elsewhere", [](Json& m) { m["platforms"]["linux"]["installer"] = "https://evil.example/x"; },
       "1.1.2", {Kind::Refused, "installer is not on 127.0.0.1"}},
      {"sums on another port", [&](Json& m) { m["platforms"]["linux"]["sums"] = other_port + "/SHA256SUMS"; },
       "1.1.2", {Kind::Refused, "sums is not on 127.0.0.1"}},
      {"signature not text", [](Json& m) { m["platforms"]["linux"]["signature"] = 5; }, "1.1.2",
       {Kind::Refused, "signature is not a URL"}},
      {"size 0", [](Json& m) { m["platforms"]["linux"]["size"] = 0; }, "1.1.2",
       {Kind::Refused, "the installer's size is not usable"}},
      {"size above 1 GiB", [](Json& m) { m["platforms"]["linux"]["size"] = 1073741825; }, "1.1.2",
       {Kind::Refused, "the installer's size is not usable"}},
      {"negative size", [](Json& m) { m["platforms"]["linux"]["size"] = -1; }, "1.1.2",
       {Kind::Refused, "the installer's size is not usable"}},
      {"fractional size", [](Json& m) { m["platforms"]["linux"]["size"] = 1.5; }, "1.1.2",
       {Kind::Refused, "the installer's size is not usable"}},
      {"size as text", [](Json& m) { m["platforms"]["linux"]["size"] = "3000"; }, "1.1.2",
       {Kind::Refused, "the installer's size is not usable"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh, valid release, so only its own change is tested.
    Release r(host);
    c.change(r.manifest);
    r.publish(host);
    auto got = check_release(r.client(host), c.installed);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // Truncated JSON is refused as a whole, before any field is read.
  host.file("latest.json", "{\"schema\": 1,");
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error().kind, Kind::Refused);
}

TEST_F(ReleaseCheck, SignatureAndSums) {
  // Each step republishes or replaces the signature, so every refusal is checked in isolation.
  release.publish(host, "Halvesta 1.2.0", /*legacy=*/true);
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error(),
            (ReleaseError{Kind::Signature, "SHA256SUMS is not signed by a trusted release key (prehashed)"}));
  // The trusted comment must match exactly; one trailing space is refused.
  release.publish(host, "Halvesta 1.2.0 ");
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error(),
            (ReleaseError{Kind::Signature, "the trusted comment is \"Halvesta 1.2.0 \", not \"Halvesta 1.2.0\""}));
  host.file("SHA256SUMS.minisig", "not a signature");
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error(),
            (ReleaseError{Kind::Signature, "SHA256SUMS.minisig is not a minisign signature"}));
  infer::testing::Signer stranger;
  // A well-formed signature whose key is not trusted.
  host.file("SHA256SUMS.minisig", stranger.sign(release.sums, false, "Halvesta 1.2.0"));
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error().kind, Kind::Signature);

  // The sums are re-signed by the trusted key, so the refusal comes from the uppercase hash
  // itself.
  release.sums = std::string(64, 'A') + "  " + release.file + "\n";
  release.publish(host);
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error(),
            (ReleaseError{Kind::Refused, "the SHA256SUMS line of " + release.file + " holds no SHA-256"}));
  // Signed bytes that are not text are refused before any line is read.
  release.sums = "\xff\xfe  x\n";
  release.publish(host);
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error(), (ReleaseError{Kind::Refused, "SHA256SUMS is not text"}));
}

TEST_F(ReleaseCheck, SizeLimitsOfReleaseFiles) {
  release.publish(host);
  std::string exact = release.manifest.dump();
  // Trailing spaces pad the manifest to exactly MAX_MANIFEST_BYTES while leaving the JSON valid.
  exact.append(MAX_MANIFEST_BYTES - exact.size(), ' ');
  host.file("latest.json", exact);
  EXPECT_TRUE(check_release(release.client(host), "1.1.2").ok());
  host.file("latest.json", exact + " ");
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error(),
            (ReleaseError{Kind::TooLarge, host.url("/latest.json")}));
  // Streamed without a declared length, the bound holds as well.
  host.routes({{"/latest.json", {{"body_file", "latest.json"}, {"no_length", true}}}});
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error().kind, Kind::TooLarge);
  // Clearing the routes makes the host serve published files directly again.
  host.routes(Json::object());
  release.publish(host);
  host.file("SHA256SUMS.minisig", std::string(MAX_SIGNATURE_BYTES + 1, 'x'));
  EXPECT_EQ(check_release(release.client(host), "1.1.2").error(),
            (ReleaseError{Kind::TooLarge, host.url("/SHA256SUMS.minisig")}));
}

TEST_F(ReleaseCheck, RedirectsAndStatuses) {
  release.publish(host);
  const auto client = release.client(host);
  host.routes({{"/r1", {{"status", 302}, {"location", "/r2"}}},
               {"/r2", {{"status", 301}, {"location", "/r3"}}},
               {"/r3", {{"status", 307}, {"location", "/r4"}}},
               {"/r4", {{"status", 308}, {"location", "/latest.json"}}},
               {"/r0", {{"status", 302}, {"location", "/r1"}}},
               {"/away", {{"status", 302}, {"location", "http://localhost:" + std::to_string(host.port()) + "/x"}}}});
  EXPECT_TRUE(fetch_text(client, host.url("/r1"), MAX_MANIFEST_BYTES).ok());
  // Too many hops are reported with the same "another host" message as a host change.
  EXPECT_EQ(fetch_text(client, host.url("/r0"), MAX_MANIFEST_BYTES).error(),
            (ReleaseError{Kind::Refused, host.url("/r0") + " redirects to another host"}));
  EXPECT_EQ(fetch_text(client, host.url("/away"), MAX_MANIFEST_BYTES).error(),
            (ReleaseError{Kind::Refused, host.url("/away") + " redirects to another host"}));
  EXPECT_EQ(fetch_text(client, host.url("/missing"), MAX_MANIFEST_BYTES).error(),
            (ReleaseError{Kind::Fetch, host.url("/missing") + ": HTTP 404 Not Found"}));
  // Any 2xx status counts as success, even an unusual one. A status with no known reason phrase
  // gets a placeholder in the message.
  host.routes({{"/odd", {{"status", 299}}}, {"/teapot", {{"status", 599}}}});
  EXPECT_TRUE(fetch_text(client, host.url("/odd"), 10).ok());
  EXPECT_EQ(fetch_text(client, host.url("/teapot"), 10).error().value,
            host.url("/teapot") + ": HTTP 599 <unknown status code>");
}

class ReleaseDownload : public ReleaseCheck {
 protected:
  // Each test gets its own temporary folder; updates itself is created only by the download.
  fs::path updates = make_temp_dir() / "updates";
  // Removes the whole temporary folder, including the launcher stub and its record.
  ~ReleaseDownload() override { fs::remove_all(updates.parent_path()); }

  UpdateOffer offer() {
    release.publish(host);
    // Assumes the check succeeds and yields an offer; tests built on it rely on the published
    // release being newer than 1.1.2.
    return *check_release(release.client(host), "1.1.2").value().offer;
  }
  // Everything in the updates folder, temporary files included.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    if (fs::exists(updates))
      for (const auto& e : fs::directory_iterator(updates)) names.push_back(e.path().filename().string());
    return names;
  }
};

// A stale temporary download and an older installer under the same name are both replaced, leaving
// just the new file.
TEST_F(ReleaseDownload, ExactSizeIsVerifiedAndReplacesLeftovers) {
  const UpdateOffer o = offer();
  write(updates / ".download-old123.part", "stale");
  write(updates / o.file, "older installer");
  auto path = download_installer(release.client(host), o, updates);
  ASSERT_TRUE(path.ok()) << release_error_text(path.error());
  EXPECT_EQ(*path, updates / o.file);
  EXPECT_EQ(core::read_file(*path).value(), release.installer);
  EXPECT_EQ(listing(), std::vector<std::string>{o.file});
}

TEST_F(ReleaseDownload, FailuresLeaveNoTemporaryFile) {
  const UpdateOffer o = offer();
  const std::string path = "/files/" + o.file;
  struct Case {
    std::string name;
    Json route;
    ReleaseError want;
  };
  // A body over the declared size fails as TooLarge whether or not its length is announced. A
  // short body or same-size wrong bytes fail the hash check, and each case must remove its
  // temporary file.
  const Case cases[] = {
      {"declared one byte above", {{"body", release.installer + "x"}}, {Kind::TooLarge, o.file}},
      {"streamed one byte above", {{"body", release.installer + "x"}, {"no_length", true}}, {Kind::TooLarge, o.file}},
      {"one byte short", {{"body", release.installer.substr(1)}}, {Kind::HashMismatch, ""}},
      {"same size, other bytes", {{"body", std::string(release.installer.size(), 'j')}}, {Kind::HashMismatch, ""}},
  };
  for (const auto& c : cases) {
    host.routes({{path, c.route}});
    auto got = download_installer(release.client(host), o, updates);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_TRUE(listing().empty()) << c.name;
  }
  // An HTTP error status is a Fetch failure and also leaves no file.
  host.routes({{path, {{"status", 500}}}});
  EXPECT_EQ(download_installer(release.client(host), o, updates).error().kind, Kind::Fetch);
  EXPECT_TRUE(listing().empty());
}

TEST_F(ReleaseDownload, OfferOffTheUpdateHostIsRefused) {
  UpdateOffer o = offer();
  // Moving the installer to another port of the same address is refused before anything is
  // fetched.
  o.installer = "http://127.0.0.1:" + std::to_string(host.port() + 1) + "/files/" + o.file;
  EXPECT_EQ(download_installer(release.client(host), o, updates).error(),
            (ReleaseError{Kind::Refused, "the installer is not on the update host"}));
  o = offer();
  // The offer's file name is checked again here, so a path that escapes the folder is refused.
  o.file = "../escape.deb";
  EXPECT_EQ(download_installer(release.client(host), o, updates).error().kind, Kind::Refused);
}

TEST_F(ReleaseDownload, InstallerStartsOnlyWhileItMatchesTheSignedHash) {
  const UpdateOffer o = offer();
  const fs::path installer = download_installer(release.client(host), o, updates).value();
  const fs::path stub = updates.parent_path() / "launcher.sh";
  const fs::path record = updates.parent_path() / "argv.txt";
  // The stub records its argument count, its first argument and whether the store-key variable
  // reached it.
  write(stub, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"${HALVESTA_STORE_KEY_HEX-unset}\" > " + record.string() + "\n");
  ::chmod(stub.c_str(), 0700);
  ::setenv("HALVESTA_STORE_KEY_HEX", "secret", 1);
  // The variable is set before the launch, so the record can show that start_installer keeps it
  // from the child.
  ASSERT_TRUE(start_installer(stub.string(), installer, o.sha256).ok());
  ::unsetenv("HALVESTA_STORE_KEY_HEX");
  // Waits up to about five seconds for the record, then 50 ms more so the shell can finish writing
  // it.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(core::read_file(record).value(), "1\n" + installer.string() + "\nunset\n");

  // The same size but other bytes, so only the re-hash at launch can catch the swap, which reports
  // Corrupt.
  write(installer, std::string(release.installer.size(), 'x'));
  auto swapped = start_installer(stub.string(), installer, o.sha256);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().kind(), core::ErrorKind::Corrupt);
}

}  // namespace
