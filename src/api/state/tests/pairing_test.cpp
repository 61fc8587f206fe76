// Pairing codes with their rate limit and lock-out, client tokens, and the
// native host's token file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/state/pairing.h"
#include "core/encoding.h"
#include "core/files.h"
#include "store/records.h"
#include "store/settings.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// check pairs as client type "outlook-addin"; success yields the client's token, failure a
// PairingError with its kind and retry delay.
class Pairing : public StateTest {
 protected:
  std::variant<std::string, PairingError> check(const std::string& code, const std::string& client_id = "c1") {
    return check_pairing_code(st(), code, "outlook-addin", client_id);
  }
  static bool paired(const std::variant<std::string, PairingError>& r) { return std::holds_alternative<std::string>(r); }
  static PairingError::Kind kind(const std::variant<std::string, PairingError>& r) {
    return std::get<PairingError>(r).kind;
  }
  static uint64_t retry_after(const std::variant<std::string, PairingError>& r) {
    return std::get<PairingError>(r).retry_after_secs;
  }
  // Writes a code and its expiry in Unix seconds straight into settings, the way another process
  // could.
  void store_code(const std::string& code, const std::string& expires) {
    ASSERT_TRUE(store::set_setting(*st().store, "pair_code", code));
    ASSERT_TRUE(store::set_setting(*st().store, "pair_code_expires", expires));
  }
  // An armed code that is not the one used in a check.
  std::string wrong_code(const std::string& right) { return right == "000000" ? "000001" : "000000"; }
};

// Surrounding whitespace is trimmed before comparing, and a successful check uses the code up.
// Codes are compared as text, so "12345" does not match the armed "012345", which stays current.
TEST_F(Pairing, AnArmedCodeMatchesTrimmedButNotWithoutItsLeadingZero) {
  std::string code = new_pairing_code(st(), seconds(120));
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(paired(check(" \t" + code + "\n")));
  EXPECT_FALSE(pairing_code_current(st(), code));  // used up

  // A code with a leading zero, posted as five digits, does not match.
  st().pairing.lock().value()->armed_code = ArmedCode{"012345", mono_.now() + seconds(120)};
  EXPECT_EQ(kind(check("12345")), PairingError::Kind::Invalid);
  EXPECT_TRUE(pairing_code_current(st(), "012345"));
}

// Five wrong codes one second apart, then the sixth attempt is refused even with the right code,
// and the lock-out lasts 600 s from it. After 10.5 s, 589.5 s remain and 589 is reported. Checks
// made during the lock-out do not extend it: at 600 s after the sixth attempt pairing works again.
TEST_F(Pairing, SixAttemptsWithinAMinuteLockPairingFor600Seconds) {
  const std::string code = new_pairing_code(st(), seconds(3600));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kind(check(wrong_code(code))), PairingError::Kind::Invalid) << i;
    mono_.advance(seconds(1));
  }
  auto sixth = check(code);
  ASSERT_FALSE(paired(sixth));
  EXPECT_EQ(kind(sixth), PairingError::Kind::TooManyAttempts);
  EXPECT_EQ(retry_after(sixth), 600u);

  mono_.advance(milliseconds(10'500));
  auto locked = check(code);
  EXPECT_EQ(kind(locked), PairingError::Kind::TooManyAttempts);
  EXPECT_EQ(retry_after(locked), 589u);
  mono_.advance(milliseconds(589'499));
  EXPECT_EQ(retry_after(check(code)), 1u);  // less than a second left still says 1
  mono_.advance(milliseconds(1));
  EXPECT_TRUE(paired(check(code)));
}

// A malformed code still counts as an attempt, and the window includes its edge: the first
// attempt, made at 0, still counts at 60 s.
TEST_F(Pairing, AnAttemptExactly60SecondsOldStillCounts) {
  for (int i = 0; i < 5; ++i) {
    check("999999x");
    if (i == 0) mono_.advance(seconds(60));
  }
  // The first attempt is exactly 60 s old when the sixth arrives: it counts.
  EXPECT_EQ(kind(check("999999x")), PairingError::Kind::TooManyAttempts);
}

// Each success uses a new client id, yet the sixth pairing is refused: successes fill the same
// window.
TEST_F(Pairing, SuccessfulPairingsCountAsAttempts) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(paired(check(new_pairing_code(st(), seconds(120)), "c" + std::to_string(i))));
  EXPECT_EQ(kind(check(new_pairing_code(st(), seconds(120)))), PairingError::Kind::TooManyAttempts);
}

// The code is current for 119.999 s and ends at exactly 120 s; after that a check finds it
// invalid.
TEST_F(Pairing, AnArmedCodeEndsAtItsExpiryInstant) {
  const std::string code = new_pairing_code(st(), seconds(120));
  mono_.advance(milliseconds(119'999));
  EXPECT_TRUE(pairing_code_current(st(), code));
  mono_.advance(milliseconds(1));
  EXPECT_FALSE(pairing_code_current(st(), code));
  EXPECT_EQ(kind(check(code)), PairingError::Kind::Invalid);
}

// Retiring a different code leaves the armed one current; only its own code retires it.
TEST_F(Pairing, RetiringAndReplacingCodes) {
  const std::string first = new_pairing_code(st(), seconds(120));
  retire_pairing_code(st(), first == "123456" ? "654321" : "123456");
  EXPECT_TRUE(pairing_code_current(st(), first));
  retire_pairing_code(st(), first);
  EXPECT_FALSE(pairing_code_current(st(), first));
}

// A stored expiry must be a plain decimal after the current time, with an optional "+". An expiry
// equal to now, an empty or sign-only text, letters, an overflowing number or leading whitespace
// all reject the code.
TEST_F(Pairing, AStoredCodeIsReadByItsExpiryRules) {
  struct Case {
    std::string expires;
    bool accepted;
  };
  const std::string now = std::to_string(T0);
  const std::string later = std::to_string(T0 + 120);
  const Case cases[] = {
      {later, true}, {"+" + later, true}, {now, false}, {"", false}, {"-", false}, {"12a", false},
      {"99999999999999999999", false}, {" " + later, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    // Each case starts with a fresh state, so the attempts of earlier cases do not reach the rate
    // limit.
    fresh();
    store_code("424242", c.expires);
    EXPECT_EQ(paired(check("424242")), c.accepted);
  }
}

// Pairing with the stored code deletes it and retires the armed code too. Rewriting the same code
// and expiry does not make it usable again.
TEST_F(Pairing, AStoredCodeServesOnePairingAndRetiresTheArmedOne) {
  const std::string armed = new_pairing_code(st(), seconds(120));
  store_code("424242", std::to_string(T0 + 120));
  EXPECT_TRUE(paired(check("424242")));
  EXPECT_EQ(*store::get_setting(*st().store, "pair_code"), std::nullopt);
  EXPECT_FALSE(pairing_code_current(st(), armed));
  // Written again with the same expiry (as a second process might), it still
  // serves no second pairing.
  store_code("424242", std::to_string(T0 + 120));
  EXPECT_EQ(kind(check("424242")), PairingError::Kind::Invalid);
}

// Pairing with the armed code leaves a different stored code in place.
TEST_F(Pairing, TheArmedCodeLeavesTheStoredOneInPlace) {
  const std::string armed = new_pairing_code(st(), seconds(120));
  store_code(armed == "424242" ? "434343" : "424242", std::to_string(T0 + 120));
  EXPECT_TRUE(paired(check(armed)));
  EXPECT_TRUE(store::get_setting(*st().store, "pair_code").value().has_value());
}

// Pairing the same client again gives it a new 43-character token and the old one stops resolving.
// Lookups trim trailing whitespace, only one client row remains, and its last use is the current
// wall time.
TEST_F(Pairing, PairingAgainReplacesTheClientsToken) {
  auto first = check(new_pairing_code(st(), seconds(120)));
  auto second = check(new_pairing_code(st(), seconds(120)));
  ASSERT_TRUE(paired(first) && paired(second));
  const std::string& token = std::get<std::string>(second);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(client_for_token(st(), std::get<std::string>(first)), std::nullopt);
  EXPECT_EQ(client_for_token(st(), token + " \r\n"), "outlook-addin");
  auto clients = store::list_clients(*st().store);
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ(clients->front().last_used_unix, static_cast<int64_t>(T0));
}

// The token file sits in the data directory as 43 URL-safe base64 characters with mode 0600, and
// no ".tmp" file is left next to it. Each write makes a new token and the previous one stops
// resolving.
TEST_F(Pairing, TheNativeHostTokenFileIsPrivateAndChangesAtEveryStart) {
  auto path = write_native_host_token(st());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, data_dir() / "native-host.token");
  const std::string first = *core::read_file(*path);
  ASSERT_EQ(first.size(), 43u);
  EXPECT_TRUE(core::base64::decode_url(first).has_value());
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "native-host.token.tmp"));
  EXPECT_EQ(client_for_token(st(), first), "native-host");

  ASSERT_TRUE(write_native_host_token(st()));
  const std::string second = *core::read_file(*path);
  EXPECT_NE(second, first);
  EXPECT_EQ(client_for_token(st(), first), std::nullopt);
  EXPECT_EQ(client_for_token(st(), second), "native-host");
}

// parse_decimal_i64 accepts one optional sign and then digits only, over the full int64 range;
// whitespace, exponents, a double sign and overflow give no value.
TEST(ParseDecimal, SignedDigitsOnly) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},          {"+5", 5},          {"-5", -5},        {"", std::nullopt},
      {"-", std::nullopt}, {"+", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"1e3", std::nullopt}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"--5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal_i64(text), value) << text;
}

}  // namespace
}  // namespace api::state::testing
