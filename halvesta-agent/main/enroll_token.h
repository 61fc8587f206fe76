#pragma once
// The enrolment token of `enroll --token`: "-" reads it from standard input, so
// that it need not stand on a command line other processes can read.
#include <istream>
#include <string>

#include "core/error.h"

namespace halvesta_agent {

// `option` itself, or for "-" all of `in` with white space trimmed from both ends.
core::Result<std::string> enrolment_token(const std::string& option, std::istream& in);

}  // namespace halvesta_agent
