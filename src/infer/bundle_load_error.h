#pragma once
// Why a folder is not a usable model bundle, as a plain value that callers may
// keep, log or wrap.
#include <string>
#include <utility>

#include "core/error.h"

namespace infer {

class BundleLoadError {
 public:
  enum class Kind {
    MissingFile,       // "bundle file missing: {file}"
    Io,                // "bundle io error: {os message}"
    Json,              // "bundle json error in {file}: {reader message}"
    Signature,         // "bundle signature invalid: {text}"
    Hash,              // "bundle file hash mismatch: {file}"
    ContractMismatch,  // bundle and agent contract versions differ in major or minor
    Invalid,           // "bundle manifest invalid: {text}"
  };

  static BundleLoadError missing_file(std::string file) { return {Kind::MissingFile, std::move(file)}; }
  static BundleLoadError io(std::string os_message) { return {Kind::Io, std::move(os_message)}; }
  static BundleLoadError json(std::string file, std::string source) {
    return {Kind::Json, std::move(file), std::move(source)};
  }
  static BundleLoadError signature(std::string text) { return {Kind::Signature, std::move(text)}; }
  static BundleLoadError hash(std::string file) { return {Kind::Hash, std::move(file)}; }
  static BundleLoadError contract_mismatch(std::string bundle, std::string agent) {
    return {Kind::ContractMismatch, std::move(bundle), std::move(agent)};
  }
  static BundleLoadError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The file name (MissingFile, Json, Hash), the bundle's contract version
  // (ContractMismatch), or the text of the other kinds.
  const std::string& subject() const { return first_; }
  // The JSON reader's message (Json) or the agent's contract version (ContractMismatch).
  const std::string& detail() const { return second_; }

  std::string message() const;
  // NotFound for a missing file, Io for a failed read, Unsupported for another
  // contract, Corrupt for the rest.
  core::ErrorKind error_kind() const;
  core::Error to_error() const { return core::Error(error_kind(), message()); }

  bool operator==(const BundleLoadError&) const = default;

 private:
  BundleLoadError(Kind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
};

// A value or a BundleLoadError.
template <typename T>
using LoadResult = core::Result<T, BundleLoadError>;

}  // namespace infer
