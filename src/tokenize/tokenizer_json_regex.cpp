/*
 * Wraps Oniguruma for the patterns of Split, Replace and ByteLevel. compile builds a UTF-8 regex,
 * setting the library up once per process, and find_all returns the byte ranges of successive
 * non-overlapping matches. A pattern equal to BYTE_LEVEL_PATTERN is still compiled, but find_all
 * matches it with split_byte_level instead. Each search is capped by a backtracking limit, and
 * reaching it is reported as TooLarge rather than Internal.
 */
#include "tokenize/tokenizer_json_regex.h"

#include <oniguruma.h>

#include <mutex>

#include "core/text.h"
#include "tokenize/tokenizer_json_byte_level_split.h"

namespace tokenizer_json {

namespace {

// Backtracking steps allowed in one search: far above what a word of mail needs,
// far below what a catastrophic pattern would spend.
constexpr unsigned long RETRY_LIMIT_IN_SEARCH = 5'000'000;

void init_oniguruma() {
  static std::once_flag once;
  // call_once runs the setup once, even when patterns are compiled from several threads.
  std::call_once(once, [] {
    OnigEncoding encodings[1] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  // The info variant serves compile errors; a non-positive length gives an empty message.
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

struct Regex::Impl {
  // Owned here and freed by the destructor.
  regex_t* re = nullptr;
  bool byte_level = false;  // the pattern is BYTE_LEVEL_PATTERN, matched by hand
  ~Impl() {
    if (re) onig_free(re);
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

core::Result<Regex> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    // Cleared so that the destructor does not call onig_free on it.
    impl->re = nullptr;
    return core::Error(core::ErrorKind::InvalidInput, "invalid pattern " + std::string(pattern) + ": " + onig_message(rc, &info));
  }
  // Set by exact text comparison; any other spelling of the same pattern goes through Oniguruma.
  impl->byte_level = pattern == BYTE_LEVEL_PATTERN;
  return Regex(std::move(impl));
}

core::Result<std::vector<std::pair<size_t, size_t>>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  if (impl_->byte_level) {
    split_byte_level(text, out);
    return out;
  }
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  OnigRegion* region = onig_region_new();
  OnigMatchParam* param = onig_new_match_param();
  onig_initialize_match_param(param);
  onig_set_retry_limit_in_search_of_match_param(param, RETRY_LIMIT_IN_SEARCH);
  size_t from = 0;
  bool have_last = false;
  size_t last_end = 0;
  std::string failure;
  // A text that needs too much backtracking is past a limit, not a fault here.
  core::ErrorKind failure_kind = core::ErrorKind::Internal;
  while (from <= text.size()) {
    // The search starts at from but sees the whole text, so anchors and lookbehind can use what
    // precedes it.
    int r = onig_search_with_param(impl_->re, begin, end, begin + from, end, region,
                                   ONIG_OPTION_NONE, param);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      failure = onig_message(r, nullptr);
      if (r == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER || r == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER)
        failure_kind = core::ErrorKind::TooLarge;
      break;
    }
    // Offsets are in bytes from the start of text.
    auto s = static_cast<size_t>(region->beg[0]);
    auto e = static_cast<size_t>(region->end[0]);
    // Without this step an empty match would repeat forever. For example, x* on "ab" yields (0,0),
    // (1,1) and (2,2): after each empty match the next search finds the same spot again, and from
    // moves on by one UTF-8 character.
    if (s == e && have_last && s == last_end) {
      // An empty match where the last one ended: step over one character.
      if (from >= text.size()) break;
      from += core::text::utf8_sequence_length(static_cast<unsigned char>(text[from]));
      continue;
    }
    out.emplace_back(s, e);
    have_last = true;
    last_end = e;
    from = e;
  }
  // Freed on every path, after a failure too.
  onig_free_match_param(param);
  onig_region_free(region, 1);
  if (!failure.empty()) return core::Error(failure_kind, "pattern search failed: " + failure);
  return out;
}

std::string escape_literal(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    // Works byte by byte. Bytes of multi-byte UTF-8 characters are never in the set and pass
    // unchanged, so "a.b" becomes "a\.b".
    if (std::string_view("\\^$.|?*+()[]{}-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tokenizer_json
