#pragma once
// Error values with a chain of context phrases, and a small result type.
//
// An error shows as its context phrases, outermost first, then the cause, joined
// by ": " ("load model: open bundle: manifest.json: not found"). Each error also
// has a kind, which callers (HTTP answers, exit codes, the console link) branch on
// instead of reading the text.
//
// A failure is passed up with HALVESTA_TRY, which yields the value on success:
//
//   auto text = HALVESTA_TRY(read_file(path), "read " + path.string());
//   HALVESTA_TRY(write_file_atomic(path, text));
#include <array>
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core {

enum class ErrorKind : std::uint8_t {
  Other,         // no finer kind applies
  InvalidInput,  // the caller's input is malformed or refused by a rule
  NotFound,      // a file, record or entry does not exist
  Io,            // reading or writing a file, pipe or socket failed
  Permission,    // the operating system refused access
  Unavailable,   // a needed service or resource is not there now (keyring, agent, model)
  Unsupported,   // well-formed but uses something this build does not handle
  Corrupt,       // stored or signed data fails its checks
  TooLarge,      // past a size or count limit
  Busy,          // refused for load; may succeed later
  Timeout,       // no answer within the time limit
  Poisoned,      // a lock was poisoned by a panic in another thread
  OutOfMemory,   // an allocation failed
  Internal,      // a bug or an impossible state
};

inline constexpr std::array<std::string_view, 14> ERROR_KIND_TEXTS = {
    "other",       "invalid input", "not found",   "i/o error",     "permission denied",
    "unavailable", "unsupported",   "corrupt data", "too large",    "busy",
    "timed out",   "lock poisoned", "out of memory", "internal error",
};

constexpr std::string_view kind_text(ErrorKind kind) {
  return ERROR_KIND_TEXTS[static_cast<std::size_t>(kind)];
}

class Error {
 public:
  Error() = default;
  // Every error names its kind, so no caller has to read the text to branch.
  Error(ErrorKind kind, std::string cause) : cause_(std::move(cause)), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // Adds an outer context phrase; the last one added is shown first.
  Error& context(std::string phrase) & {
    contexts_.push_back(std::move(phrase));
    return *this;
  }
  Error&& context(std::string phrase) && {
    contexts_.push_back(std::move(phrase));
    return std::move(*this);
  }

  const std::string& cause() const { return cause_; }
  // The outermost context phrase, or the cause when there is none.
  const std::string& headline() const { return contexts_.empty() ? cause_ : contexts_.back(); }
  // Context phrases, outermost first.
  std::vector<std::string> contexts() const { return {contexts_.rbegin(), contexts_.rend()}; }
  std::string message() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
      out += *it;
      out += ": ";
    }
    out += cause_;
    return out;
  }

 private:
  std::string cause_;
  std::vector<std::string> contexts_;  // innermost first
  ErrorKind kind_ = ErrorKind::Other;
};

// Either a value or an error, by default an Error. Result<void> carries only
// success or an Error. A module with an error enumeration of its own may use it
// as E; context() then needs E to have context() too.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context phrase to a failure; a success passes through.
  Result context(std::string phrase) && {
    if (!ok()) std::get<1>(v_).context(std::move(phrase));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }
  Result context(std::string phrase) && {
    if (failed_) error_.context(std::move(phrase));
    return std::move(*this);
  }

 private:
  E error_{};
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

namespace detail {
template <typename T, typename E>
T take_value(Result<T, E>&& result) {
  return std::move(result).value();
}
template <typename E>
void take_value(Result<void, E>&&) {}
}  // namespace detail

}  // namespace core

// Evaluates `expr`, a Result. On failure, returns its error from the enclosing
// function, with the context phrase, when one is given, added first; the phrase
// is built only then, so it costs nothing on success. On success, yields the
// value (nothing for a Result<void>). The function's result must be
// constructible from the error. It is a GNU statement expression (GCC and
// Clang), so it stands wherever a return may: not in a constructor's member
// initializers nor a default argument. Wrap `expr` in parentheses when it has a
// comma outside parentheses (template arguments, a braced list).
#define HALVESTA_TRY(expr, ...)                                                              \
  ({                                                                                        \
    auto halvesta_try_result_ = (expr);                                                     \
    if (!halvesta_try_result_)                                                              \
      return std::move(halvesta_try_result_).error() __VA_OPT__(.context(__VA_ARGS__));     \
    ::core::detail::take_value(std::move(halvesta_try_result_));                            \
  })
