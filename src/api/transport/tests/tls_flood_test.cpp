// A TLS client that sends records the server must answer at the TLS level (key
// updates that ask for the server's, renegotiation attempts that are refused with
// an alert) and never reads: the server's unsent ciphertext stays bounded, and it
// stops reading that client instead of queueing more.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "api/transport/tests/wire_fixture.h"
#include "api/transport/tls_stream.h"

namespace api::testing {
namespace {

using transport::detail::TlsStream;

// Seals TLS 1.2 records under the client's AES-128-GCM write key, which OpenSSL
// gives no way to do for a handshake message after the handshake.
class Tls12Sealer {
 public:
  explicit Tls12Sealer(SSL* ssl) {
    std::array<unsigned char, 48> master{};
    size_t master_len = SSL_SESSION_get_master_key(SSL_get_session(ssl), master.data(), master.size());
    std::string seed = "key expansion";
    std::array<unsigned char, 32> random{};
    SSL_get_server_random(ssl, random.data(), random.size());
    seed.append(reinterpret_cast<const char*>(random.data()), random.size());
    SSL_get_client_random(ssl, random.data(), random.size());
    seed.append(reinterpret_cast<const char*>(random.data()), random.size());
    // client key, server key, client salt, server salt
    std::array<unsigned char, 40> block{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master.data(), master_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()), OSSL_PARAM_construct_end()};
    ok_ = EVP_KDF_derive(kctx, block.data(), block.size(), params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    std::memcpy(key_.data(), block.data(), key_.size());
    std::memcpy(salt_.data(), block.data() + 32, salt_.size());
  }
  ~Tls12Sealer() { EVP_CIPHER_CTX_free(ctx_); }
  bool ok() const { return ok_; }

  std::string seal(uint8_t type, std::string_view plain) {
    std::array<unsigned char, 8> seq{};
    for (int i = 0; i < 8; ++i) seq[7 - i] = static_cast<unsigned char>(seq_ >> (8 * i));
    ++seq_;
    std::array<unsigned char, 12> nonce{};
    std::memcpy(nonce.data(), salt_.data(), 4);
    std::memcpy(nonce.data() + 4, seq.data(), 8);
    std::array<unsigned char, 13> aad{};
    std::memcpy(aad.data(), seq.data(), 8);
    aad[8] = type, aad[9] = 3, aad[10] = 3;
    aad[11] = static_cast<unsigned char>(plain.size() >> 8), aad[12] = static_cast<unsigned char>(plain.size());
    const size_t body = 8 + plain.size() + 16;
    std::string record = {static_cast<char>(type), 3, 3, static_cast<char>(body >> 8), static_cast<char>(body)};
    record.append(reinterpret_cast<const char*>(seq.data()), 8);
    record.resize(record.size() + plain.size() + 16);
    auto* out = reinterpret_cast<unsigned char*>(record.data()) + 13;
    int n = 0;
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data());
    EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx_, out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx_, out + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size());
    return record;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
  std::array<unsigned char, 16> key_{};
  std::array<unsigned char, 4> salt_{};
  uint64_t seq_ = 1;  // the client's Finished took 0
  bool ok_ = false;
};

enum class Flood { KeyUpdates, Renegotiation };

// A client on a socket with a small receive buffer that completes a real
// handshake, starts a request and then only sends records that make the server
// write.
class FloodClient {
 public:
  FloodClient(uint16_t port, Flood flood, bool h2) : flood_(flood) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Small segments keep the server's send buffer small, so that its output
    // backs up soon.
    int mss = 1024;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (flood == Flood::Renegotiation) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256");
    } else {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    }
    static const unsigned char h2_alpn[] = "\x02h2", h1_alpn[] = "\x08http/1.1";
    if (h2)
      SSL_CTX_set_alpn_protos(ctx_, h2_alpn, sizeof h2_alpn - 1);
    else
      SSL_CTX_set_alpn_protos(ctx_, h1_alpn, sizeof h1_alpn - 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    // From here on records are made in memory and sent by hand, without ever reading.
    SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
    if (flood == Flood::Renegotiation) {
      sealer_.emplace(ssl_);
      if (!sealer_->ok()) return;
    }
    ok_ = true;
    app_data(h2 ? std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)
                : std::string("GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
  }
  ~FloodClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Sends up to `records` of the flood, or fewer once the server has stopped
  // taking them (the socket stays full a while) or the connection failed.
  void flood(size_t records) {
    for (size_t i = 0; i < records && ok_; ++i) {
      if (flood_ == Flood::KeyUpdates) {
        if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) return;
        send_made();
      } else {
        // A ClientHello: the server refuses it with a warning alert and goes on.
        static const std::string hello = std::string("\1\0\0\51\3\3", 6) + std::string(32, 'r') +
                                         std::string("\0\0\2\xc0\x2b\1\0", 7);
        push(sealer_->seal(22, hello));
      }
    }
  }

 private:
  void app_data(const std::string& data) {
    if (sealer_) return push(sealer_->seal(23, data));
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) send_made();
  }

  void send_made() {
    BIO* out = SSL_get_wbio(ssl_);
    std::string bytes(static_cast<size_t>(BIO_ctrl_pending(out)), '\0');
    BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    push(bytes);
  }

  // Writes it all, waiting up to half a second each time the socket is full.
  void push(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      ok_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&pfd, 1, 500) > 0;
    }
  }

  Flood flood_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::optional<Tls12Sealer> sealer_;
  bool ok_ = false;
};

TEST(TlsFlood, OutputThatReadsMakeStaysBoundedWhenTheClientDoesNotRead) {
  Runtime runtime{2, 2};
  TempDir dir;
  WireServer server(runtime, dir.path() / "tls");
  const struct {
    const char* name;
    Flood flood;
    bool h2;
  } cases[] = {
      {"key updates over h2", Flood::KeyUpdates, true},
      {"key updates over http/1.1", Flood::KeyUpdates, false},
      {"renegotiation over h2", Flood::Renegotiation, true},
      {"renegotiation over http/1.1", Flood::Renegotiation, false},
  };
  for (const auto& c : cases) {
    FloodClient client(server.port, c.flood, c.h2);
    ASSERT_TRUE(client.ok()) << c.name;
    client.flood(40'000);
    EXPECT_LE(TlsStream::peak_held_output(), TlsStream::MAX_HELD_OUTPUT) << c.name;
    // The server still answers others.
    Wire other(server.port, true);
    other.send("GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(other.read_all().find("counted"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace api::testing
