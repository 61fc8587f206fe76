#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>

#include "src/api/transport/tests/test_util.h"
#include "api/transport/tls.h"
#include "core/files.h"

namespace api::tls {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_command;
using testing::TempDir;

const char* const ALL_FILES[] = {"orvik-local-ca.pem", "orvik-local-ca.key", "orvik-local-ca.meta.json",
                                 "orvik-agent.pem",    "orvik-agent.key",    "orvik-agent.meta.json"};

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string read(const fs::path& p) {
  auto t = core::read_file(p);
  return t.ok() ? *t : std::string("<unreadable>");
}

void write(const fs::path& p, const std::string& text) { ASSERT_TRUE(core::write_file_in_place(p, text).ok()); }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Every file's content, to see what a start changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const char* f : ALL_FILES) out[f] = read(dir / f);
  return out;
}

int64_t meta_end(const fs::path& dir, const char* file) {
  auto text = read(dir / file);
  auto colon = text.find(':');
  return std::stoll(text.substr(colon + 1));
}

class LocalTlsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp.path() / "data" / "tls";
};

TEST_F(LocalTlsTest, FirstStartMakesSixFilesThatVerify) {
  int64_t before = now_unix();
  auto material = ensure_local_tls(dir);
  ASSERT_TRUE(material.ok()) << material.error().message();
  for (const char* f : ALL_FILES) EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_EQ(material->server_cert_pem, read(dir / "orvik-agent.pem"));
  EXPECT_EQ(material->server_key_pem, read(dir / "orvik-agent.key"));

  // PEM with CRLF on every line, the last included; PKCS #8 keys.
  for (const char* f : {"orvik-local-ca.pem", "orvik-local-ca.key", "orvik-agent.pem", "orvik-agent.key"}) {
    std::string text = read(dir / f);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << f;
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') {
        ++lf;
        if (i > 0 && text[i - 1] == '\r') ++crlf;
      }
    EXPECT_EQ(lf, crlf) << f;
  }
  EXPECT_THAT(read(dir / "orvik-agent.key"), HasSubstr("-----BEGIN PRIVATE KEY-----\r\n"));

  // Keys private, folder private.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "orvik-local-ca.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "orvik-agent.key"), 0600u);

  // Meta files: compact, the end of validity.
  std::string meta = read(dir / "orvik-local-ca.meta.json");
  EXPECT_EQ(meta, "{\"not_after_unix\":" + std::to_string(meta_end(dir, "orvik-local-ca.meta.json")) + "}");
  int64_t ca_end = meta_end(dir, "orvik-local-ca.meta.json");
  int64_t leaf_end = meta_end(dir, "orvik-agent.meta.json");
  EXPECT_GE(ca_end, before + CA_LIFETIME_SECS);
  EXPECT_LE(ca_end, now_unix() + CA_LIFETIME_SECS);
  EXPECT_GE(leaf_end, before + SERVER_LIFETIME_SECS);
  EXPECT_LE(leaf_end, now_unix() + SERVER_LIFETIME_SECS);

  auto verify = run_command("openssl verify -CAfile '" + (dir / "orvik-local-ca.pem").string() + "' '" +
                            (dir / "orvik-agent.pem").string() + "' 2>&1");
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr(": OK"));
}

TEST_F(LocalTlsTest, CertificatesCarryTheirConstraints) {
  ASSERT_TRUE(ensure_local_tls(dir).ok());
  auto ca = run_command("openssl x509 -noout -text -in '" + (dir / "orvik-local-ca.pem").string() + "'");
  ASSERT_EQ(ca.status, 0);
  EXPECT_THAT(ca.out, HasSubstr("Subject: CN = Halvesta Local CA, O = Halvesta"));
  EXPECT_THAT(ca.out, HasSubstr("Issuer: CN = Halvesta Local CA, O = Halvesta"));
  EXPECT_THAT(ca.out, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(ca.out, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(ca.out, HasSubstr("CA:TRUE, pathlen:0"));
  EXPECT_THAT(ca.out, HasSubstr("Digital Signature, Certificate Sign, CRL Sign"));
  EXPECT_THAT(ca.out, HasSubstr("Permitted:\n                  DNS:localhost\n                  IP:127.0.0.1/255.255.255.255\n"
                                "                  IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"));
  EXPECT_THAT(ca.out, Not(HasSubstr("Excluded")));
  EXPECT_THAT(ca.out, Not(HasSubstr("Subject Alternative Name")));
  EXPECT_THAT(ca.out, Not(HasSubstr("Extended Key Usage")));

  auto leaf = run_command("openssl x509 -noout -text -in '" + (dir / "orvik-agent.pem").string() + "'");
  ASSERT_EQ(leaf.status, 0);
  EXPECT_THAT(leaf.out, HasSubstr("Subject: CN = Halvesta Agent (127.0.0.1), O = Halvesta"));
  EXPECT_THAT(leaf.out, HasSubstr("Issuer: CN = Halvesta Local CA, O = Halvesta"));
  EXPECT_THAT(leaf.out, HasSubstr("IP Address:127.0.0.1, DNS:localhost\n"));
  EXPECT_THAT(leaf.out, HasSubstr("Digital Signature, Key Encipherment"));
  EXPECT_THAT(leaf.out, HasSubstr("TLS Web Server Authentication"));
  EXPECT_THAT(leaf.out, Not(HasSubstr("CA:TRUE")));
  EXPECT_THAT(leaf.out, HasSubstr("ASN1 OID: prime256v1"));

  // Valid from one day back: not valid at a time 23 hours later than that.
  for (const char* f : {"orvik-local-ca.pem", "orvik-agent.pem"}) {
    auto at = run_command("openssl verify -attime " + std::to_string(now_unix() - 23 * 3600) + " -CAfile '" +
                          (dir / "orvik-local-ca.pem").string() + "' '" + (dir / f).string() + "' 2>&1");
    EXPECT_EQ(at.status, 0) << f << at.out;
    auto before = run_command("openssl verify -attime " + std::to_string(now_unix() - 25 * 3600) + " -CAfile '" +
                              (dir / "orvik-local-ca.pem").string() + "' '" + (dir / f).string() + "' 2>&1");
    EXPECT_NE(before.status, 0) << f << before.out;
  }

  // The name constraints hold: the CA's key cannot vouch for another name.
  std::string ca_pem = dir / "orvik-local-ca.pem", ca_key = dir / "orvik-local-ca.key";
  std::string other = tmp.path() / "other";
  auto made = run_command("cd '" + tmp.path().string() +
                          "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=example.com "
                          "-keyout other.key -out other.csr 2>&1 && printf 'subjectAltName=DNS:example.com\\n' > ext && "
                          "openssl x509 -req -in other.csr -CA '" + ca_pem + "' -CAkey '" + ca_key +
                          "' -CAcreateserial -days 2 -extfile ext -out other.pem 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  auto refused = run_command("openssl verify -CAfile '" + ca_pem + "' '" + other + ".pem' 2>&1");
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("permitted subtree violation"));
}

TEST_F(LocalTlsTest, SecondStartWritesNothingAndServesTheSamePair) {
  auto first = ensure_local_tls(dir);
  ASSERT_TRUE(first.ok());
  auto files = snapshot(dir);
  std::map<std::string, fs::file_time_type> times;
  for (const char* f : ALL_FILES) times[f] = fs::last_write_time(dir / f);
  auto second = ensure_local_tls(dir);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->server_cert_pem, first->server_cert_pem);
  EXPECT_EQ(second->server_key_pem, first->server_key_pem);
  EXPECT_EQ(snapshot(dir), files);
  for (const char* f : ALL_FILES) EXPECT_EQ(fs::last_write_time(dir / f), times[f]) << f;
}

TEST_F(LocalTlsTest, RenewalTouchesOnlyWhatIsDue) {
  ASSERT_TRUE(ensure_local_tls(dir).ok());
  auto before = snapshot(dir);

  // Server certificate in its last 30 days: a new one from the same CA.
  ASSERT_TRUE(write_cert_meta(dir, SERVER_META_FILE, now_unix() + 29 * 86'400).ok());
  ASSERT_TRUE(ensure_local_tls(dir).ok());
  auto after = snapshot(dir);
  EXPECT_EQ(after["orvik-local-ca.pem"], before["orvik-local-ca.pem"]);
  EXPECT_EQ(after["orvik-local-ca.key"], before["orvik-local-ca.key"]);
  EXPECT_NE(after["orvik-agent.pem"], before["orvik-agent.pem"]);
  EXPECT_NE(after["orvik-agent.key"], before["orvik-agent.key"]);
  EXPECT_GT(meta_end(dir, "orvik-agent.meta.json"), now_unix() + 300 * 86'400);
  auto verify = run_command("openssl verify -CAfile '" + (dir / "orvik-local-ca.pem").string() + "' '" +
                            (dir / "orvik-agent.pem").string() + "' 2>&1");
  EXPECT_EQ(verify.status, 0) << verify.out;

  // A server key that is not a key: a new server pair.
  write(dir / "orvik-agent.key", "not a key\r\n");
  ASSERT_TRUE(ensure_local_tls(dir).ok());
  EXPECT_THAT(read(dir / "orvik-agent.key"), HasSubstr("BEGIN PRIVATE KEY"));
  EXPECT_EQ(read(dir / "orvik-local-ca.pem"), before["orvik-local-ca.pem"]);

  // The CA's meta gone: a new CA and with it a new server certificate.
  auto mid = snapshot(dir);
  fs::remove(dir / "orvik-local-ca.meta.json");
  ASSERT_TRUE(ensure_local_tls(dir).ok());
  auto last = snapshot(dir);
  EXPECT_NE(last["orvik-local-ca.pem"], mid["orvik-local-ca.pem"]);
  EXPECT_NE(last["orvik-agent.pem"], mid["orvik-agent.pem"]);
  auto verify_new = run_command("openssl verify -CAfile '" + (dir / "orvik-local-ca.pem").string() + "' '" +
                                (dir / "orvik-agent.pem").string() + "' 2>&1");
  EXPECT_EQ(verify_new.status, 0) << verify_new.out;
}

// A base64 character of a PEM text changed, at `pos` or the next one after it.
std::string flip_base64(std::string text, size_t pos) {
  while (pos < text.size() && !std::isalnum(static_cast<unsigned char>(text[pos]))) ++pos;
  text.at(pos) = text[pos] == 'A' ? 'B' : 'A';
  return text;
}

std::string cut_in_half(const std::string& text) { return text.substr(0, text.size() / 2); }

std::string public_key_of(const std::string& openssl_command, const fs::path& file) {
  auto r = run_command("openssl " + openssl_command + " -in '" + file.string() + "' 2>&1");
  return r.status == 0 ? r.out : "<" + file.string() + ": " + r.out + ">";
}

class DamagedTlsTest : public LocalTlsTest {
 protected:
  // From here on the lines logged are collected afresh.
  void capture_log() {
    spdlog::drop("api::tls");
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("api::tls", sink));
  }
  void TearDown() override { spdlog::drop("api::tls"); }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// Whatever single file is damaged, the start goes on with a CA and a server
// pair that work together; a certificate given up for damage is named in a
// warning, and a CA only when it had to be given up.
TEST_F(DamagedTlsTest, EachDamagedFileIsMadeAnewWithAWarning) {
  const std::string ca_cert = "orvik-local-ca.pem", ca_key = "orvik-local-ca.key", ca_meta = "orvik-local-ca.meta.json";
  const std::string cert = "orvik-agent.pem", key = "orvik-agent.key", meta = "orvik-agent.meta.json";
  const std::string new_ca = "a new CA, which clients must trust anew", new_server = "a new server certificate";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;
    bool ca_renewed, server_renewed;
    std::string warned_file, reason, made;  // no file: no warning
  };
  auto replace = [](std::string file, std::function<std::string(std::string)> change) {
    return [file, change](const fs::path& d) { write(d / file, change(read(d / file))); };
  };
  auto copy = [](std::string from, std::string to) {
    return [from, to](const fs::path& d) { write(d / to, read(d / from)); };
  };
  const std::vector<Case> cases = {
      {"nothing damaged", [](const fs::path&) {}, false, false, "", "", ""},
      {"CA certificate cut in half, server certificate due",
       [&](const fs::path& d) {
         replace(ca_cert, cut_in_half)(d);
         fs::remove(d / meta);
       },
       true, true, ca_cert, "not a PEM certificate", new_ca},
      {"CA certificate cut in half", replace(ca_cert, cut_in_half), true, true, ca_cert, "not a PEM certificate", new_ca},
      {"CA certificate with a changed signature byte",
       replace(ca_cert, [](std::string t) { return flip_base64(t, t.find("\r\n-----END") - 12); }), true, true, ca_cert,
       "its signature does not verify", new_ca},
      // Byte 45 of the key's DER, inside the private scalar; the public point
      // stored beside it stays intact.
      {"CA key with a changed private byte",
       replace(ca_key, [](std::string t) { return flip_base64(t, std::string("-----BEGIN PRIVATE KEY-----\r\n").size() + 60); }),
       true, true, ca_key, "not the key of orvik-local-ca.pem", new_ca},
      {"CA key cut in half", replace(ca_key, cut_in_half), true, true, ca_key, "not a PEM private key", new_ca},
      {"CA key replaced by the server key", copy(key, ca_key), true, true, ca_key, "not the key of orvik-local-ca.pem",
       new_ca},
      {"CA meta file cut short", replace(ca_meta, cut_in_half), true, true, ca_meta, "malformed", new_ca},
      {"CA in its last 30 days",
       [](const fs::path& d) { ASSERT_TRUE(write_cert_meta(d, CA_META_FILE, now_unix() + 29 * 86'400).ok()); }, true,
       true, "", "", ""},
      {"server certificate cut in half", replace(cert, cut_in_half), false, true, cert, "not a PEM certificate",
       new_server},
      {"server key replaced by the CA key", copy(ca_key, key), false, true, key, "not the key of orvik-agent.pem",
       new_server},
      {"server certificate of another CA",
       [&](const fs::path& d) {
         auto other = d.parent_path() / "other-tls";
         ASSERT_TRUE(ensure_local_tls(other).ok());
         for (const auto& f : {cert, key, meta}) write(d / f, read(other / f));
       },
       false, true, cert, "not signed by the local CA", new_server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.parent_path());
    ASSERT_TRUE(ensure_local_tls(dir).ok());
    c.damage(dir);
    auto before = snapshot(dir);
    capture_log();

    auto served = ensure_local_tls(dir);
    ASSERT_TRUE(served.ok()) << served.error().message();
    auto after = snapshot(dir);
    EXPECT_EQ(after[ca_cert] != before[ca_cert], c.ca_renewed);
    EXPECT_EQ(after[cert] != before[cert], c.server_renewed);
    EXPECT_EQ(served->server_cert_pem, after[cert]);
    EXPECT_EQ(served->server_key_pem, after[key]);
    auto verify = run_command("openssl verify -CAfile '" + (dir / ca_cert).string() + "' '" + (dir / cert).string() +
                              "' 2>&1");
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(public_key_of("x509 -noout -pubkey", dir / cert), public_key_of("pkey -pubout", dir / key));
    EXPECT_EQ(public_key_of("x509 -noout -pubkey", dir / ca_cert), public_key_of("pkey -pubout", dir / ca_key));

    std::vector<std::string> expected;
    if (!c.warned_file.empty())
      expected.push_back("warning local CA: could not use " + (dir / c.warned_file).string() + " (" + c.reason +
                         "); made " + c.made + "\n");
    EXPECT_EQ(sink->last_formatted(), expected);
  }
}

TEST_F(LocalTlsTest, UnwritableFolderNamesTheStep) {
  fs::create_directories(tmp.path() / "data");
  write(tmp.path() / "data" / "tls", "a file where the folder should be");
  auto r = ensure_local_tls(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("create " + dir.string() + ": "));
}

TEST(CertMeta, RenewalRule) {
  TempDir tmp;
  int64_t now = now_unix();
  struct Case {
    std::string text;  // empty: no file
    bool due;
  };
  const Case cases[] = {
      {"", true},
      {"{\"not_after_unix\":" + std::to_string(now + 86'400 * 365) + "}", false},
      {" \n{\"not_after_unix\":" + std::to_string(now + 86'400 * 365) + "}\r\n", false},
      {"{\"not_after_unix\":" + std::to_string(now + RENEWAL_MARGIN_SECS + 120) + "}", false},
      {"{\"not_after_unix\":" + std::to_string(now + RENEWAL_MARGIN_SECS) + "}", true},
      {"{\"not_after_unix\":" + std::to_string(now + 29 * 86'400) + "}", true},
      {"{\"not_after_unix\":1,\"other\":true}", true},
      {"{\"other\":1,\"not_after_unix\":" + std::to_string(now + 86'400 * 365) + "}", false},
      {"{\"not_after_unix\":\"99999999999\"}", true},
      {"{\"not_after_unix\":99999999999.0}", true},
      {"{\"not_after_unix\":99999999999} x", true},
      {"[99999999999]", true},
      {"{\"not_after_unix\":9223372036854775807}", false},
      {"{\"not_after_unix\":9223372036854775808}", true},
      {"{\"not_after_unix\":-9223372036854775808}", true},
      {"not json", true},
      {"{\"not_after_unix\":99999999999", true},
      {std::string("{\"not_after_unix\":99999999999}\xff"), true},
  };
  for (const auto& c : cases) {
    fs::remove(tmp.path() / "m.json");
    if (!c.text.empty()) write(tmp.path() / "m.json", c.text);
    EXPECT_EQ(cert_needs_renewal(tmp.path(), "m.json"), c.due) << c.text;
  }
}

TEST(CertMeta, WrittenCompactlyInPlace) {
  TempDir tmp;
  write(tmp.path() / "m.json", "a much longer earlier content that must not survive");
  ASSERT_TRUE(write_cert_meta(tmp.path(), "m.json", 1'234'567'890).ok());
  EXPECT_EQ(read(tmp.path() / "m.json"), "{\"not_after_unix\":1234567890}");
  ASSERT_TRUE(write_cert_meta(tmp.path(), "m.json", -5).ok());
  EXPECT_EQ(read(tmp.path() / "m.json"), "{\"not_after_unix\":-5}");
  auto failed = write_cert_meta(tmp.path() / "missing", "m.json", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("write m.json: "));
}

TEST(KeyFile, ExistingWideFileBecomesPrivate) {
  TempDir tmp;
  auto path = tmp.path() / "k.key";
  write(path, "old secret, longer than the new one");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_key_file(path, "new").ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read(path), "new");
  auto failed = write_key_file(tmp.path() / "no" / "k.key", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("write " + (tmp.path() / "no" / "k.key").string()));
}

TEST(PemPair, LoadRules) {
  TempDir tmp;
  auto dir = tmp.path() / "tls";
  ASSERT_TRUE(ensure_local_tls(dir).ok());
  std::string key = read(dir / "orvik-agent.key");
  auto pair = load_pem_pair(dir, SERVER_CERT_FILE, SERVER_KEY_FILE);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->second, key);

  struct Case {
    std::string cert, key;
    bool loads;
  };
  const Case cases[] = {
      {"anything, not parsed\r\n", key, true},
      {" \r\n\t", key, false},
      {"cert", "  ", false},
      {"cert", "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n", false},
      {std::string("cert\xc3"), key, false},
  };
  for (const auto& c : cases) {
    write(tmp.path() / "c.pem", c.cert);
    write(tmp.path() / "c.key", c.key);
    EXPECT_EQ(load_pem_pair(tmp.path(), "c.pem", "c.key").has_value(), c.loads) << c.cert << "|" << c.key;
  }
  EXPECT_FALSE(load_pem_pair(tmp.path(), "c.pem", "absent.key").has_value());
  // A FIFO or a link to a device in a file's place is not read (nor waited on).
  write(tmp.path() / "c.key", key);
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.pem").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp.path() / "zero.key");
  EXPECT_FALSE(load_pem_pair(tmp.path(), "fifo.pem", "c.key").has_value());
  EXPECT_FALSE(load_pem_pair(tmp.path(), "c.pem", "zero.key").has_value());
}

}  // namespace
}  // namespace api::tls
