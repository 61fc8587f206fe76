/*
 * Tests brand and sender lookalike detection and the helpers beneath it: edit distance, diff
 * positions, skeletons, confusable folding and disguised-brand words. A LookalikeMatch holds the
 * matched target, the differing positions in the label and the skeleton edit distance.
 * brand_lookalike is checked against a fixed table and also against reference_brand_lookalike, a
 * brute-force scan, on seeded random mutations of brand names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "features/lookalike.h"
#include "core/text.h"
#include "features/skeleton.h"

namespace {

using features::LookalikeMatch;
using features::data::get;
namespace lookalike = features::lookalike;

const std::string CYRILLIC_A = "\xD0\xB0";

// Matching runs on skeletons, so "paypa1" is distance 0, yet positions index the lower-cased label
// ("paypa1" differs at 5; "rn" covers 0 and 1). A tie keeps the earlier brand. A brand under 8
// characters allows one edit and a longer one allows two, so "amazonawsss" (2 extra letters) still
// matches while "paypalll" does not. Three-letter skeletons such as "dhl" never match.
TEST(BrandLookalike, Labels) {
  struct Case {
    std::string label;
    std::optional<LookalikeMatch> want;
  };
  const Case cases[] = {
      {"paypal", std::nullopt},
      {"PayPal", std::nullopt},  // a brand after lower-casing
      {"paypa1", LookalikeMatch{"paypal", {5}, 0}},
      {"rnicrosoft", LookalikeMatch{"microsoft", {0, 1}, 0}},
      {"p" + CYRILLIC_A + "ypal", LookalikeMatch{"paypal", {1}, 0}},
      {"paypa", LookalikeMatch{"paypal", {4}, 1}},
      {"pyapal", LookalikeMatch{"paypal", {1, 2}, 1}},  // an adjacent swap costs 1
      {"dhl", std::nullopt},
      {"ups", std::nullopt},
      {"upss", LookalikeMatch{"ups", {3}, 1}},
      {"dhll", LookalikeMatch{"dell", {1}, 1}},  // earliest brand wins a tie
      {"amazonawss", LookalikeMatch{"amazonaws", {9}, 1}},
      {"amazonawsss", LookalikeMatch{"amazonaws", {9, 10}, 2}},
      {"paypalll", std::nullopt},  // short brands allow one edit only
      {"harbor", std::nullopt},
      {"", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookalike::brand_lookalike(c.label, get()), c.want) << c.label;
}

// The brand scan skips most brands by cheap bounds; it must answer exactly as a
// scan that computes every distance.
std::optional<LookalikeMatch> reference_brand_lookalike(const std::string& label) {
  // Limits are in code points: the label must have 1 to 63 and its skeleton at least 4.
  const auto& d = get();
  const std::u32string lower = core::text::decode_utf8(core::text::to_lower(label));
  if (lower.empty() || lower.size() >= 64) return std::nullopt;
  const std::u32string skel = core::text::decode_utf8(features::data::skeleton(d.confusables, label));
  if (skel.size() <= 3) return std::nullopt;
  std::optional<LookalikeMatch> best;
  for (size_t i = 0; i < d.brands.size(); ++i) {
    // A label equal to any brand returns nullopt at once, even if an earlier brand had already
    // matched.
    if (core::text::to_utf8(lower) == d.brands[i]) return std::nullopt;
    // Brand length in code points picks the allowance: 1 edit under 8, else 2.
    const uint64_t allowed = core::text::decode_utf8(d.brands[i]).size() < 8 ? 1 : 2;
    const uint64_t dist = lookalike::edit_distance(skel, core::text::decode_utf8(d.brand_skeletons[i]));
    // The strict less-than keeps the first brand reached on a tie, as the "dhll" table case
    // expects.
    if (dist <= allowed && (!best || dist < best->distance))
      best = LookalikeMatch{d.brands[i], lookalike::diff_positions(lower, core::text::decode_utf8(d.brands[i])), dist};
  }
  return best;
}

TEST(BrandLookalike, AgreesWithAFullScanOnMutatedBrands) {
  // A fixed seed makes the 400 mutated labels repeat across runs.
  std::mt19937 rng(20261216);
  const auto& brands = get().brands;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-";
  for (int n = 0; n < 400; ++n) {
    std::string label = brands[rng() % brands.size()];
    // Each label gets 1 to 3 edits; the loop stops early if deletions empty the label.
    for (int edits = 1 + rng() % 3; edits > 0 && !label.empty(); --edits) {
      const size_t at = rng() % label.size();
      switch (rng() % 4) {
        case 0: label[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: label.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: label.erase(at, 1); break;
        // A swap picked at the last character has no neighbour and leaves the label as it was.
        default: if (at + 1 < label.size()) std::swap(label[at], label[at + 1]);
      }
    }
    // The whole optional is compared, so the target, positions and distance must all agree.
    EXPECT_EQ(lookalike::brand_lookalike(label, get()), reference_brand_lookalike(label)) << label;
  }
}

// Returns n copies of s joined; n of 0 or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The sender is lower-cased before comparing, and a label equal to it gives nothing. With 20
// ligatures before them, the differing letters of "ab" against "ba" sit at positions 20 and 21, so
// positions count code points of the raw label, not of its long skeleton. In "exarnple-maill" the
// "rn" folds to "m", leaving distance 1, while positions 3, 4 and 13 still come from the raw text.
TEST(SenderLookalike, Labels) {
  struct Case {
    std::string label, sender;
    std::optional<LookalikeMatch> want;
  };
  // U+FDFA expands to 18 characters under NFKC, so these skeletons run to hundreds.
  const std::string ligatures = repeat("\xEF\xB7\xBA", 20);
  const Case cases[] = {
      {"harb0r", "harbor", LookalikeMatch{"harbor", {4}, 0}},
      {"harbour", "harbor", LookalikeMatch{"harbor", {5}, 1}},
      {"harb0r", "HARBOR", LookalikeMatch{"harbor", {4}, 0}},
      {"harbor", "Harbor", std::nullopt},
      {"harbourrr", "harbor", std::nullopt},
      {"abc", "abd", std::nullopt},  // skeleton too short
      {"harbor", "", std::nullopt},
      {"harb0r", std::string(64, 'h'), std::nullopt},
      {"examp1e-mail", "example-mail", LookalikeMatch{"example-mail", {5}, 0}},
      {"exarnple-maill", "example-mail", LookalikeMatch{"example-mail", {3, 4, 13}, 1}},
      {ligatures + "ab", ligatures + "ba", LookalikeMatch{ligatures + "ba", {20, 21}, 1}},
      {ligatures + "xyz", ligatures + "xy", LookalikeMatch{ligatures + "xy", {22}, 1}},
      {"q" + ligatures + "xyz", ligatures + "xy", LookalikeMatch{ligatures + "xy", {0, 23}, 2}},
      {"q" + ligatures + "abc", ligatures + "xy", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookalike::sender_lookalike(c.label, c.sender, get()), c.want) << c.label << " vs " << c.sender;
}

// Restricted edit distance: once a pair is swapped it is not edited again, so "ca" to "abc" costs
// 3 here.
TEST(EditDistance, OptimalStringAlignment) {
  struct Case {
    std::string a, b;
    uint64_t want;
  };
  const Case cases[] = {
      {"ab", "ba", 1},  {"", "abc", 3},           {"abc", "", 3},
      {"kitten", "sitting", 3},
      {"ca", "abc", 3},  // no edits of a swapped pair: restricted, not full Damerau-Levenshtein
      {"p\xD0\xB0y", "pay", 1},  // code points, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(lookalike::edit_distance(c.a, c.b), c.want) << c.a << "/" << c.b;
}

// Positions index the first string. Against an empty second string, every character of the first
// is listed. When either side has 64 characters, no positions are returned.
TEST(DiffPositions, WalkBackThroughTheTable) {
  struct Case {
    std::string a, b;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"paypa1", "paypal", {5}},
      {"pyapal", "paypal", {1, 2}},
      {"paypa", "paypal", {4}},
      {"xpaypal", "paypal", {0}},
      {"", "ab", {0}},
      {"ab", "", {0, 1}},
      {"p\xD0\xB0ypal", "paypal", {1}},
      {std::string(64, 'a'), "a", {}},
      {"a", std::string(64, 'a'), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lookalike::diff_positions(c.a, c.b), c.want) << c.a << "/" << c.b;
}

TEST(Skeleton, FoldsLookAlikesButNotSymbols) {
  const auto& map = get().confusables;
  EXPECT_EQ(features::data::skeleton(map, "rnicrosoft"), features::data::skeleton(map, "microsoft"));
  EXPECT_EQ(features::data::skeleton(map, "paypa1"), "paypal");
  EXPECT_NE(features::data::skeleton(map, "Micro$oft"), features::data::skeleton(map, "microsoft"));
  EXPECT_EQ(features::data::skeleton(map, "\xEF\xBD\x90" "aypal"), "paypal");  // fullwidth p via NFKC
}

// ASCII lookalikes such as '0', 'I' and '|' are kept; only listed non-ASCII characters are
// replaced.
TEST(FoldConfusables, OnlyNonAsciiCharactersAreReplaced) {
  const auto& map = get().confusables;
  EXPECT_EQ(features::data::fold_confusables(map, "m0I|"), "m0I|");
  EXPECT_EQ(features::data::fold_confusables(map, "p" + CYRILLIC_A + "ypal1"), "paypal1");
  EXPECT_EQ(features::data::fold_confusables(map, "\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");  // é is not listed
}

// Plain ASCII in any case is not disguised. A word with a Cyrillic letter spelling a brand is
// disguised unless that brand is the sender's. "harb0r" spells no listed brand.
TEST(DisguisedBrand, Words) {
  struct Case {
    std::string sender, token;
    bool want;
  };
  const Case cases[] = {
      {"", "Paypal", false},
      {"", "p" + CYRILLIC_A + "ypal", true},
      {"paypal", "p" + CYRILLIC_A + "ypal", false},  // the sender's own brand
      {"ebay", "p" + CYRILLIC_A + "ypal", true},
      {"", "", false},
      {"", "dh1", false},  // skeleton too short
      {"", "harb0r", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(features::data::is_disguised_brand(c.sender, c.token), c.want) << c.token << " sender " << c.sender;
}

}  // namespace
