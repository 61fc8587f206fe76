/*
 * Tests Bundle::load and related helpers against edited copies of the test bundle. Each case
 * copies the bundle into a fresh temporary folder and changes files or the manifest. It then
 * re-signs the manifest with a per-copy key that is the only trusted one, and compares the load
 * outcome, or the start of its error text, with the expected result. The expected texts also fix
 * which check reports first when several fail, for example hashes before the list of required
 * files.
 */
#include "infer/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "signer.h"
#include "test_bundle.h"

namespace infer {
namespace {

namespace fs = std::filesystem;
using Json = core::json::OrderedValue;
using testing::Signer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A private copy of the test bundle whose manifest the test edits and signs
// again with its own key.
class BundleDir {
 public:
  // An 8-byte random hex suffix keeps concurrent test folders apart. The constructor ends by
  // signing, so an unedited copy loads with the copy's own key.
  BundleDir() : path_(fs::temp_directory_path() / ("halvesta-bundle-" + core::hex_lower(core::random_bytes(8)))) {
    fs::copy(testing::test_bundle().dir, path_, fs::copy_options::recursive);
    manifest = Json::parse(*core::read_file(path_ / "manifest.json"));
    keys = {signer.key()};
    sign();
  }
  // The error_code overload makes removal failures silent instead of throwing from the destructor.
  ~BundleDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }

  // Writes `manifest` and signs it.
  void sign() { sign_text(manifest.dump(2) + "\n"); }
  // Signs the exact text written, so cases can sign malformed or duplicate-key JSON that dump()
  // would never produce.
  void sign_text(const std::string& text) {
    write("manifest.json", text);
    write("manifest.sig", signer.sign(text));
  }
  void write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(core::write_file_atomic(path_ / name, bytes).ok());
  }
  // Replaces a listed file and its hash in the manifest, then signs.
  void replace(const std::string& name, const std::string& bytes) {
    write(name, bytes);
    // The manifest gets the SHA-256 of the new bytes, so the replaced file passes the hash check
    // and the case tests its content instead.
    manifest["files"][name] = core::sha256_hex(bytes);
    sign();
  }
  std::string read(const std::string& name) const { return *core::read_file(path_ / name); }
  void remove(const std::string& name) { fs::remove_all(path_ / name); }

  // Loads against agent contract 0.5.0 with whatever keys the case left in keys.
  LoadResult<Bundle> load() const { return Bundle::load(path_, keys, "0.5.0"); }

  Signer signer;
  Json manifest;
  KeyList keys;

 private:
  fs::path path_;
};

std::string describe(const LoadResult<Bundle>& r) { return r.ok() ? "loaded" : r.error().message(); }

// A signature that does not check against any trusted key ends in this same text, whatever the
// reason.
constexpr const char* kUntrusted = "bundle signature invalid: manifest.json is not signed by a trusted key";

struct Case {
  const char* name;
  std::function<void(BundleDir&)> edit;
  std::string expected;  // "loaded", or the start of the error text
};

// Each case gets its own fresh folder, and SCOPED_TRACE names it in failures. StartsWith lets a
// case give only the stable start of texts whose tail comes from the system or the parser.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleDir dir;
    c.edit(dir);
    EXPECT_THAT(describe(dir.load()), StartsWith(c.expected));
  }
}

// Changing one byte of the manifest, signing with an unknown key, a legacy signature by the
// trusted key and an empty key list all give the untrusted text. A trusted key in second place
// still loads.
TEST(BundleLoad, PresenceAndSignature) {
  run_cases({
      {"as built", [](BundleDir&) {}, "loaded"},
      {"empty folder",
       [](BundleDir& d) {
         // Removes every entry, manifest.json included, so the expected error shows that the
         // manifest's presence is checked first.
         for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
       },
       "bundle file missing: manifest.json"},
      {"no signature", [](BundleDir& d) { d.remove("manifest.sig"); }, "bundle file missing: manifest.sig"},
      {"one byte of the manifest changed", [](BundleDir& d) { d.write("manifest.json", d.read("manifest.json") + " "); },
       kUntrusted},
      {"signed by an untrusted key",
       [](BundleDir& d) { d.write("manifest.sig", Signer().sign(d.read("manifest.json"))); }, kUntrusted},
      {"legacy signature by the trusted key",
       [](BundleDir& d) { d.write("manifest.sig", d.signer.sign(d.read("manifest.json"), true)); }, kUntrusted},
      {"no trusted keys", [](BundleDir& d) { d.keys.clear(); }, kUntrusted},
      {"second of two keys", [](BundleDir& d) { d.keys.insert(d.keys.begin(), Signer().key()); }, "loaded"},
      {"garbled signature", [](BundleDir& d) { d.write("manifest.sig", "untrusted comment: x\nRWQ=\n"); },
       "bundle signature invalid: manifest.sig: Invalid encoding in minisign data"},
      {"unknown signature algorithm",
       [](BundleDir& d) {
         // Rewrites only the second line: it decodes the line, changes byte 1, the second tag
         // byte, to 'X', and re-encodes it. The length stays at 74 bytes, so decoding gets past
         // the size check to the algorithm check.
         std::string sig = d.read("manifest.sig");
         size_t line = sig.find('\n') + 1;
         std::string raw = *core::base64::decode(sig.substr(line, sig.find('\n', line) - line));
         raw[1] = 'X';
         d.write("manifest.sig", sig.substr(0, line) + core::base64::encode(raw) + sig.substr(sig.find('\n', line)));
       },
       "bundle signature invalid: manifest.sig: This signature algorithm is not supported by this implementation"},
      {"signature not UTF-8", [](BundleDir& d) { d.write("manifest.sig", "untrusted comment: \xff\n"); },
       "bundle signature invalid: manifest.sig: I/O error: "},
      {"signature unreadable",
       [](BundleDir& d) {
         // A directory in place of the signature file makes reading fail. That error names
         // manifest.sig, while the manifest case below gives a plain io error.
         d.remove("manifest.sig");
         fs::create_directory(d.path() / "manifest.sig");
       },
       "bundle signature invalid: manifest.sig: I/O error: Is a directory (21)"},
      {"manifest unreadable",
       [](BundleDir& d) {
         d.remove("manifest.json");
         fs::create_directory(d.path() / "manifest.json");
       },
       "bundle io error: Is a directory (21)"},
  });
}

TEST(BundleLoad, ManifestContent) {
  // edit changes the parsed manifest and re-signs its dump. text edits the dumped text itself, for
  // input a JSON value cannot hold, such as duplicate keys or a leading byte-order mark.
  auto edit = [](std::function<void(Json&)> f) {
    return [f](BundleDir& d) {
      f(d.manifest);
      d.sign();
    };
  };
  auto text = [](std::function<std::string(std::string)> f) {
    return [f](BundleDir& d) { d.sign_text(f(d.manifest.dump(2))); };
  };
  const std::string json_error = "bundle json error in manifest.json: ";
  run_cases({
      {"unknown keys ignored", edit([](Json& m) { m["future"] = {{"nested", {1, 2, {{"x", nullptr}}}}}; }), "loaded"},
      {"repeated key", text([](std::string t) { return "{\"model_name\": \"orviknet\", " + t.substr(1); }),
       json_error + "duplicate field `model_name`"},
      {"repeated optional key", text([](std::string t) { return "{\"eval\": 1, " + t.substr(1); }),
       json_error + "duplicate field `eval`"},
      {"missing files", edit([](Json& m) { m.erase("files"); }), json_error + "missing field `files`"},
      {"null outputs", edit([](Json& m) { m["outputs"] = nullptr; }), json_error + "invalid type: null"},
      {"feature_count 55.0", text([](std::string t) {
         // The replaced span is 19 characters, exactly "feature_count": 55, so only the number
         // gains ".0". The error's tail is the parser's, so only the prefix is matched.
         return t.replace(t.find("\"feature_count\": 55"), 19, "\"feature_count\": 55.0");
       }),
       json_error},
      {"feature_count -1", edit([](Json& m) { m["feature_count"] = -1; }), json_error},
      {"byte-order mark", text([](std::string t) { return "\xEF\xBB\xBF" + t; }), json_error},
      {"text after the object", text([](std::string t) { return t + "\n \t\r\nx"; }), json_error},
      {"white space around", text([](std::string t) { return " \r\n\t" + t + "\n\n \t"; }), "loaded"},
      {"127 levels", edit([](Json& m) {
         // v starts as one empty array, and 125 wraps make 126 nested arrays. Inside the manifest
         // object that is 127 levels, which still loads.
         Json v = Json::array();
         for (int i = 0; i < 125; ++i) v = Json::array({v});
         m["eval"] = v;
       }),
       "loaded"},
      {"128 levels", edit([](Json& m) {
         // One more wrap gives 128 levels, which exceeds the recursion limit.
         Json v = Json::array();
         for (int i = 0; i < 126; ++i) v = Json::array({v});
         m["eval"] = v;
       }),
       json_error + "recursion limit exceeded"},
      {"not an object", text([](std::string) { return "\"orviknet\""; }), json_error + "invalid type: string"},
      {"short thresholds array", edit([](Json& m) { m["thresholds"] = {0.2}; }),
       json_error + "invalid length 1, expected struct Thresholds with 2 elements"},
      {"wrong model name case", edit([](Json& m) { m["model_name"] = "Orviknet"; }),
       "bundle manifest invalid: model_name Orviknet"},
      {"model name with trailing space", edit([](Json& m) { m["model_name"] = "orviknet "; }),
       "bundle manifest invalid: model_name orviknet "},
      {"compatible contract", edit([](Json& m) { m["contract_version"] = "0.5.3"; }), "loaded"},
      {"incompatible contract", edit([](Json& m) { m["contract_version"] = "0.6.0"; }),
       "contract_mismatch: bundle contract 0.6.0 does not match agent contract 0.5.0 (major and minor must be equal)"},
  });
}

// A manifest may also be a JSON array read by position. The copy's 14 values are collected in key
// order, which the ordered JSON type keeps.
TEST(BundleLoad, ManifestAsArray) {
  BundleDir d;
  Json values = Json::array();
  for (auto& [key, value] : d.manifest.items()) values.push_back(value);
  ASSERT_EQ(values.size(), 14u);
  values.erase(values.begin() + 12, values.end());  // 12 values: trained_on and eval take defaults
  d.sign_text(values.dump());
  auto r = d.load();
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r->manifest.trained_on, "");
  EXPECT_TRUE(r->manifest.eval.is_null());

  // Dropping the twelfth value leaves 11, which no longer loads, and the error names the full
  // count of 14.
  values.erase(values.begin() + 11);
  d.sign_text(values.dump());
  EXPECT_THAT(describe(d.load()), HasSubstr("expected struct Manifest with 14 elements"));
}

// Hashes match case-insensitively but otherwise exactly. Entries must be plain file names in the
// bundle folder, and unlisted entries are never opened.
TEST(BundleLoad, FilesAndHashes) {
  auto files = [](std::function<void(Json&)> f) {
    return [f](BundleDir& d) {
      f(d.manifest["files"]);
      d.sign();
    };
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  run_cases({
      {"hash in capitals", files([&](Json& f) { f["model.onnx"] = upper(f["model.onnx"]); }), "loaded"},
      {"hash with a leading space", files([](Json& f) { f["model.onnx"] = " " + f["model.onnx"].get<std::string>(); }),
       "bundle file hash mismatch: model.onnx"},
      {"hash one character short",
       files([](Json& f) { f["model.onnx"] = f["model.onnx"].get<std::string>().substr(1); }),
       "bundle file hash mismatch: model.onnx"},
      {"corrupt files reported in name order",
       [](BundleDir& d) {
         // Both model.onnx and calibration.json are corrupted, and the error names
         // calibration.json, the first in name order.
         d.write("model.onnx", "x");
         d.write("calibration.json", "{}");
       },
       "bundle file hash mismatch: calibration.json"},
      {"listed extra file absent", files([](Json& f) { f["extra.bin"] = core::sha256_hex(""); }),
       "bundle file missing: extra.bin"},
      {"listed extra file present",
       [](BundleDir& d) {
         d.write("extra.bin", "kept");
         d.manifest["files"]["extra.bin"] = core::sha256_hex("kept");
         d.sign();
       },
       "loaded"},
      {"unlisted entries are never read", [](BundleDir& d) { fs::create_directory(d.path() / "notes.txt"); },
       "loaded"},
      {"listed file unreadable",
       [](BundleDir& d) {
         // A listed directory passes the name check but fails when read, giving an io error.
         fs::create_directory(d.path() / "dir");
         d.manifest["files"]["dir"] = core::sha256_hex("");
         d.sign();
       },
       "bundle io error: Is a directory (21)"},
      {"labels not listed", files([](Json& f) { f.erase("labels.json"); }),
       "bundle manifest invalid: manifest does not list labels.json"},
      {"hash checks come before the required list",
       [](BundleDir& d) {
         // The case has both a bad hash and a missing required entry; only the hash mismatch is
         // reported.
         d.write("model.onnx", "x");
         d.manifest["files"].erase("labels.json");
         d.sign();
       },
       "bundle file hash mismatch: model.onnx"},
      {"empty files", files([](Json& f) { f = Json::object(); }),
       "bundle manifest invalid: manifest does not list model.onnx"},
      {"parent folder", files([](Json& f) { f["../model.onnx"] = f["model.onnx"]; }),
       "bundle manifest invalid: files entry ../model.onnx is not a file name in the bundle folder"},
      {"absolute path", files([](Json& f) { f["/etc/hostname"] = core::sha256_hex(""); }),
       "bundle manifest invalid: files entry /etc/hostname"},
      {"sub-folder", files([](Json& f) { f["sub/model.onnx"] = core::sha256_hex(""); }),
       "bundle manifest invalid: files entry sub/model.onnx"},
      {"dot", files([](Json& f) { f["."] = core::sha256_hex(""); }), "bundle manifest invalid: files entry ."},
  });
}

// The manifest text repeats model.onnx in files, and whichever hash comes later in the text is the
// one checked; both orders are tried.
TEST(BundleLoad, RepeatedFileNameKeepsTheLaterHash) {
  for (bool good_last : {true, false}) {
    BundleDir d;
    std::string text = d.manifest.dump(2);
    const std::string good = d.manifest["files"]["model.onnx"].get<std::string>();
    const std::string bad(64, '0');
    const std::string first = good_last ? bad : good;
    const std::string last = good_last ? good : bad;
    // 10 is the length of "files": {, so the inserted entry becomes the first member of files.
    size_t at = text.find("\"files\": {") + 10;
    text.insert(at, "\"model.onnx\": \"" + first + "\", ");
    // The inserted entry is 82 characters long, and its hash ends at at + 79. Searching from at +
    // 80 skips it, finds the original entry, and replaces that hash with last.
    text.replace(text.find(good, at + 80), 64, last);
    d.sign_text(text);
    EXPECT_EQ(describe(d.load()), good_last ? "loaded" : "bundle file hash mismatch: model.onnx");
  }
}

// labels5 lists five tactics, which does not match the calibration's temperature count, so the
// length check fails. Empty lists on both sides match and load.
TEST(BundleLoad, LabelsAndCalibration) {
  const std::string labels5 = R"({"types": [], "tactics": ["a", "b", "c", "d", "e"], "evidence": []})";
  run_cases({
      {"all lists empty",
       [](BundleDir& d) {
         d.replace("labels.json", R"({"types": [], "tactics": [], "evidence": []})");
         d.replace("calibration.json",
                   R"({"verdict": 1, "type": 1, "tactics": [], "url": 1, "sender": 1, "injection": 1})");
       },
       "loaded"},
      {"eight temperatures, five tactics", [&](BundleDir& d) { d.replace("labels.json", labels5); },
       "bundle manifest invalid: calibration.tactics length"},
      {"labels without evidence",
       [](BundleDir& d) { d.replace("labels.json", R"({"types": [], "tactics": []})"); },
       "bundle json error in labels.json: missing field `evidence`"},
      {"calibration not JSON", [](BundleDir& d) { d.replace("calibration.json", "{"); },
       "bundle json error in calibration.json: "},
  });
}

// The loaded bundle keeps the model and tokenizer bytes it hashed, which equal the files on disk.
// Its evidence list holds two labels per tactic plus one.
TEST(BundleLoad, KeepsWhatWasVerified) {
  BundleDir d;
  auto r = d.load();
  ASSERT_TRUE(r.ok()) << describe(r);
  const Bundle& b = *r;
  EXPECT_EQ(b.dir, d.path());
  EXPECT_EQ(b.model_path, d.path() / "model.onnx");
  EXPECT_EQ(b.tokenizer_path, d.path() / "tokenizer.json");
  ASSERT_TRUE(b.model_bytes && b.tokenizer_json);
  EXPECT_EQ(*b.model_bytes, d.read("model.onnx"));
  EXPECT_EQ(*b.tokenizer_json, d.read("tokenizer.json"));
  EXPECT_EQ(b.manifest.model_name, "orviknet");
  EXPECT_EQ(b.manifest.max_sequence, 512u);
  EXPECT_EQ(b.labels.tactics.size(), b.calibration.tactics.size());
  EXPECT_EQ(b.labels.evidence.size(), 2 * b.labels.tactics.size() + 1);
  EXPECT_EQ(b.manifest.files.size(), 4u);
}

// Keeps only seven keys plus thresholds, given as an object instead of an array. Every optional
// field comes back null, empty or as empty text.
TEST(BundleLoad, OnlyRequiredManifestKeys) {
  BundleDir d;
  Json m = Json::object();
  for (const char* key : {"bundle_version", "model_name", "contract_version", "feature_count", "vocab_size",
                          "max_sequence", "files"}) {
    m[key] = d.manifest[key];
  }
  m["thresholds"] = {{"suspicious", 0}, {"dangerous", 1}};
  d.manifest = m;
  d.sign();
  auto r = d.load();
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_TRUE(r->manifest.stream_budget.is_null());
  EXPECT_TRUE(r->manifest.inputs.is_null());
  EXPECT_TRUE(r->manifest.labels.is_null());
  EXPECT_TRUE(r->manifest.eval.is_null());
  EXPECT_TRUE(r->manifest.outputs.empty());
  EXPECT_EQ(r->manifest.trained_on, "");
  EXPECT_EQ(r->manifest.thresholds, (infer::Thresholds{0.0, 1.0}));
}

// The bundle built by the script verifies with the public key file it ships, and the built-in
// release keys do not trust it.
TEST(OpenBundle, VerifiesTheScriptBundleWithItsMinisignKey) {
  const auto& tb = testing::test_bundle();
  auto keys = parse_public_keys(*core::read_file(tb.public_key));
  ASSERT_TRUE(keys.ok());
  auto r = open_bundle(tb.dir, *keys);
  EXPECT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(describe(open_bundle(tb.dir, release_public_keys())), kUntrusted);
}

TEST(BundleLoadError, DisplayTexts) {
  EXPECT_EQ(BundleLoadError::json("labels.json", "trailing characters at line 1 column 3").message(),
            "bundle json error in labels.json: trailing characters at line 1 column 3");
  EXPECT_EQ(BundleLoadError::io("Permission denied").to_error().message(), "bundle io error: Permission denied");
}

// Each error kind survives added context, so callers can branch on the kind after wrapping.
TEST(BundleLoadError, KindsForCallers) {
  const std::pair<BundleLoadError, core::ErrorKind> cases[] = {
      {BundleLoadError::missing_file("model.onnx"), core::ErrorKind::NotFound},
      {BundleLoadError::io("Permission denied"), core::ErrorKind::Io},
      {BundleLoadError::hash("model.onnx"), core::ErrorKind::Corrupt},
      {BundleLoadError::signature("Signature verification failed"), core::ErrorKind::Corrupt},
      {BundleLoadError::contract_mismatch("0.4.0", "0.5.0"), core::ErrorKind::Unsupported},
  };
  for (const auto& [e, kind] : cases) EXPECT_EQ(e.to_error().context("open bundle").kind(), kind) << e.message();
}

// Expects the digest of "abc" in lowercase hex.
TEST(Sha256, HexIsLowerCase) {
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace infer
