/*
 * Implements the request helpers and the responder's single-send slot: every copy of a Responder
 * shares one Slot, whose atomic flag lets only the first send reach the sink, and whose destructor
 * delivers 500 when no copy sent.
 */
#include "api/transport/http_message.h"

#include <atomic>

namespace api::http {

const std::string* Request::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return &h.value;
  return nullptr;
}

std::string_view Request::path() const {
  std::string_view t = target;
  if (!t.empty() && t.front() != '/') {
    // Absolute form: skip "scheme://authority".
    auto scheme_end = t.find("://");
    // A target with neither a leading slash nor "://" is kept only when it is "*"; anything else
    // reads as "/".
    if (scheme_end == std::string_view::npos) return t == "*" ? t : std::string_view("/");
    t.remove_prefix(scheme_end + 3);
    auto slash = t.find_first_of("/?#");
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    if (t.empty() || t.front() != '/') return "/";
  }
  return t.substr(0, t.find_first_of("?#"));
}

void Request::read_body(BodyCallback done) const {
  if (body) {
    body->read(std::move(done));
  } else {
    done(BodyResult{});
  }
}

struct Responder::Slot {
  explicit Slot(std::shared_ptr<Sink> s) : sink(std::move(s)) {}
  ~Slot() {
    if (!sent.exchange(true) && sink) sink->deliver(Response{500, {}, {}});
  }
  std::shared_ptr<Sink> sink;
  std::atomic<bool> sent{false};
};

Responder::Responder(std::shared_ptr<Sink> sink) : slot_(std::make_shared<Slot>(std::move(sink))) {}

bool Responder::send(Response response) const {
  // The exchange claims the slot before delivering, so of racing sends exactly one delivers.
  if (slot_->sent.exchange(true)) return false;
  if (slot_->sink) slot_->sink->deliver(std::move(response));
  return true;
}

bool Responder::sent() const { return slot_->sent.load(); }

}  // namespace api::http
