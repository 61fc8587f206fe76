// Console URLs and console answers on arbitrary bytes: no crash; an accepted
// URL is a fixed point of the rules and keeps to their form; a mapped answer
// keeps its status class.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto url = report::parse_console_url(in)) {
    if (url->rfind("https://", 0) != 0 || url->back() == '/') std::abort();
    if (url->find_first_of("?# \t\r\n") != std::string::npos) std::abort();
    auto again = report::parse_console_url(*url);
    if (!again || *again != *url) std::abort();
  }
  if (size < 2) return 0;
  const uint16_t status = static_cast<uint16_t>(data[0] << 8 | data[1]);
  auto answer = report::map_answer({status, std::string(in.substr(2))});
  if (answer.ok() != (status >= 200 && status <= 299)) std::abort();
  if (!answer && answer.error().kind == report::ConsoleError::Kind::Refused &&
      (status < 400 || status > 499 || status == 401))
    std::abort();
  return 0;
}
