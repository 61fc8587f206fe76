/*
 * Tests the discovery readers through real files in a temporary folder. They cover
 * read_small_file's size, encoding and file-type limits, read_agent_json's member, number and
 * nesting rules, and read_port's digit and white-space rules. They also check the helpers that
 * build entry paths. Each case writes its text to the file and then reads it through the public
 * reader, so the file checks and the parser are both exercised.
 */
#include "paths/discovery.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace paths {
namespace {

using platform::testing::TempDir;

// Binary mode keeps bytes such as "\r\n" and invalid UTF-8 exactly as written.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Discovery, ReadSmallFileLimits) {
  TempDir tmp;
  // Exactly MAX_SMALL_FILE bytes is accepted and one more is refused, the boundary that reading
  // one extra byte detects.
  write(tmp / "exact", std::string(MAX_SMALL_FILE, 'a'));
  write(tmp / "over", std::string(MAX_SMALL_FILE + 1, 'a'));
  // A lone 0xe9 byte after ASCII is not valid UTF-8, so the whole file reads as none.
  write(tmp / "latin1", "caf\xe9");
  write(tmp / "empty", "");
  ASSERT_TRUE(read_small_file(tmp / "exact").has_value());
  EXPECT_EQ(read_small_file(tmp / "exact")->size(), MAX_SMALL_FILE);
  EXPECT_EQ(read_small_file(tmp / "over"), std::nullopt);
  EXPECT_EQ(read_small_file(tmp / "latin1"), std::nullopt);
  // An empty file is a value, the empty string, unlike a missing file or a folder.
  EXPECT_EQ(read_small_file(tmp / "empty"), "");
  EXPECT_EQ(read_small_file(tmp / "missing"), std::nullopt);
  EXPECT_EQ(read_small_file(tmp.path()), std::nullopt);
  // A FIFO must not block the reader.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(tmp / "fifo"), std::nullopt);
  // Nor a link to a device that never ends, nor a link at all.
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");
  EXPECT_EQ(read_small_file(tmp / "zero"), std::nullopt);
  std::filesystem::create_symlink(tmp / "exact", tmp / "link");
  // Even a link to a valid small file is refused, so the reader does not follow links.
  EXPECT_EQ(read_small_file(tmp / "link"), std::nullopt);
}

TEST(Discovery, ReadAgentJson) {
  struct Case {
    std::string text;
    std::optional<AgentEndpoint> expected;
  };
  // Inside the object: 128 levels in all pass, 129 do not.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Accepted forms include white space around the object, extra members and a repeated member.
  // Refusals cover a port given as a string, with a fraction, exponent or sign, or out of range,
  // including a value wider than 64 bits. They also cover a missing scheme, or one with the wrong
  // case, padding or null type, trailing text, excess nesting, an array, empty text, and a file
  // past the size limit.
  const Case cases[] = {
      {R"({"port": 8443, "scheme": "https", "pid": 12})", AgentEndpoint{"https", 8443}},
      {R"( {"scheme": "http", "port": 1} )" "\n", AgentEndpoint{"http", 1}},
      {R"({"port": 65535, "scheme": "http", "extra": )" + deep + "}", AgentEndpoint{"http", 65535}},
      {R"({"port": 1, "port": 2, "scheme": "http"})", AgentEndpoint{"http", 2}},  // the last one counts
      {R"({"port": "8443", "scheme": "https"})", std::nullopt},
      {R"({"port": 8080.0, "scheme": "https"})", std::nullopt},
      {R"({"port": 8e3, "scheme": "https"})", std::nullopt},
      {R"({"port": -1, "scheme": "https"})", std::nullopt},
      {R"({"port": 0, "scheme": "https"})", std::nullopt},
      {R"({"port": 65536, "scheme": "https"})", std::nullopt},
      {R"({"port": 18446744073709551617, "scheme": "https"})", std::nullopt},
      {R"({"port": 8443})", std::nullopt},
      {R"({"port": 8443, "scheme": "HTTP"})", std::nullopt},
      {R"({"port": 8443, "scheme": " https"})", std::nullopt},
      {R"({"port": 8443, "scheme": null})", std::nullopt},
      {R"({"port": 8443, "scheme": "https"} x)", std::nullopt},
      {R"({"port": 8443, "scheme": "https", "extra": )" + too_deep + "}", std::nullopt},
      {R"([8443, "https"])", std::nullopt},
      {"", std::nullopt},
      {R"({"port": 8443, "scheme": "https", "pad": ")" + std::string(MAX_SMALL_FILE, ' ') + "\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir data;
    write(data / "agent.json", c.text);
    EXPECT_EQ(read_agent_json(data.path()), c.expected) << c.text.substr(0, 80);
  }
  // A folder without agent.json reads as none as well.
  TempDir empty;
  EXPECT_EQ(read_agent_json(empty.path()), std::nullopt);
}

TEST(Discovery, ReadPort) {
  struct Case {
    std::string text;
    std::optional<uint16_t> expected;
  };
  // Up to five digits are taken, leading zeros included, so "00080" is 80 while six-digit "000080"
  // is refused; signs, inner white space and values over 65535 are refused too.
  const Case cases[] = {
      {"8443\n", 8443},   {"65535", 65535},    {"\t 80 \r\n", 80},  {"00080", 80},
      {"\u00a08443\u2003", 8443},  // Unicode white space is trimmed too
      {"65536", std::nullopt},  {"0", std::nullopt},  {"+80", std::nullopt}, {"-80", std::nullopt},
      {"123456", std::nullopt}, {"000080", std::nullopt}, {"", std::nullopt}, {"80 80", std::nullopt},
      {"８０", std::nullopt},   // full-width digits are not ASCII digits
  };
  for (const auto& c : cases) {
    TempDir data;
    write(data / "port", c.text);
    EXPECT_EQ(read_port(data.path()), c.expected) << c.text;
  }
}

// A folder that does not exist is enough here: the expected paths are just the names joined onto
// it.
TEST(Discovery, EntryPaths) {
  std::filesystem::path data = "/d/Halvesta";
  EXPECT_EQ(tls_dir(data), "/d/Halvesta/tls");
  EXPECT_EQ(native_host_token_path(data), "/d/Halvesta/native-host.token");
  EXPECT_EQ(local_ca_path(data), "/d/Halvesta/tls/orvik-local-ca.pem");
}

}  // namespace
}  // namespace paths
