/*
 * Defines why a bundle update failed and what a successful activation produced. A BundleError can
 * only be made through its static factories, since the constructor is private. Each factory sets a
 * kind and then either one or two strings or a payload, which is the console, load or I/O error it
 * wraps. The accessors expose the strings, and each payload accessor returns null when the payload
 * is of another type. BundleResult pairs any value type with this error.
 */
#pragma once
// Why a model bundle update failed, and what a successful activation left.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/error.h"
#include "infer/bundle_load_error.h"
#include "report/console_error.h"

namespace update {

// dir is the folder that holds the activated version. Equality compares both fields.
struct ActivatedBundle {
  std::string version;
  std::filesystem::path dir;  // bundles/<version>

  bool operator==(const ActivatedBundle&) const = default;
};

class BundleError {
 public:
  // Each kind has exactly one factory below, and message() gives each kind its own wording.
  enum class Kind : uint8_t { Assignment, Download, HashMismatch, Verify, VersionMismatch, WarmUp, NotListed, Write };

  // Only for result types that need a default value.
  BundleError() = default;

  static BundleError assignment(std::string rule) { return {Kind::Assignment, std::move(rule)}; }
  // Download, Verify and Write keep their cause in payload_ and leave both strings empty.
  static BundleError download(report::ConsoleError error) {
    BundleError e{Kind::Download, {}};
    e.payload_ = std::move(error);
    return e;
  }
  static BundleError hash_mismatch(std::string file) { return {Kind::HashMismatch, std::move(file)}; }
  static BundleError verify(infer::BundleLoadError error) {
    BundleError e{Kind::Verify, {}};
    e.payload_ = std::move(error);
    return e;
  }
  static BundleError version_mismatch(std::string assigned, std::string manifest) {
    return {Kind::VersionMismatch, std::move(assigned), std::move(manifest)};
  }
  static BundleError warm_up(std::string chain) { return {Kind::WarmUp, std::move(chain)}; }
  static BundleError not_listed(std::string file) { return {Kind::NotListed, std::move(file)}; }
  static BundleError write(core::Error io) {
    BundleError e{Kind::Write, {}};
    e.payload_ = std::move(io);
    return e;
  }

  Kind kind() const { return kind_; }
  // The rule (Assignment), file name (HashMismatch, NotListed), assigned
  // version (VersionMismatch) or warm-up chain (WarmUp).
  const std::string& subject() const { return first_; }
  // The manifest's version (VersionMismatch).
  const std::string& detail() const { return second_; }
  // Each returns null unless the error came from the factory that stores that payload type.
  const report::ConsoleError* console_error() const { return std::get_if<report::ConsoleError>(&payload_); }
  const infer::BundleLoadError* load_error() const { return std::get_if<infer::BundleLoadError>(&payload_); }
  const core::Error* io_error() const { return std::get_if<core::Error>(&payload_); }

  std::string message() const;

 private:
  // second_ defaults to empty. Only version_mismatch fills it, with the manifest's version.
  BundleError(Kind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  // This default makes a default-constructed error an Assignment error with no rule text.
  Kind kind_ = Kind::Assignment;
  std::string first_;
  std::string second_;
  // Holds monostate for the kinds that carry only strings.
  std::variant<std::monostate, report::ConsoleError, infer::BundleLoadError, core::Error> payload_;
};

template <class T>
using BundleResult = core::Result<T, BundleError>;

}  // namespace update
