/*
 * Turns one JSON request from the browser extension into one JSON reply. handle_message parses the
 * request under a depth cap, removes "op" and looks it up in OPERATIONS. "open-app" signals the
 * agent's show event; any other operation goes to forward. forward reads the agent's endpoint and
 * token from data_dir, checks that the port answers and belongs to the user, and pins the local CA
 * for https. It then sends one curl request, and the callbacks in Answer cap the size of the
 * reply. Each failure path returns an error_reply object.
 */
#include "nmhost/handle.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "core/text.h"
#include "nmhost/port_owner.h"
#include "paths/discovery.h"
#include "paths/show_event.h"

namespace nmhost {
namespace {

using Json = core::json::Value;

// method and path select the agent endpoint; body says whether the request's remaining fields are
// sent as the JSON body.
struct Operation {
  std::string_view op;
  std::string_view method;  // empty: the show-window signal
  std::string_view path;
  bool body;
};

// "pause" and "resume" are POSTs sent with an empty body.
constexpr std::array<Operation, 9> OPERATIONS = {{
    {"open-app", "", "", false},
    {"scan", "POST", "/v1/scan", true},
    {"feedback", "POST", "/v1/feedback", true},
    {"sites", "POST", "/v1/sites", true},
    {"pause", "POST", "/v1/pause", false},
    {"resume", "POST", "/v1/resume", false},
    {"policy", "GET", "/v1/policy", false},
    {"health", "GET", "/v1/health", false},
    {"status", "GET", "/v1/status", false},
}};

// The same depth cap applies to incoming requests and to the agent's answer bodies.
std::optional<core::json::Value> parse_request(std::string_view text) {
  auto v = core::json::parse(text, core::json::ReadOptions{MAX_REQUEST_DEPTH});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Connects to 127.0.0.1:port and closes at once; true when the connection was accepted in time.
bool probe(uint16_t port) {
  // Non-blocking, so connect returns EINPROGRESS and the wait is bounded by PROBE_TIMEOUT rather
  // than the system connect timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int ms = static_cast<int>(std::chrono::milliseconds(PROBE_TIMEOUT).count());
    int rc;
    do rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // poll returning 1 means only that the socket is writable; SO_ERROR tells whether the
    // connection was accepted or refused. rc 0 is a timeout and gives false.
    ok = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

// Checks only that the first PEM certificate in the text parses; the parsed certificate is freed
// at once.
bool readable_pem_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

// handle must be set before the transfer so that declares_too_much can query the response.
// headers_seen lets forward tell a silent agent from a read that failed partway.
struct Answer {
  std::string body;
  bool headers_seen = false;
  bool too_large = false;
  CURL* handle = nullptr;

  // An answer that declares too long a body is refused at the end of its head,
  // also when no byte of the body follows.
  bool declares_too_much() const {
    // Stays -1 when no length is declared, so answers of unknown length pass here and are capped
    // in on_data.
    curl_off_t declared = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    return declared > static_cast<curl_off_t>(MAX_ANSWER_BYTES);
  }
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Answer*>(user);
    a->headers_seen = true;
    const std::string_view line(data, size * count);
    // The blank line ends the header block. Returning a count other than the one curl passed
    // aborts the transfer.
    if ((line == "\r\n" || line == "\n") && a->declares_too_much()) {
      a->too_large = true;
      return 0;
    }
    return size * count;
  }
  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Answer*>(user);
    const size_t n = size * count;
    // Subtracting avoids overflow in body.size() + n, and body never grows past MAX_ANSWER_BYTES,
    // so the subtraction cannot wrap. Example: with 1,048,000 bytes held, a 1,000-byte chunk
    // exceeds the remaining 576 and is refused.
    if (n > MAX_ANSWER_BYTES - a->body.size()) {
      a->too_large = true;
      return 0;
    }
    a->body.append(data, n);
    return n;
  }
};

Json forward(const Operation& op, const Json& request, const std::filesystem::path& data_dir, const Limits& limits) {
  std::optional<std::string> body;
  if (op.body) body = core::json::write(request);

  const auto endpoint = paths::read_agent_json(data_dir);
  if (!endpoint) return error_reply(HostError::AgentNotRunning);
  // A missing endpoint file, a port that does not answer and a port owned by someone else all
  // report AgentNotRunning; the token is read only after these checks.
  if (!probe(endpoint->port) || !port_owned_by_user(endpoint->port)) return error_reply(HostError::AgentNotRunning);
  const auto token = read_token(data_dir);
  if (!token) return error_reply(HostError::TokenMissing);

  std::optional<std::string> ca;
  if (endpoint->scheme == "https") {
    ca = paths::read_small_file(paths::local_ca_path(data_dir));
    if (!ca || !readable_pem_certificate(*ca)) return error_reply(HostError::CaUnreadable);
  }

  // Runs once per process. If it fails, it is never retried, and every later request gets
  // RequestFailed.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(init == CURLE_OK ? curl_easy_init() : nullptr,
                                                        curl_easy_cleanup);
  if (!h) return error_reply(HostError::RequestFailed);
  // The host is always the loopback literal; only the scheme and port come from the endpoint file.
  const std::string url =
      endpoint->scheme + "://127.0.0.1:" + std::to_string(endpoint->port) + std::string(op.path);
  const std::string method(op.method);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Only http and https; an empty proxy string overrides proxy environment variables, and
  // redirects are not followed, so the request stays on this URL.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, limits.connect_secs);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, limits.request_secs);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (ca) {
    // The local CA is the only root: no system store, no default bundle.
    curl_blob blob{ca->data(), ca->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h.get(), CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h.get(), CURLOPT_CAPATH, nullptr);
  }
  curl_slist* headers = nullptr;
  // read_token allows only printable ASCII without spaces, so the token cannot split this header
  // line.
  headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
  // An empty Expect header stops curl from sending "Expect: 100-continue" with larger bodies and
  // waiting for the interim reply.
  headers = curl_slist_append(headers, "Expect:");
  // Without a body, no Content-Type at all (curl would add a form type to a POST).
  headers = curl_slist_append(headers, body ? "Content-Type: application/json" : "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    // POSTFIELDS points into body without copying it; body lives until the function returns, after
    // perform. With no body, a zero-length POST is sent.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  }
  Answer answer;
  answer.handle = h.get();
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &Answer::on_header);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Answer::on_data);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);

  const CURLcode rc = curl_easy_perform(h.get());
  // Checked before rc, because an abort from a callback also makes perform fail; this reports it
  // as ResponseTooLarge.
  if (answer.too_large) return error_reply(HostError::ResponseTooLarge);
  if (rc != CURLE_OK) {
    // A time-out before any answer means the agent did not answer; one while
    // reading the body is a failed read.
    if (rc == CURLE_OPERATION_TIMEDOUT && !answer.headers_seen) return error_reply(HostError::Timeout);
    return error_reply(HostError::RequestFailed);
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // The agent's status is passed through as-is, including error statuses; "ok" here means only
  // that the exchange completed.
  return Json{{"ok", true}, {"status", status}, {"body", body_to_value(answer.body)}};
}

}  // namespace

Json error_reply(HostError e) { return Json{{"ok", false}, {"error", std::string(host_error_message(e))}}; }

// Examples: "" gives null, "{\"a\":1}" gives that object, and "hi" gives the string "hi".
Json body_to_value(std::string_view body) {
  if (body.empty()) return nullptr;
  if (auto v = parse_request(body)) return std::move(*v);
  return core::text::sanitize_utf8(body);
}

std::optional<std::string> read_token(const std::filesystem::path& data_dir) {
  const auto text = paths::read_small_file(paths::native_host_token_path(data_dir));
  if (!text) return std::nullopt;
  const std::string_view token = core::text::trim_white_space(*text);
  // Trimming comes first, so only inner bytes are checked below: "abc def" is refused because of
  // its inner space.
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) return std::nullopt;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  return std::string(token);
}

Json handle_message(std::string_view request, const std::filesystem::path& data_dir, const Limits& limits) {
  auto parsed = parse_request(request);
  if (!parsed) return error_reply(HostError::InvalidJson);
  if (!parsed->is_object()) return error_reply(HostError::NotAnObject);
  auto op_it = parsed->find("op");
  if (op_it == parsed->end() || !op_it->is_string()) return error_reply(HostError::MissingOp);
  const std::string op = op_it->get<std::string>();
  // "op" is removed before forwarding, so it never reaches the agent in a request body.
  parsed->erase(op_it);
  const Operation* found = nullptr;
  for (const auto& o : OPERATIONS)
    if (o.op == op) found = &o;
  if (found == nullptr) return error_reply(HostError::UnknownOp);

  if (found->method.empty()) {
    auto signalled = paths::signal_show_event(data_dir, limits.show_signal);
    // A missing result and a false result are both reported as AgentNotRunning. The success reply
    // has the same shape as a forwarded 200 answer.
    if (!signalled || !*signalled) return error_reply(HostError::AgentNotRunning);
    return Json{{"ok", true}, {"status", 200}, {"body", {{"ok", true}}}};
  }
  return forward(*found, *parsed, data_dir, limits);
}

}  // namespace nmhost
