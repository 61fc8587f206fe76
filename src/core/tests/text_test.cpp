/*
 * Tests the text helpers, error contexts, poisoning locks, atomic file writes and UUIDs. The UTF-8
 * cases check that decoding, repair and validation agree on where replacements go, including after
 * ASCII padding that moves the case across the word-at-a-time scan. Other tests cover trimming,
 * case mapping and NFKC. The lock tests check that a guard unwound by an exception leaves its lock
 * poisoned, with the lock's name in the error.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/files.h"
#include "core/locks.h"
#include "core/random.h"
#include "core/text.h"

#include <filesystem>
#include <stdexcept>

namespace {

using namespace core::text;

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  struct Case { std::string in; std::u32string out; };
  // A truncated sequence is a valid prefix, so it is one replacement; the surrogate and overlong
  // forms fail at their first or second byte, so each byte becomes its own replacement.
  const Case cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xFF", U"\uFFFD"},
      {"\xE2\x82", U"\uFFFD"},              // truncated 3-byte sequence: one replacement
      {"\xE2\x82x", U"\uFFFDx"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.in), c.out) << c.in;
    // Validation and repair skip runs of ASCII by words: the same cases
    // behind 0 to 9 bytes of ASCII, and followed by some.
    for (size_t pad = 0; pad < 10; ++pad) {
      // Padding of 0 to 9 bytes shifts the case across an 8-byte word boundary, so both the word
      // path and the byte path of the scan meet it.
      const std::string in = std::string(pad, 'p') + c.in + "tail of ascii";
      // Repair must equal decoding then encoding again, the rule that lets sanitize_utf8 copy
      // valid sequences verbatim.
      EXPECT_EQ(sanitize_utf8(in), to_utf8(decode_utf8(in))) << pad << " " << c.in;
      // Valid exactly when decoding produced no replacement, which holds because no input here
      // contains a literal U+FFFD.
      EXPECT_EQ(is_valid_utf8(in), c.out.find(U'\uFFFD') == std::u32string::npos) << pad << " " << c.in;
    }
  }
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_EQ(sanitize_utf8("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Text, SingleLineText) {
  for (std::string_view ok : std::initializer_list<std::string_view>{"", "outlook-addin", "caf\u00e9 \u2013 \U0001F600", "a b"})
    EXPECT_TRUE(is_single_line_text(ok)) << ok;
  // Rejected are C0 controls including tab and NUL, DEL, the C1 controls, the two Unicode line and
  // paragraph separators, and invalid or truncated UTF-8.
  for (std::string_view bad : std::initializer_list<std::string_view>{"a\nb", "a\rb", "\t", std::string_view("a\0b", 3), "\x7f", "x\u0085",
                               "\u009f", "\u2028", "\u2029", "\xff", "\xC3"})
    EXPECT_FALSE(is_single_line_text(bad)) << bad;
}

// is_space adds U+2800 to white space, so trim_space strips it while trim_white_space keeps it
// inside and at the ends.
TEST(Text, ScalarsSpacesAndCase) {
  EXPECT_EQ(scalar_count("a\u00E9\U0001F600"), 3u);
  EXPECT_EQ(substr_scalars("a\u00E9\U0001F600z", 1, 3), "\u00E9\U0001F600");
  // An end index past the text is clamped to the text's end.
  EXPECT_EQ(substr_scalars("abc", 2, 10), "c");
  EXPECT_TRUE(is_space(U'\u2800'));
  EXPECT_FALSE(is_white_space(U'\u2800'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_space(U'\u200B'));
  EXPECT_EQ(trim_space("\u2800 \u00A0 hi there\u3000\n"), "hi there");
  EXPECT_EQ(trim_space(" \u2800 "), "");
  EXPECT_EQ(trim_white_space(" \u2800x\u3000\u2800\n"), "\u2800x\u3000\u2800");
  EXPECT_EQ(trim_white_space(U"\u00A0\u2800\u00A0"), U"\u2800");
  EXPECT_EQ(trim_white_space(" \t"), "");
  // Lowering uses full root-locale case mapping, so one capital can become two scalars and a sigma
  // at the end of a word takes its final form.
  EXPECT_EQ(to_lower("ÀB\u0130"), "àbi\u0307");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  // NFKC folds the ligature into two letters and the circled digit into a plain one.
  EXPECT_EQ(nfkc("\uFB01\u2460"), "fi1");
  // Bad bytes become U+FFFD whether or not the rest needs normalising.
  EXPECT_EQ(nfkc("a\xFF\uFB01"), "a\uFFFDfi");
  EXPECT_EQ(nfkc("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(nfkc(""), "");
}

TEST(Error, ShowsContextsOutermostFirst) {
  core::Error e(core::ErrorKind::NotFound, "not found");
  // Each context wraps the message so far, so the one added last is shown first.
  e.context("manifest.json").context("load model");
  EXPECT_EQ(e.message(), "load model: manifest.json: not found");
  core::Result<int> r = core::Error(core::ErrorKind::Other, "boom");
  r = std::move(r).context("step");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "step: boom");
}

// A guard destroyed during exception unwinding leaves the mutex poisoned, and every later lock
// returns a Poisoned error named after the mutex.
TEST(Sync, ThrowInsideGuardPoisonsByName) {
  core::Mutex<int> m("store mutex", 1);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
    throw std::runtime_error("fail mid-update");
  } catch (const std::runtime_error&) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "store mutex poisoned");
  EXPECT_TRUE(again.error().is(core::ErrorKind::Poisoned));

  core::RwLock<int> rw("session", 0);
  { auto r = rw.read(); ASSERT_TRUE(r.ok()); }
  // A write guard unwound by an exception poisons the lock for both readers and writers.
  try { auto w = rw.write(); throw 1; } catch (int) {}
  EXPECT_EQ(rw.read().error().message(), "session poisoned");
  EXPECT_TRUE(rw.write().error().is(core::ErrorKind::Poisoned));
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  // A fresh directory per run, named by a UUID, keeps runs from seeing each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("hv-core-" + core::uuid_v4());
  std::filesystem::create_directories(dir);
  auto f = dir / "agent.json";
  ASSERT_TRUE(core::write_file_atomic(f, "one").ok());
  ASSERT_TRUE(core::write_file_atomic(f, "two").ok());
  EXPECT_EQ(*core::read_file(f), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.json.tmp"));
  // A missing parent directory makes the write fail; it is not created.
  auto missing = core::write_file_atomic(dir / "no" / "x", "y");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(core::read_file(dir / "absent").error().is(core::ErrorKind::NotFound));
  std::filesystem::remove_all(dir);
}

TEST(Random, UuidShape) {
  auto u = core::uuid_v4();
  // 36 characters are 32 hex digits and 4 hyphens; index 14 is the version digit.
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(core::uuid_v4(), u);
}

}  // namespace
