/*
 * Builds the readable text of a BundleError from its kind, its strings and its payload.
 */
#include "update/bundle_error.h"

namespace update {

// The payload accessors are dereferenced unchecked because the Download, Verify and Write
// factories each store the matching payload type. A default-constructed error reads as an
// Assignment with an empty rule, and the trailing return covers a kind outside the enumerators.
std::string BundleError::message() const {
  switch (kind_) {
    case Kind::Assignment:
      return "the bundle assignment is not usable: " + first_;
    case Kind::Download:
      return "download failed: " + report::console_error_text(*console_error());
    case Kind::HashMismatch:
      return first_ + " does not match the hash the console gave";
    case Kind::Verify:
      return "the bundle does not verify: " + load_error()->message();
    case Kind::VersionMismatch:
      return "the console assigned " + first_ + " but the manifest says " + second_;
    case Kind::WarmUp:
      return "the model did not warm up: " + first_;
    case Kind::NotListed:
      return first_ + " is not listed in the signed manifest";
    case Kind::Write:
      return "bundle files could not be written: " + io_error()->message();
  }
  return {};
}

}  // namespace update
