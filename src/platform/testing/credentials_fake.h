#pragma once
// An in-memory credential store for tests, with switches for the failures a
// real keyring shows (locked, unreachable, a refused write or delete).
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials.h"

namespace platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  core::Result<std::optional<std::string>> get(const CredentialId& id) override;
  core::Result<void> set(const CredentialId& id, std::string_view label, std::string_view secret) override;
  core::Result<void> remove(const CredentialId& id) override;

  // Test controls. A failure text set for an entry (or for all entries when
  // `service` is empty) makes that operation fail with it, kind Unavailable.
  void put(const CredentialId& id, std::string secret) { entries_[key(id)] = std::move(secret); }
  std::optional<std::string> peek(const CredentialId& id) const;
  void lock() { locked_ = true; }
  void fail_get(std::string service, std::string text) { get_failures_[std::move(service)] = std::move(text); }
  void fail_set(std::string service, std::string text) { set_failures_[std::move(service)] = std::move(text); }
  void fail_remove(std::string service, std::string text) { remove_failures_[std::move(service)] = std::move(text); }
  // The next `set` stores these bytes instead of the given ones (a keyring that
  // mangles or drops what it was given).
  void corrupt_next_set(std::optional<std::string> stored) { corrupt_set_ = std::move(stored); corrupt_armed_ = true; }
  int writes() const { return writes_; }
  int deletes() const { return deletes_; }

 private:
  static std::pair<std::string, std::string> key(const CredentialId& id) { return {id.service, id.user}; }
  static const std::string* failure(const std::map<std::string, std::string>& f, const CredentialId& id);

  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<std::string, std::string> get_failures_, set_failures_, remove_failures_;
  std::optional<std::string> corrupt_set_;
  bool corrupt_armed_ = false;
  bool locked_ = false;
  int writes_ = 0;
  int deletes_ = 0;
};

}  // namespace platform
