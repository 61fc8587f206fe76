/*
 * Turns a BundleLoadError into its readable text and into the program-wide error kind. message()
 * fills in the file or text held in first_, and for Json and ContractMismatch also second_.
 */
#include "infer/bundle_load_error.h"

namespace infer {

std::string BundleLoadError::message() const {
  switch (kind_) {
    case Kind::MissingFile: return "bundle file missing: " + first_;
    case Kind::Io: return "bundle io error: " + first_;
    case Kind::Json: return "bundle json error in " + first_ + ": " + second_;
    case Kind::Signature: return "bundle signature invalid: " + first_;
    case Kind::Hash: return "bundle file hash mismatch: " + first_;
    case Kind::ContractMismatch:
      return "contract_mismatch: bundle contract " + first_ + " does not match agent contract " + second_ +
             " (major and minor must be equal)";
    case Kind::Invalid: return "bundle manifest invalid: " + first_;
  }
  // Reached only when kind_ holds a value outside the enumeration; the stored subject is returned
  // unchanged.
  return first_;
}

core::ErrorKind BundleLoadError::error_kind() const {
  switch (kind_) {
    case Kind::MissingFile: return core::ErrorKind::NotFound;
    case Kind::Io: return core::ErrorKind::Io;
    case Kind::ContractMismatch: return core::ErrorKind::Unsupported;
    // Json, Signature, Hash and Invalid all describe bad bundle content, so they share Corrupt.
    case Kind::Json:
    case Kind::Signature:
    case Kind::Hash:
    case Kind::Invalid: return core::ErrorKind::Corrupt;
  }
  return core::ErrorKind::Corrupt;
}

}  // namespace infer
