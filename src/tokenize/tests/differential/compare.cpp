// Compares the encoder with the reference library's output written by
// make_cases.py: every id and every character offset must agree.
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/files.h"
#include "tokenize/tokenizer_json.h"

// Beyond this many, mismatches are only counted.
constexpr int MAX_REPORTS = 20;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASES_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Holds the parsed tokenizers by file name, so each tokenizer file named by the cases is read
  // and loaded only once, on its first case.
  std::map<std::string, tokenizer_json::Tokenizer> tokenizers;
  std::ifstream in(dir + "/cases.jsonl");
  if (!in) {
    std::fprintf(stderr, "cannot read %s/cases.jsonl\n", dir.c_str());
    return 2;
  }
  std::string line;
  int cases = 0, failures = 0;
  // Each line is one case: a tokenizer file name, a text, and the expected ids and offsets.
  while (std::getline(in, line)) {
    auto c = nlohmann::json::parse(line);
    const std::string name = c["tokenizer"];
    auto it = tokenizers.find(name);
    if (it == tokenizers.end()) {
      // A tokenizer file that cannot be read or loaded stops the whole run with status 1, while a
      // failed encode only counts as one failed case.
      auto text = core::read_file(dir + "/" + name);
      if (!text) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), text.error().message().c_str());
        return 1;
      }
      auto tok = tokenizer_json::Tokenizer::from_json(*text);
      if (!tok) {
        std::fprintf(stderr, "%s: load failed: %s\n", name.c_str(), tok.error().message().c_str());
        return 1;
      }
      it = tokenizers.emplace(name, std::move(*tok)).first;
    }
    ++cases;
    const std::string text = c["text"];
    auto enc = it->second.encode(text);
    nlohmann::json got_ids = nlohmann::json::array(), got_offsets = nlohmann::json::array();
    // A failed encode leaves both lists empty, and its error message is printed with the report.
    if (enc) {
      for (uint32_t id : enc->ids) got_ids.push_back(id);
      for (auto [s, e] : enc->offsets) got_offsets.push_back({s, e});
    }
    if (!enc || got_ids != c["ids"] || got_offsets != c["offsets"]) {
      ++failures;
      if (failures > MAX_REPORTS) continue;
      // Long documents: show the tokens around the first difference only.
      const nlohmann::json& want_ids = c["ids"];
      const nlohmann::json& want_offsets = c["offsets"];
      // at stops at the first token whose id or offset differs, or at the end of the shorter list
      // when one is a prefix of the other.
      size_t at = 0;
      while (at < want_ids.size() && at < got_ids.size() && want_ids[at] == got_ids[at] &&
             want_offsets[at] == got_offsets[at]) {
        ++at;
      }
      // The window runs from three tokens before at to four after it: at 10 shows tokens 7 to 14,
      // and at 1 shows tokens 0 to 5.
      const size_t from = at > 3 ? at - 3 : 0;
      auto window = [&](const nlohmann::json& list) {
        nlohmann::json w = nlohmann::json::array();
        for (size_t i = from; i < list.size() && i < at + 5; ++i) w.push_back(list[i]);
        return w.dump();
      };
      // The replace handler turns invalid UTF-8, such as a character cut at byte 200, into
      // replacement characters instead of throwing.
      const std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
      std::fprintf(stderr, "MISMATCH %s on %s\n  from token %zu: want ids %s offsets %s\n  got ids %s offsets %s%s\n",
                   name.c_str(), nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(),
                   from, window(want_ids).c_str(), window(want_offsets).c_str(), window(got_ids).c_str(),
                   window(got_offsets).c_str(), enc ? "" : (" error: " + enc.error().message()).c_str());
    }
  }
  std::printf("%d of %d cases agree\n", cases - failures, cases);
  // Exit 0 needs every case to agree and at least one case, so an empty cases file fails.
  return failures == 0 && cases > 0 ? 0 : 1;
}
