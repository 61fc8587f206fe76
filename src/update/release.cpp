/*
 * Checks the update host for a newer agent release and downloads release files through libcurl.
 * check_release fetches latest.json, checks its schema and version, and compares that version with
 * the installed one. For the client's platform it resolves the installer, sums and signature URLs
 * on the manifest's origin, verifies SHA256SUMS against the trusted keys, and looks up the
 * installer's hash to build an offer. Every download goes through fetch, which follows only
 * same-origin redirects itself under one deadline and streams a 2xx body into a BodySink.
 * release_client must be built first: it validates the address and keys and initialises libcurl
 * once per process.
 */
#include "update/release.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "core/text.h"
#include "infer/minisign.h"
#include "report/curl_library.h"

namespace update::release {
namespace {

using Kind = ReleaseError::Kind;
using core::json::Value;

ReleaseError err(Kind kind, std::string value) { return ReleaseError{kind, std::move(value)}; }

// Each byte is cast to unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Owns one libcurl URL handle. h is null when curl_url fails to allocate, and parse_url checks for
// that before use. get returns an empty string for a part that is missing or unreadable, so
// callers treat empty as absent.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The standard reason phrases of the statuses an update host may answer.
std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> PHRASES[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A linear search over the fixed table. A status outside it, including 0 when no answer arrived,
  // gives the placeholder text.
  for (const auto& [code, phrase] : PHRASES)
    if (code == status) return phrase;
  return "<unknown status code>";
}

// Pads the code to three digits and appends its phrase, so 404 gives "404 Not Found" and 0 gives
// "000 <unknown status code>". snprintf truncates anything longer than the buffer.
std::string status_text(long status) {
  char code[8];
  std::snprintf(code, sizeof code, "%03ld", status);
  return std::string(code) + " " + std::string(reason_phrase(status));
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// Returns null for a null pointer, a non-object or a missing name, so lookups can be nested, as
// check_release does for the platform entry.
const Value* member(const Value* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// Renders a value for error messages, and a missing member shows as null.
std::string json_text(const Value* v) { return v == nullptr ? "null" : core::json::write(*v); }

// One request of a fetch, redirects not followed.
struct Transfer {
  BodySink* sink = nullptr;
  CURL* handle = nullptr;
  bool answered = false;  // the status was looked at
  bool success = false;   // 2xx
  std::optional<ReleaseError> sink_error;

  // Runs once per request, either on the first body bytes or after a body-less answer. It records
  // whether the status is 2xx and only then passes the Content-Length to the sink's begin, or none
  // when libcurl reports -1 for unknown, so the sink can refuse the size up front.
  std::optional<ReleaseError> start() {
    answered = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    success = status >= 200 && status <= 299;
    if (!success) return std::nullopt;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return sink->begin(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
  }

  // libcurl's write callback, where size * count is the chunk length. Returning fewer bytes than
  // offered makes curl_easy_perform stop with CURLE_WRITE_ERROR. fetch tells a sink refusal apart
  // by sink_error, and a deliberate stop on a non-2xx body by answered and success.
  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->answered) {
      t->sink_error = t->start();
      if (t->sink_error) return 0;
    }
    // Bodies of other answers are never needed: stop reading them at once.
    if (!t->success) return 0;
    t->sink_error = t->sink->chunk(std::string_view(data, n));
    return t->sink_error ? 0 : n;
  }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Collects a body in memory up to limit. begin refuses a declared length above it, and chunk keeps
// body.size() <= limit, so limit - body.size() never wraps. With limit 10 and 8 bytes held, a
// 3-byte chunk is refused because 3 > 2.
struct TextSink : BodySink {
  std::string url;
  uint64_t limit = 0;
  std::string body;
  std::optional<ReleaseError> begin(std::optional<uint64_t> length) override {
    if (length && *length > limit) return err(Kind::TooLarge, url);
    return std::nullopt;
  }
  std::optional<ReleaseError> chunk(std::string_view bytes) override {
    if (bytes.size() > limit - body.size()) return err(Kind::TooLarge, url);
    body.append(bytes);
    return std::nullopt;
  }
};

// True only for one or more ASCII digits, with no sign or space, so the std::stoul calls that
// follow cannot fail on format.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The trailing return covers a kind value outside the enumerators, for which the switch returns
// nothing.
std::string release_error_text(const ReleaseError& e) {
  switch (e.kind) {
    case Kind::Address: return "the update address is not usable: " + e.value;
    case Kind::Fetch: return "the release could not be fetched: " + e.value;
    case Kind::Refused: return "the release was refused: " + e.value;
    case Kind::Signature: return "the release signature does not check out: " + e.value;
    case Kind::NotListed: return e.value + " is not listed in the signed SHA256SUMS";
    case Kind::TooLarge: return e.value + " is larger than it may be";
    case Kind::HashMismatch: return "the installer does not match the signed hash";
    case Kind::Write: return "the installer could not be written: " + e.value;
  }
  return e.value;
}

// Parses with libcurl's URL API and keeps the normalised URL text, the lower-cased scheme and
// host, and the port, where CURLU_DEFAULT_PORT supplies the scheme's default when none is written.
// The scheme is not restricted here; release_client and the same-origin checks do that. A port
// that is not 1 to 5 digits leaves url.port at Url's default.
core::Result<Url> parse_url(std::string_view text) {
  UrlHandle u;
  // A null handle is reported as Unavailable when the curl library failed to load, and as
  // OutOfMemory when it loaded.
  if (u.h == nullptr) {
    const bool loaded = report::curl_library::load_failure().empty();
    return core::Error(loaded ? core::ErrorKind::OutOfMemory : core::ErrorKind::Unavailable,
                       report::curl_library::null_handle_reason());
  }
  const std::string s(text);
  // The update host speaks http(s) only; anything else is no release address.
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) return core::Error(core::ErrorKind::InvalidInput, curl_url_strerror(rc));
  Url url;
  url.text = u.get(CURLUPART_URL);
  url.scheme = lower(u.get(CURLUPART_SCHEME));
  url.host = lower(u.get(CURLUPART_HOST));
  const std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (is_digits(port) && port.size() <= 5) url.port = static_cast<uint32_t>(std::stoul(port));
  return url;
}

// Matches localhost, ::1 with or without the brackets that a URL's host part carries, and any IPv4
// address whose top byte is 127, such as 127.5.0.1. Host names are not resolved, so a name that
// points at loopback does not count.
bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Accepts https with a non-empty host, or plain http only to a loopback host, and requires at
// least one release key. The static local runs curl_global_init once per process and keeps its
// result, so one failure makes every later call fail too. The user agent is a fixed prefix plus
// agent_version.
Result<ReleaseClient> release_client(std::string_view manifest_url, infer::KeyList keys, std::string platform,
                                     std::string_view agent_version) {
  auto url = parse_url(manifest_url);
  if (!url) return err(Kind::Address, std::string(manifest_url) + ": " + url.error().message());
  const bool https = url->scheme == "https" && !url->host.empty();
  const bool local_http = url->scheme == "http" && is_loopback_host(url->host);
  if (!https && !local_http) return err(Kind::Address, std::string(manifest_url) + " is not an https:// address");
  if (keys.empty()) return err(Kind::Address, "no release key is trusted");
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return err(Kind::Address, std::string("no HTTP client: ") + curl_easy_strerror(init));
  return ReleaseClient{std::move(*url), std::move(keys), std::move(platform),
                       "Halvesta/" + std::string(agent_version)};
}

// requested holds the first URL plus each redirect followed so far. With MAX_REDIRECTS of N, a
// redirect is refused once N have been followed, because size is then N + 1. Every target must
// also share the manifest's origin.
bool redirect_policy(const ReleaseClient& client, const Url& target, const std::vector<std::string>& requested) {
  if (requested.size() > MAX_REDIRECTS) return false;
  return same_origin(target, client.manifest);
}

// Redirects are followed here, one easy handle per hop, so each target is checked by
// redirect_policy before any request reaches it. All hops share one deadline, and each hop gets
// the milliseconds left: 30 s in total with 12 s already spent leaves 18000 ms.
Result<void> fetch(const ReleaseClient& client, const std::string& url, long timeout_secs, BodySink& sink) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  std::vector<std::string> requested{url};
  std::string current = url;
  for (;;) {
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return err(Kind::Fetch, url + ": no HTTP client");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // An elapsed deadline is reported before a new request starts.
    if (left <= 0) return err(Kind::Fetch, url + ": Timeout was reached");
    Transfer t;
    t.sink = &sink;
    t.handle = h.get();
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    // With FOLLOWLOCATION off, libcurl never redirects by itself. NOSIGNAL keeps its timeouts from
    // using signals, and errbuf receives libcurl's detailed message, which is preferred over
    // curl_easy_strerror below.
    curl_easy_setopt(h.get(), CURLOPT_URL, current.c_str());
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECS);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, client.user_agent.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(h.get());
    // A sink refusal is reported first, since that refusal is what stopped the transfer.
    if (t.sink_error) return *t.sink_error;
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // A write error after a non-2xx status comes from on_data cutting that body short, so it is
    // not a failure; the status decides below.
    const bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && t.answered && !t.success;
    if (rc != CURLE_OK && !stopped_on_purpose) {
      const std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      return err(Kind::Fetch, url + ": " + why);
    }
    // On a 3xx answer, the target libcurl derived from Location must parse and pass
    // redirect_policy. A missing or refused target ends the fetch as Refused.
    if (status >= 300 && status <= 399) {
      char* location = nullptr;
      curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        auto target = parse_url(location);
        if (target && redirect_policy(client, *target, requested)) {
          requested.push_back(target->text);
          current = target->text;
          continue;
        }
      }
      return err(Kind::Refused, url + " redirects to another host");
    }
    if (status < 200 || status > 299) return err(Kind::Fetch, url + ": HTTP " + status_text(status));
    // A 2xx answer with an empty body never reaches on_data, so begin runs here and the sink can
    // still refuse it.
    if (!t.answered)
      if (auto e = t.start()) return *e;
    return {};
  }
}

// Uses the fixed release-file timeout, and the body is returned only when the whole fetch
// succeeded.
Result<std::string> fetch_text(const ReleaseClient& client, const std::string& url, uint64_t limit) {
  TextSink sink;
  sink.url = url;
  sink.limit = limit;
  HALVESTA_TRY(fetch(client, url, RELEASE_FILE_TIMEOUT_SECS, sink));
  return std::move(sink.body);
}

// The value must be a JSON string that parses and shares scheme, host and port with the manifest
// address, and the normalised text is returned. When the manifest's host is empty, the error
// message uses a generic phrase instead of the host.
Result<std::string> resolve_release_url(const ReleaseClient& client, const Value* value, std::string_view name) {
  const std::string n(name);
  if (value == nullptr || !value->is_string()) return err(Kind::Refused, n + " is not a URL");
  auto url = parse_url(value->get<std::string>());
  if (!url) return err(Kind::Refused, n + ": " + url.error().message());
  if (!same_origin(*url, client.manifest)) {
    const std::string host = client.manifest.host.empty() ? "the update host" : client.manifest.host;
    return err(Kind::Refused, n + " is not on " + host);
  }
  return url->text;
}

// Reads lines of the form hash, two spaces, file name, dropping a trailing CR so CRLF files work.
// Lines for other names, or without the two-space gap, are skipped unchecked. The matching line
// must hold exactly 64 lower-case hex digits, and a repeat listing is accepted only with the same
// hash. No match, as with empty sums, gives NotListed.
Result<std::string> sha256_for_file(std::string_view sums, std::string_view file) {
  std::optional<std::string> found;
  size_t pos = 0;
  while (pos < sums.size()) {
    size_t end = sums.find('\n', pos);
    if (end == std::string_view::npos) end = sums.size();
    std::string_view line = sums.substr(pos, end - pos);
    // end + 1 can pass size() when the last line has no newline, which ends the loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t gap = line.find("  ");
    if (gap == std::string_view::npos || line.substr(gap + 2) != file) continue;
    const std::string_view hash = line.substr(0, gap);
    const bool hex = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return err(Kind::Refused, "the SHA256SUMS line of " + std::string(file) + " holds no SHA-256");
    if (found && *found != hash)
      return err(Kind::Refused, "SHA256SUMS lists " + std::string(file) + " twice with two hashes");
    found = std::string(hash);
  }
  if (!found) return err(Kind::NotListed, std::string(file));
  return std::move(*found);
}

std::optional<Version> parse_version(std::string_view text) {
  std::array<uint32_t, 3> parts{};
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    const size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (count == 3 || !is_digits(part) || part.size() > 9) return std::nullopt;
    parts[count++] = static_cast<uint32_t>(std::stoul(std::string(part)));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

// Unparsable when either side fails to parse. Otherwise the result is Newer only when the
// candidate orders above the installed version, so an equal version is NotNewer.
Newer version_is_newer(std::string_view candidate, std::string_view installed) {
  const auto c = parse_version(candidate);
  const auto i = parse_version(installed);
  if (!c || !i) return Newer::Unparsable;
  return *c > *i ? Newer::Newer : Newer::NotNewer;
}

// Allows 1 to 128 letters, digits, '-', '.' and '_', not starting with '.'. A name can therefore
// hold no slash, and it can never match the hidden temporary download names.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The signature text must be UTF-8 and decode as minisign, and the sums count as signed when any
// trusted key verifies them. The trusted comment must then equal the fixed prefix plus this
// release's version, so a valid signature over another version's sums is refused.
Result<void> check_signature(const ReleaseClient& client, std::string_view sums, std::string_view signature,
                             std::string_view version) {
  if (!core::text::is_valid_utf8(signature))
    return err(Kind::Signature, "SHA256SUMS.minisig is not a minisign signature");
  auto sig = infer::minisign::decode_signature(signature);
  if (!sig) return err(Kind::Signature, "SHA256SUMS.minisig is not a minisign signature");
  const bool verified = std::any_of(client.keys.begin(), client.keys.end(), [&](const infer::ReleaseKey& key) {
    return infer::minisign::verify(key, *sig, sums).ok();
  });
  if (!verified) return err(Kind::Signature, "SHA256SUMS is not signed by a trusted release key (prehashed)");
  const std::string expected = "Halvesta " + std::string(version);
  if (sig->trusted_comment != expected)
    return err(Kind::Signature, "the trusted comment is " + core::json::quote_debug(sig->trusted_comment) +
                                    ", not " + core::json::quote_debug(expected));
  return {};
}

// Checks run in order and the first failure returns: manifest JSON, schema 1, version, comparison,
// platform entry, file name, the three URLs, and size. Only then are the sums and signature
// downloaded, and the signature is verified before the sums are searched for the installer's hash.
Result<CheckResult> check_release(const ReleaseClient& client, std::string_view installed_version) {
  auto text = HALVESTA_TRY(fetch_text(client, client.manifest.text, MAX_MANIFEST_BYTES));
  auto parsed = core::json::parse(text);
  if (!parsed) return err(Kind::Refused, "latest.json is not JSON: " + parsed.error().message());
  const Value& manifest = *parsed;

  const Value* schema = member(&manifest, "schema");
  if (schema == nullptr || !schema->is_number_integer() || schema->get<int64_t>() != 1)
    return err(Kind::Refused, "latest.json has schema " + json_text(schema) + ", not 1");

  const Value* version_value = member(&manifest, "version");
  if (version_value == nullptr || !version_value->is_string() ||
      !parse_version(version_value->get<std::string>()))
    return err(Kind::Refused, "latest.json's version " + json_text(version_value) + " is not major.minor.patch");
  const std::string version = version_value->get<std::string>();

  CheckResult result;
  result.latest_version = version;
  // Unparsable can only come from installed_version here, because version was already parsed
  // above. NotNewer returns latest_version with no offer.
  switch (version_is_newer(version, installed_version)) {
    case Newer::Unparsable:
      return err(Kind::Refused, "the installed version " + std::string(installed_version) +
                                    " is not major.minor.patch");
    case Newer::NotNewer: return result;
    case Newer::Newer: break;
  }

  const Value* entry = member(member(&manifest, "platforms"), client.platform);
  // A platform with no entry, or a null one, has no installer to offer, and the result carries
  // only latest_version.
  if (entry == nullptr || entry->is_null()) return result;

  const Value* file = member(entry, "file");
  if (file == nullptr || !file->is_string() || !is_plain_file_name(file->get<std::string>()))
    return err(Kind::Refused, "the installer's file name is not plain");

  auto installer = HALVESTA_TRY(resolve_release_url(client, member(entry, "installer"), "installer"));
  auto sums_url = HALVESTA_TRY(resolve_release_url(client, member(entry, "sums"), "sums"));
  auto signature_url = HALVESTA_TRY(resolve_release_url(client, member(entry, "signature"), "signature"));

  const Value* size = member(entry, "size");
  // size must be an unsigned JSON integer from 1 to MAX_INSTALLER_BYTES. It becomes the byte cap
  // that InstallerSink enforces during the download.
  if (size == nullptr || !size->is_number_unsigned() || size->get<uint64_t>() < 1 ||
      size->get<uint64_t>() > MAX_INSTALLER_BYTES)
    return err(Kind::Refused, "the installer's size is not usable");

  auto sums = HALVESTA_TRY(fetch_text(client, sums_url, MAX_SUMS_BYTES));
  auto signature = HALVESTA_TRY(fetch_text(client, signature_url, MAX_SIGNATURE_BYTES));
  HALVESTA_TRY(check_signature(client, sums, signature, version));
  if (!core::text::is_valid_utf8(sums)) return err(Kind::Refused, "SHA256SUMS is not text");
  auto hash = HALVESTA_TRY(sha256_for_file(sums, file->get<std::string>()));

  const Value* notes = member(&manifest, "notes");
  // notes is kept only when it is a string. The hash comes from the signed sums, which ties the
  // later download to the signature.
  result.offer = UpdateOffer{version,
                             notes != nullptr && notes->is_string() ? std::optional(notes->get<std::string>())
                                                                     : std::nullopt,
                             file->get<std::string>(),
                             size->get<uint64_t>(),
                             installer,
                             hash};
  return result;
}

}  // namespace update::release
