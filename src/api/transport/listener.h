#pragma once
// The API's listener on 127.0.0.1: HTTP/1.1 and HTTP/2 over plain TCP or TLS.
//
// Plain TCP: HTTP/2 when a connection opens with the HTTP/2 preface (prior
// knowledge), HTTP/1.1 otherwise. TLS: ALPN offers "h2", then "http/1.1"; a client
// that names neither speaks HTTP/1.1. Every request goes to one Handler (the
// router), which sees requests and answers only (api/http_message.h).
//
// A local process must not be able to hold the API with slow, idle or half-open
// connections, so the server sets the caps of ServerLimits. At the connection cap
// a new connection closes the connection that has waited longest on its client
// (for a request, a body, or to take its answers: an idle, slow or stuck client),
// whatever its protocol state; only connections whose handlers work keep their
// place, and when all of them do, the new one is closed at once. When the
// process runs out of descriptors, accepting makes room the same way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "api/transport/http_message.h"
#include "api/transport/runtime.h"
#include "api/transport/server_handle.h"
#include "core/error.h"

namespace api::transport {

struct ServerLimits {
  // Longest request body read; longer ones read as TooLarge (5 MiB).
  size_t max_body_bytes = 5'242'880;
  // Request bodies held at once by the whole server, over every connection and
  // protocol; a body waits until it has room. At least max_body_bytes, or a body
  // of unknown length never gets its share.
  size_t body_budget_bytes = 64 * 1024 * 1024;
  // Request line and header fields (HTTP/1.1), or the header list (HTTP/2).
  size_t max_header_bytes = 16 * 1024;
  size_t max_header_count = 100;
  // Requests of one HTTP/2 connection open at once; the handlers of streams that
  // the client reset count until they answer, so resets cannot pile up work.
  uint32_t max_streams_per_connection = 32;
  size_t max_open_connections = 512;
  // TLS handshake from accept.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Waiting for a request: a new connection's first request, the next one on a
  // kept-alive connection, or the first stream on an idle HTTP/2 connection. The
  // whole request head must arrive within it.
  std::chrono::milliseconds idle_timeout{30'000};
  // A request in progress that makes no progress (its body does not arrive, its
  // answer is not taken) for this long ends the connection; over HTTP/2 a body
  // not whole this long after its handler asked ends its stream. Longer than
  // the router's longest time-out, whose 408 answer comes first.
  std::chrono::milliseconds stall_timeout{75'000};
};

// The most connections a process that may open `open_file_limit` descriptors
// serves at once: the normal cap of ServerLimits, less what would leave too few
// descriptors for the program's own files (store, logs, model, the runtime).
size_t connection_cap_for(uint64_t open_file_limit);

struct ApiListener {
  LocalEndpoint addr;  // 127.0.0.1 and the bound port
  std::string_view scheme;              // "http" or "https"
  std::shared_ptr<ServerHandle> handle;
};

using Router = std::shared_ptr<const http::Handler>;

// Starts the server on 127.0.0.1:port (0: any free port) and waits until it
// listens. With a tls folder it serves HTTPS with the local CA's server
// certificate (made or renewed first; failures read "local CA: ..."). Fails with
// "server stopped before listening on 127.0.0.1:<port>" when the port cannot be
// bound. Call it from outside the runtime's I/O threads.
core::Result<ApiListener> start_listener(Runtime& runtime, const std::optional<std::filesystem::path>& tls_dir,
                                         uint16_t port, Router router, const ServerLimits& limits = {});

}  // namespace api::transport
