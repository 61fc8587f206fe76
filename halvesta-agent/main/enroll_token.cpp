/*
 * Returns the option itself, or for "-" reads the whole stream and trims white space from both
 * ends.
 */
#include "main/enroll_token.h"

#include <iterator>

namespace halvesta_agent {

core::Result<std::string> enrolment_token(const std::string& option, std::istream& in) {
  if (option != "-") return option;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return core::Error(core::ErrorKind::Io, "read the token from standard input");
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  // Input of only white space, such as "\n", gives the empty token, not an error.
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

}  // namespace halvesta_agent
