/*
 * Tests reading policies: parse_policy's object and array forms, its defaults and error messages,
 * load_policy's file checks and error contexts, read_thresholds, and the enum texts. TempFile
 * gives each load test its own file in the temporary directory. The name is built from the process
 * id and a per-process counter, and the file is deleted when the TempFile goes out of scope.
 */
#include "policy/policy_file.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "policy/policy_json.h"

namespace policy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    path_ = std::filesystem::temp_directory_path() / ("hv-policy-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter_++) + ".json");
    // The stream is a temporary, so the file is flushed and closed before the constructor returns,
    // and load_policy sees the whole text.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // One counter is shared by every TempFile in the process, so two files made in one test get
  // distinct names.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(PolicyFile, EmptyObjectIsTheDefaultPolicy) {
  auto p = parse_policy("{}");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Comparing with Policy{} and then field by field pins each default separately, so a changed
  // default names the field that moved.
  EXPECT_EQ(*p, Policy{});
  EXPECT_EQ(p->thresholds, std::nullopt);
  EXPECT_EQ(p->injection_threshold, 0.5);
  EXPECT_EQ(p->divergence_threshold, 0.2);
  EXPECT_EQ(p->mode, PolicyMode::Individual);
  EXPECT_EQ(p->reporting, ReportingLevel::Off);
  EXPECT_EQ(p->console_url, std::nullopt);
  EXPECT_EQ(p->allowed_origins, default_allowed_origins());
  EXPECT_EQ(p->transport, TransportMode::Http);
  EXPECT_TRUE(p->allow_senders.empty());
  EXPECT_TRUE(p->block_senders.empty());
}

TEST(PolicyFile, ReadsEveryField) {
  // Keys appear in reverse field order. reporting uses the one-key object form of an enum. Numbers
  // are written as 1e-1 and 1. An unknown key with nested content is skipped whole.
  auto p = parse_policy(R"( {
    "block_senders": ["evil.example"], "allow_senders": ["good.example"],
    "transport": "https-local-ca", "allowed_origins": ["https://a.example"],
    "console_url": "https://console.example", "reporting": {"metadata_and_reports": null},
    "mode": "company", "divergence_threshold": 1e-1, "injection_threshold": 1,
    "thresholds": [0.2, 0.8], "future_key": {"nested": [1, {"x": null}]}
  } )");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->thresholds, (Thresholds{0.2, 0.8}));
  EXPECT_EQ(p->injection_threshold, 1.0);
  EXPECT_EQ(p->divergence_threshold, 0.1);
  EXPECT_EQ(p->mode, PolicyMode::Company);
  EXPECT_EQ(p->reporting, ReportingLevel::MetadataAndReports);
  EXPECT_EQ(p->console_url, "https://console.example");
  EXPECT_EQ(p->allowed_origins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(p->transport, TransportMode::HttpsLocalCa);
  EXPECT_EQ(p->allow_senders, std::vector<std::string>{"good.example"});
  EXPECT_EQ(p->block_senders, std::vector<std::string>{"evil.example"});
}

TEST(PolicyFile, AbsentAndEmptyOriginsDiffer) {
  // An explicit empty list is kept empty, while an object lacking the key, as in the next line,
  // gets the default origins.
  EXPECT_TRUE(parse_policy(R"({"allowed_origins": []})")->allowed_origins.empty());
  EXPECT_EQ(parse_policy(R"({"thresholds": null})")->allowed_origins, default_allowed_origins());
  // For an optional field, null gives nullopt.
  EXPECT_EQ(parse_policy(R"({"console_url": null})")->console_url, std::nullopt);
}

TEST(PolicyFile, ArrayForm) {
  // Positions follow the record's field order: thresholds, injection, divergence, mode, reporting,
  // console URL, origins, transport, allow senders, block senders.
  auto full = parse_policy(R"([[0.1, 0.9], 0.6, 0.3, "company", "metadata", "https://c.example",
                              ["https://o.example"], "http", ["a.example"], ["b.example"]])");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->thresholds, (Thresholds{0.1, 0.9}));
  EXPECT_EQ(full->mode, PolicyMode::Company);
  EXPECT_EQ(full->block_senders, std::vector<std::string>{"b.example"});

  // Only the first two positions are given, so thresholds stays none and only injection_threshold
  // differs from the defaults.
  auto partial = parse_policy(R"([null, 0.6])");
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  Policy expected;
  expected.injection_threshold = 0.6;
  EXPECT_EQ(*partial, expected);  // trailing values take their defaults, origins included
  EXPECT_EQ(*parse_policy("[]"), Policy{});
}

TEST(PolicyFile, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A three-element thresholds array and an eleven-element policy array fail as trailing
  // characters, not as a length error. null for a required number or list is an invalid type,
  // unlike null for thresholds or console_url. 128 brackets inside the object reach 129 levels,
  // one past MAX_POLICY_DEPTH.
  const Case cases[] = {
      {R"({"mode": "individual", "mode": "company"})", "duplicate field `mode`"},
      {R"({"thresholds": {"suspicious": 0.1, "suspicious": 0.2, "dangerous": 0.9}})", "duplicate field `suspicious`"},
      {R"({"mode": "Company"})", "unknown variant `Company`, expected `individual` or `company`"},
      {R"({"reporting": "full"})",
       "unknown variant `full`, expected one of `off`, `metadata`, `metadata_and_reports`"},
      {R"({"transport": "https"})", "unknown variant `https`, expected `http` or `https-local-ca`"},
      {R"({"mode": {"company": 1}})", "invalid type"},
      {R"({"thresholds": [0.2]})", "invalid length 1, expected struct Thresholds with 2 elements"},
      {R"({"thresholds": [0.2, 0.8, 0.9]})", "trailing characters"},
      {R"({"thresholds": {"suspicious": 0.2}})", "missing field `dangerous`"},
      {R"({"injection_threshold": null})", "invalid type: null"},
      {R"({"injection_threshold": "0.5"})", "invalid type: string"},
      {R"({"allowed_origins": null})", "invalid type: null"},
      {R"({"block_senders": ["a.example", 1]})", "invalid type: integer `1`"},
      {R"({"console_url": 5})", "invalid type: integer `5`"},
      {R"([null, 0.5, 0.2, "individual", "off", null, [], "http", [], [], "eleventh"])", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"{} {}", "trailing characters"},
      {"\"policy\"", "invalid type: string"},
      {"{\"x\": " + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded"},
  };
  // Messages are matched by prefix because the reader appends the position " at line L column C".
  // Every case must also fail as InvalidInput.
  for (const auto& c : cases) {
    auto p = parse_policy(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_THAT(p.error().message(), StartsWith(c.error)) << c.text;
    EXPECT_THAT(p.error().message(), HasSubstr(" at line ")) << c.text;
    EXPECT_TRUE(p.error().is(core::ErrorKind::InvalidInput));
  }
  // 128 levels pass the reader (an unknown key's value nests 127 inside the record).
  EXPECT_TRUE(parse_policy("{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}").ok());
}

TEST(PolicyFile, LoadErrorsNameTheFile) {
  TempFile good(R"({"thresholds": {"suspicious": 0.4, "dangerous": 0.6}})");
  auto ok = load_policy(good.path());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->thresholds, (Thresholds{0.4, 0.6}));

  auto missing = load_policy("/no/such/policy.json");
  ASSERT_FALSE(missing.ok());
  // The context uses the path as given, followed by the system's error text and its code in
  // parentheses.
  EXPECT_EQ(missing.error().message(), "read policy /no/such/policy.json: No such file or directory (2)");

  // A lone 0xE9 byte is not valid UTF-8, so this file fails under the read context before any
  // parsing.
  TempFile latin1("{\"console_url\": \"caf\xe9\"}");
  auto bad_text = load_policy(latin1.path());
  ASSERT_FALSE(bad_text.ok());
  EXPECT_THAT(bad_text.error().message(), StartsWith("read policy " + latin1.path().string() + ": "));

  TempFile broken("{\n  \"mode\": \"Company\"\n}");
  auto parse = load_policy(broken.path());
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().message(), "parse policy " + broken.path().string() +
                                         ": unknown variant `Company`, expected `individual` or `company` at line 2 "
                                         "column 19");

  // Validation errors come back without the parse context.
  TempFile invalid(R"({"injection_threshold": 1.5})");
  auto v = load_policy(invalid.path());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "policy: injection_threshold must be within 0 and 1, got 1.5");
}

// policy.json may be replaced by any process of the user: a FIFO or a device
// is refused at once, a file past the cap before it is read whole, while a link
// to a regular file, as an administrator may set one up, is followed.
TEST(PolicyFile, OnlyABoundedRegularFileIsRead) {
  TempFile good(R"({"thresholds": {"suspicious": 0.4, "dangerous": 0.6}})");
  const auto dir = std::filesystem::path(good.path().string() + ".d");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(good.path(), dir / "link");
  // The wrapper around the MAX_POLICY_FILE_BYTES letters adds nine bytes, which is enough to pass
  // the cap.
  std::ofstream(dir / "big", std::ios::binary) << "{\"x\": \"" << std::string(MAX_POLICY_FILE_BYTES, 'a') << "\"}";
  auto linked = load_policy(dir / "link");
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_EQ(linked->thresholds, (Thresholds{0.4, 0.6}));
  for (const char* name : {"fifo", "zero"}) {
    auto p = load_policy(dir / name);
    ASSERT_FALSE(p.ok()) << name;
    // The link is followed before the type check, so the link to /dev/zero fails as not a regular
    // file, just like the fifo.
    EXPECT_EQ(p.error().message(), "read policy " + (dir / name).string() + ": not a regular file");
  }
  auto big = load_policy(dir / "big");
  ASSERT_FALSE(big.ok());
  // 1048576 is MAX_POLICY_FILE_BYTES written out.
  EXPECT_EQ(big.error().message(), "read policy " + (dir / "big").string() + ": larger than 1048576 bytes");
  // TempFile removes only its own file, so the directory holding the fifo, the links and the big
  // file is deleted here.
  std::filesystem::remove_all(dir);
}

TEST(PolicyFile, ReadThresholds) {
  // read_thresholds accepts null, the array form and the object form, skipping unknown keys in the
  // object. A short array or a string fails.
  EXPECT_EQ(*read_thresholds("null"), std::nullopt);
  EXPECT_EQ(*read_thresholds("[0.2, 0.8]"), (Thresholds{0.2, 0.8}));
  EXPECT_EQ(*read_thresholds(R"({"dangerous": 0.8, "suspicious": 0.2, "note": "x"})"), (Thresholds{0.2, 0.8}));
  EXPECT_FALSE(read_thresholds("[0.2]").ok());
  EXPECT_FALSE(read_thresholds("\"0.2\"").ok());
}

TEST(PolicyFile, EnumsAsText) {
  EXPECT_EQ(to_text(ReportingLevel::MetadataAndReports), "metadata_and_reports");
  EXPECT_EQ(to_text(TransportMode::HttpsLocalCa), "https-local-ca");
}

}  // namespace
}  // namespace policy
