/*
 * Tests the parsers behind the feature data (list files, the confusables table and the public
 * suffix list) on small inline texts. It then checks the record from get() against the counts in
 * manifest.json, checks that brands and their skeleton index line up, checks the ASCII sources in
 * the confusable map, and checks that concurrent first calls see one record.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "features/data.h"
#include "features/normalize.h"
#include "features/skeleton.h"

namespace {

using namespace features::data;

TEST(ListFormat, TrimsLowerCasesAndDropsComments) {
  const std::string text =
      "# header\n"
      "  MiXed.COM \t # trailing comment\r\n"
      "\n"
      "   \n"
      "#only a comment\n"
      "\xC3\x89T\xC3\x89\n"  // "ÉTÉ" lower-cases fully
      "dup\n"
      "dup\n"
      "last-without-newline";
  // Both "dup" lines stay and the last line needs no line feed: parse_list_file trims, lower-cases
  // and drops comments and blank lines, but does not deduplicate.
  const std::vector<std::string> want = {"mixed.com", "\xC3\xA9t\xC3\xA9", "dup", "dup", "last-without-newline"};
  EXPECT_EQ(parse_list_file(text), want);
  EXPECT_TRUE(parse_list_file("").empty());
}

TEST(Confusables, ParsesFieldsAndSkipsBadLines) {
  const std::string text =
      "\xEF\xBB\xBF" "0430 ;\t0061 ;\tMA\t# ( a ) first line behind a byte-order mark\n"
      "0430 ;\t0062 ;\tMA\n"            // a later line for the same source loses
      "+00E6 ; 0061 0065 ; MA\n"         // '+' accepted, two-character target
      "D800 ; 0061 ; MA\n"               // surrogate source
      "110000 ; 0061 ; MA\n"             // beyond U+10FFFF
      "0041 ; 0061 zz ; MA\n"            // one bad target piece
      "0042 ; ; MA\n"                    // no target at all
      "0043 0044 ; 0061 ; MA\n"          // two source code points
      "no separator here\n"
      "006D ; 0072 006E\r\n";            // no type field, CRLF
  const ConfusableMap map = parse_confusables(text);
  // Ten lines leave three entries. The first 0430 line beats the later one. Lines with a surrogate
  // or out-of-range source, a bad or empty target, two sources or no ';' are dropped. A line
  // without a type field is still kept.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(U'\u0430'), "a");
  EXPECT_EQ(map.at(U'\u00E6'), "ae");
  EXPECT_EQ(map.at(U'm'), "rn");
}

TEST(PublicSuffixList, SortsRulesIntoKindsAndCountsLabels) {
  const std::string text =
      "// ===BEGIN ICANN DOMAINS===\n"
      "com\n"
      "  CO.UK   trailing words are ignored\n"
      "*.ck\n"
      "!www.ck\n"
      "\xE5\x85\xAC\xE5\x8F\xB8.cn\n"  // 公司.cn
      "/ a single slash is a rule, not a comment\n"
      "a.b.c.d.e\n"
      "// ===BEGIN PRIVATE DOMAINS===\n"
      "*.x.y.z.w.v.u\n";
  const PublicSuffixRules psl = parse_public_suffix_list(text);
  // Rules are lower-cased and cut at the first white space, and non-ASCII labels are stored in
  // punycode. A lone '/' is a rule, because only "//" starts a comment.
  EXPECT_EQ(psl.rules, (TextSet{"com", "co.uk", "xn--55qx5d.cn", "/", "a.b.c.d.e"}));
  // Wildcards are stored without the "*." prefix, and exceptions without the '!'.
  EXPECT_EQ(psl.wildcards, (TextSet{"ck", "x.y.z.w.v.u"}));
  EXPECT_EQ(psl.exceptions, (TextSet{"www.ck"}));
  // Seven comes from the six labels of the private wildcard plus its '*'.
  EXPECT_EQ(psl.max_labels, 7u);
}

TEST(FeatureData, EmbeddedListsMatchTheManifest) {
  std::ifstream in(std::string(HALVESTA_SOURCE_DIR) + "/src/features/data/manifest.json");
  ASSERT_TRUE(in) << "manifest.json not found";
  const auto manifest = nlohmann::json::parse(in);
  const auto& r = manifest.at("resources");
  const FeatureData& d = get();

  const std::pair<const char*, size_t> counts[] = {
      {"confusables.txt", d.confusables.size()},
      {"brands.txt", d.brands.size()},
      {"shorteners.txt", d.shorteners.size()},
      {"email_service_providers.txt", d.email_service_providers.size()},
      {"freemail.txt", d.freemail.size()},
      {"risky_tlds.txt", d.risky_tlds.size()},
      {"exec_exts.txt", d.exec_exts.size()},
  };
  for (const auto& [name, have] : counts) {
    const auto& entry = r.at(name);
    // The manifest's "distinct" count is used when it is present, else "entries".
    const size_t want = entry.contains("distinct") ? entry.at("distinct").get<size_t>() : entry.at("entries").get<size_t>();
    EXPECT_EQ(have, want) << name;
    // Prints the counts and their sources to the test log.
    std::cout << name << ": " << have << " entries (" << entry.at("source").get<std::string>() << ")\n";
  }
  const auto& psl = r.at("public_suffix_list.dat");
  EXPECT_EQ(d.public_suffixes.rules.size(), psl.at("rules").get<size_t>());
  EXPECT_EQ(d.public_suffixes.wildcards.size(), psl.at("wildcards").get<size_t>());
  EXPECT_EQ(d.public_suffixes.exceptions.size(), psl.at("exceptions").get<size_t>());
  EXPECT_EQ(d.public_suffixes.max_labels, psl.at("max_labels").get<uint64_t>());
  std::cout << "public_suffix_list.dat " << psl.at("version").get<std::string>() << ": "
            << d.public_suffixes.rules.size() << " plain, " << d.public_suffixes.wildcards.size() << " wildcard, "
            << d.public_suffixes.exceptions.size() << " exception rules\n";

  const auto letters = features::normalize::CONFUSABLE_LETTERS;
  EXPECT_EQ(letters.size(), manifest.at("confusable_letters").at("entries").get<size_t>());
  // is_confusable_letter binary-searches this list, so it must be sorted.
  EXPECT_TRUE(std::is_sorted(letters.begin(), letters.end()));
  std::cout << "CONFUSABLE_LETTERS: " << letters.size() << "\n";
}

TEST(FeatureData, BrandsAndTheirSkeletonsLineUp) {
  const FeatureData& d = get();
  ASSERT_EQ(d.brands.size(), d.brand_skeletons.size());
  // With brand_set as large as brands, the brand list has no duplicates.
  EXPECT_EQ(d.brand_set.size(), d.brands.size());
  EXPECT_TRUE(std::is_sorted(d.brands.begin(), d.brands.end()));
  // Every brand has a skeleton of its own, so the index never names two brands.
  EXPECT_EQ(d.skeleton_index.size(), d.brands.size());
  for (const auto& [skel, positions] : d.skeleton_index) EXPECT_EQ(positions.size(), 1u) << skel;
  // brand_skeletons[i] is the skeleton of brands[i], and the index maps it back to i.
  for (size_t i = 0; i < d.brands.size(); ++i)
    EXPECT_EQ(d.skeleton_index.at(d.brand_skeletons[i]).front(), i);
}

TEST(FeatureData, AsciiConfusableSources) {
  const FeatureData& d = get();
  std::set<char32_t> ascii;
  for (const auto& [cp, target] : d.confusables)
    if (cp < 0x80) ascii.insert(cp);
  // Only these eight ASCII characters are sources in the map. skeleton replaces them, while
  // fold_confusables leaves all ASCII unchanged.
  EXPECT_EQ(ascii, (std::set<char32_t>{U'"', U'%', U'0', U'1', U'I', U'`', U'm', U'|'}));
  EXPECT_EQ(d.confusables.at(U'"'), "''");
  EXPECT_EQ(d.confusables.at(U'0'), "O");
  EXPECT_EQ(d.confusables.at(U'm'), "rn");
}

TEST(FeatureData, ConcurrentFirstCallersShareOneRecord) {
  std::vector<const FeatureData*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first get(), and each must see the same address that a later call
  // returns.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &get(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &get());
}

}  // namespace
