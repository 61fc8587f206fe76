#pragma once
// Request-body bytes that the server holds at once, shared by all connections.
//
// HTTP/2 lets one connection carry many bodies side by side, and a client needs
// no token to send them: an HTTP/2 stream gets flow-control window for its body
// only once the budget has room for the whole body, so the bytes held across all
// connections stay within the budget plus one initial window per connection. An
// HTTP/1.1 request reads its body only once it has its share, so the bodies of
// many connections wait in the clients' socket buffers, not in the server.
//
// A share goes back once its bytes are dropped or its request has ended, however
// it ends (answered, reset, connection closed).
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace api::transport::detail {

class BodyBudget {
 public:
  explicit BodyBudget(size_t total) : available_(total) {}

  // All of `bytes` or nothing, so that no two bodies each hold part of what the
  // other needs to finish. When it gives nothing, `wake` runs once, on the thread
  // of the next give(), unless `wake` is empty.
  bool take_or_wait(size_t bytes, std::function<void()> wake);
  void give(size_t bytes);
  size_t available() const;

 private:
  mutable std::mutex mu_;
  size_t available_;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace api::transport::detail
