// Reads "label<TAB>hex bytes" lines and writes, for each, the hex of the UTF-8
// that mail::decode_charset gives. Driven by charset_diff.js.
#include <iostream>
#include <string>

#include "core/encoding.h"
#include "mail/header_text.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return 2;
    auto bytes = core::hex_decode(std::string_view(line).substr(tab + 1));
    if (!bytes) return 2;
    std::cout << core::hex_lower(mail::decode_charset(*bytes, std::string_view(line).substr(0, tab))) << '\n';
  }
  return 0;
}
