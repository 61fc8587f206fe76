#pragma once
// TLS over a connection's stream, with OpenSSL fed through memory buffers.
//
// Against Asio's SSL stream this gives two things. A session can encrypt and
// write an answer at once from its own handler (write_now), which spares the
// asynchronous write's round through the loop; whatever the socket does not
// take goes on in the background, and every later write waits for it. And the
// reads and writes below go through the connection's own stream, so its
// time-outs hold for TLS as they do for plain connections.
//
// One read and one write may be in progress at a time, as for any Asio stream.
// Ciphertext that a read makes (alerts, key updates) is queued and sent in the
// background. Client-initiated renegotiation is refused, so a write never has
// to wait for a read. A read may wait for a write, though: a client that asks
// for such records and does not take them is not read until it does, so what a
// connection holds unsent stays bounded and its flood costs no thread.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>

namespace api::transport::detail {

class TlsStream {
  struct Impl;

 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  TlsStream(next_layer_type stream, boost::asio::ssl::context& ctx);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream() = default;

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;
  SSL* native_handle() noexcept;

  // The most ciphertext one connection of this process has held unsent at once.
  static size_t peak_held_output() noexcept;

  // Encrypts `data` and writes what the socket takes at once, the rest in the
  // background. Gives the plaintext bytes taken: all of them, or none when a
  // write is still going on (or has failed), which leaves them to an
  // asynchronous write.
  size_t write_now(boost::asio::const_buffer data);

  // The server's side of the handshake.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    HandshakeOp<std::decay_t<Handler>>(std::forward<Handler>(handler), impl_);
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    ReadOp<std::decay_t<Handler>>(std::forward<Handler>(handler), impl_, first_buffer(buffers));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    WriteOp<std::decay_t<Handler>>(std::forward<Handler>(handler), impl_, buffers);
  }

  // Ciphertext a connection holds unsent stays under this, two writes' share:
  // one write's records, and what reads made while they were sent.
  static constexpr size_t MAX_HELD_OUTPUT = 128 * 1024;

 private:
  using error_code = boost::system::error_code;

  enum class Step { Done, NeedInput };
  struct Outcome {
    Step step = Step::Done;
    size_t bytes = 0;
    error_code ec;
  };

  struct Impl : std::enable_shared_from_this<Impl> {
    // Plaintext taken by one write: several records, so that a large answer
    // needs few write rounds, and little enough ciphertext held per connection.
    static constexpr size_t MAX_WRITE = 64 * 1024;
    static constexpr size_t KEPT_GATHER_CAPACITY = 16 * 1024;
    // Ciphertext that reads made and that waits behind a background write: at
    // this much, a read takes no more input until the write ends. One read
    // adds at most about what its input holds (two records), so with the write's
    // own share everything held stays under MAX_HELD_OUTPUT.
    static constexpr size_t MAX_QUEUED_BY_READS = 16 * 1024;

    Impl(next_layer_type stream, boost::asio::ssl::context& ctx);
    ~Impl();

    Outcome handshake();
    Outcome read(boost::asio::mutable_buffer into);
    // Plaintext bytes taken, or the failure.
    Outcome encrypt(boost::asio::const_buffer data);
    // Hands what a socket read brought to OpenSSL.
    void take_input(size_t n);
    // Starts sending queued ciphertext; `wake` is cancelled once all is sent,
    // `drained` whenever a background write ends.
    void flush();
    bool output_backed_up() const { return queued.size() >= MAX_QUEUED_BY_READS; }
    error_code ssl_failure();

    next_layer_type lower;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // owned by ssl
    BIO* out = nullptr;  // owned by ssl
    std::array<char, 17 * 1024> in_buf{};
    std::string queued;   // ciphertext to send
    std::string sending;  // ciphertext the background write holds
    std::string gather;   // a write's small buffers, joined into one
    bool writing = false;
    error_code write_error;
    boost::asio::steady_timer wake;
    // Apart from `wake`: a read and a write may wait at the same time, and
    // setting a timer's expiry cancels whoever waits on it.
    boost::asio::steady_timer drained;
    bool read_waits = false;
  };

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (boost::asio::mutable_buffer b : boost::beast::buffers_range_ref(buffers))
      if (b.size() > 0) return b;
    return {};
  }

  // Waits for the background write to end, then calls `op` back.
  template <class Op>
  static void after_background_write(Impl& impl, Op&& op) {
    impl.wake.expires_at(boost::asio::steady_timer::time_point::max());
    impl.wake.async_wait(std::forward<Op>(op));
  }

  // Waits for the current background write to end, then calls the read `op` back.
  template <class Op>
  static void after_output_drains(Impl& impl, Op&& op) {
    impl.read_waits = true;
    impl.drained.expires_at(boost::asio::steady_timer::time_point::max());
    impl.drained.async_wait(std::forward<Op>(op));
  }

  template <class Handler>
  class HandshakeOp : public boost::beast::async_base<Handler, executor_type> {
   public:
    HandshakeOp(Handler&& h, std::shared_ptr<Impl> impl)
        : boost::beast::async_base<Handler, executor_type>(std::move(h), impl->lower.get_executor()),
          impl_(std::move(impl)) {
      step(false);
    }
    void operator()(error_code ec, size_t n) {
      if (ec) return this->complete(true, ec);
      impl_->take_input(n);
      step(true);
    }

   private:
    void step(bool cont) {
      Outcome r = impl_->handshake();
      impl_->flush();
      if (r.step == Step::Done) return this->complete(cont, r.ec);
      impl_->lower.async_read_some(boost::asio::buffer(impl_->in_buf), std::move(*this));
    }
    std::shared_ptr<Impl> impl_;
  };

  template <class Handler>
  class ReadOp : public boost::beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler&& h, std::shared_ptr<Impl> impl, boost::asio::mutable_buffer into)
        : boost::beast::async_base<Handler, executor_type>(std::move(h), impl->lower.get_executor()),
          impl_(std::move(impl)), into_(into) {
      step(false);
    }
    void operator()(error_code ec, size_t n) {
      if (ec) return this->complete(true, ec, size_t{0});
      impl_->take_input(n);
      step(true);
    }
    // A background write ended (the timer was cancelled).
    void operator()(error_code) {
      impl_->read_waits = false;
      read_input();
    }

   private:
    void step(bool cont) {
      if (into_.size() == 0) return this->complete(cont, error_code{}, size_t{0});
      Outcome r = impl_->read(into_);
      impl_->flush();
      if (r.step == Step::Done) return this->complete(cont, r.ec, r.bytes);
      read_input();
    }
    void read_input() {
      if (impl_->output_backed_up()) return after_output_drains(*impl_, std::move(*this));
      impl_->lower.async_read_some(boost::asio::buffer(impl_->in_buf), std::move(*this));
    }
    std::shared_ptr<Impl> impl_;
    boost::asio::mutable_buffer into_;
  };

  template <class Handler>
  class WriteOp : public boost::beast::async_base<Handler, executor_type> {
   public:
    template <class ConstBuffers>
    WriteOp(Handler&& h, std::shared_ptr<Impl> impl, const ConstBuffers& buffers)
        : boost::beast::async_base<Handler, executor_type>(std::move(h), impl->lower.get_executor()),
          impl_(std::move(impl)) {
      // One buffer is encrypted in place (at most MAX_WRITE of it); several
      // are joined first, so that small pieces make one record.
      auto first = boost::asio::buffer_sequence_begin(buffers), last = boost::asio::buffer_sequence_end(buffers);
      if (first != last && std::next(first) == last) {
        data_ = *first;
      } else {
        Impl& s = *impl_;
        s.gather.clear();
        for (boost::asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
          s.gather.append(static_cast<const char*>(b.data()), std::min(b.size(), Impl::MAX_WRITE - s.gather.size()));
          if (s.gather.size() == Impl::MAX_WRITE) break;
        }
        data_ = boost::asio::buffer(s.gather);
      }
      step(false);
    }
    // The background write ended (the timer was cancelled).
    void operator()(error_code) { step(true); }

   private:
    void step(bool cont) {
      Impl& s = *impl_;
      if (s.writing) return after_background_write(s, std::move(*this));
      if (s.write_error) return this->complete(cont, s.write_error, size_t{0});
      if (!encrypted_) {
        encrypted_ = true;
        if (data_.size() == 0) return this->complete(cont, error_code{}, size_t{0});
        Outcome r = s.encrypt(data_);
        if (r.ec) return this->complete(cont, r.ec, size_t{0});
        taken_ = r.bytes;
        // Joined buffers of a large answer are not kept while the connection idles.
        if (s.gather.capacity() > Impl::KEPT_GATHER_CAPACITY) std::string().swap(s.gather);
        s.flush();
        // Done when the socket took it all; else once the background write ends.
        return step(cont);
      }
      this->complete(cont, error_code{}, taken_);
    }

    std::shared_ptr<Impl> impl_;
    boost::asio::const_buffer data_;
    size_t taken_ = 0;
    bool encrypted_ = false;
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace api::transport::detail
