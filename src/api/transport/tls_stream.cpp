#include "api/transport/tls_stream.h"

#include <openssl/err.h>

#include <atomic>
#include <utility>

namespace api::transport::detail {

namespace asio = boost::asio;

namespace {

// Keeps a finished background write's buffer from holding a large answer's
// memory while the connection idles.
constexpr size_t KEPT_SEND_CAPACITY = 128 * 1024;

std::atomic<size_t> held_output_peak{0};

void note_held_output(size_t held) {
  size_t peak = held_output_peak.load(std::memory_order_relaxed);
  while (held > peak && !held_output_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

}  // namespace

TlsStream::TlsStream(next_layer_type stream, asio::ssl::context& ctx)
    : impl_(std::make_shared<Impl>(std::move(stream), ctx)) {}

TlsStream::executor_type TlsStream::get_executor() noexcept { return impl_->lower.get_executor(); }
TlsStream::next_layer_type& TlsStream::next_layer() noexcept { return impl_->lower; }
SSL* TlsStream::native_handle() noexcept { return impl_->ssl; }
size_t TlsStream::peak_held_output() noexcept { return held_output_peak.load(std::memory_order_relaxed); }

size_t TlsStream::write_now(asio::const_buffer data) {
  Impl& s = *impl_;
  if (s.writing || s.write_error || data.size() == 0) return 0;
  Outcome r = s.encrypt(data);
  if (r.ec) return 0;  // the asynchronous write meets the same failure and reports it
  s.flush();
  return r.bytes;
}

TlsStream::Impl::Impl(next_layer_type stream, asio::ssl::context& ctx)
    : lower(std::move(stream)), wake(lower.get_executor()), drained(lower.get_executor()) {
  ssl = SSL_new(ctx.native_handle());
  in = BIO_new(BIO_s_mem());
  out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    // Every handshake then fails, and the connection closes.
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    in = out = nullptr;
    return;
  }
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  // Idle connections keep no record buffers.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::Impl::~Impl() {
  if (ssl) SSL_free(ssl);
}

TlsStream::error_code TlsStream::Impl::ssl_failure() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return asio::ssl::error::stream_truncated;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

TlsStream::Outcome TlsStream::Impl::handshake() {
  if (!in) return {Step::Done, 0, asio::error::no_memory};
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl);
  if (ret == 1) return {};
  int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ) return {Step::NeedInput, 0, {}};
  return {Step::Done, 0, ssl_failure()};
}

TlsStream::Outcome TlsStream::Impl::read(asio::mutable_buffer into) {
  if (!in) return {Step::Done, 0, asio::error::no_memory};
  ERR_clear_error();
  size_t got = 0;
  int ret = SSL_read_ex(ssl, into.data(), into.size(), &got);
  if (ret == 1) return {Step::Done, got, {}};
  int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ) return {Step::NeedInput, 0, {}};
  if (err == SSL_ERROR_ZERO_RETURN) return {Step::Done, 0, asio::error::eof};
  return {Step::Done, 0, ssl_failure()};
}

TlsStream::Outcome TlsStream::Impl::encrypt(asio::const_buffer data) {
  if (!in) return {Step::Done, 0, asio::error::no_memory};
  ERR_clear_error();
  size_t taken = 0;
  int ret = SSL_write_ex(ssl, data.data(), std::min(data.size(), MAX_WRITE), &taken);
  // Into a memory buffer a write is whole or fails.
  if (ret != 1) return {Step::Done, 0, ssl_failure()};
  return {Step::Done, taken, {}};
}

void TlsStream::Impl::take_input(size_t n) {
  if (n > 0 && in) BIO_write(in, in_buf.data(), static_cast<int>(n));
}

void TlsStream::Impl::flush() {
  if (!out) return;
  if (size_t pending = BIO_ctrl_pending(out); pending > 0) {
    size_t at = queued.size();
    queued.resize(at + pending);
    BIO_read(out, queued.data() + at, static_cast<int>(pending));
    note_held_output(queued.size() + sending.size());
  }
  if (writing || queued.empty()) return;
  if (write_error) {
    queued.clear();
    return;
  }
  sending.swap(queued);
  queued.clear();
  // What the socket takes now; it nearly always takes an answer whole.
  auto& socket = lower.socket();
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  size_t n = ec ? 0 : socket.write_some(asio::buffer(sending), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    write_error = ec;
    sending.clear();
    // The reader learns of it too.
    socket.shutdown(asio::socket_base::shutdown_both, ec);
    return;
  }
  if (n == sending.size()) {
    sending.clear();
    return;
  }
  sending.erase(0, n);
  writing = true;
  asio::async_write(lower, asio::buffer(sending), [self = shared_from_this()](error_code ec, size_t) {
    self->writing = false;
    if (self->sending.capacity() > KEPT_SEND_CAPACITY) std::string().swap(self->sending);
    self->sending.clear();
    if (ec) {
      self->write_error = ec;
      self->queued.clear();
      error_code ignored;
      self->lower.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    }
    self->flush();
    // A write waiting for this one goes on; a read goes on as soon as what reads
    // made has left for the socket.
    if (!self->writing) self->wake.cancel();
    if (self->read_waits) self->drained.cancel();
  });
}

}  // namespace api::transport::detail
