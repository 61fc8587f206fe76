/*
 * Implements the fake keyring over an in-memory map keyed by service and user. Each of get, set
 * and remove first checks the lock, then the failure text registered for the entry's service or
 * for every service, and touches the map only after both pass. peek reads the map with no checks
 * at all. set counts every write that passes the checks and uses up a one-shot corruption when one
 * is armed.
 */
#include "platform/testing/credentials_fake.h"

namespace platform {

namespace {
constexpr std::string_view LOCKED = "the keyring is locked";
}

// A failure registered for the exact service wins over one registered under the empty service,
// which covers every entry; nullptr means the operation goes ahead.
const std::string* FakeCredentialStore::failure(const std::map<std::string, std::string>& f, const CredentialId& id) {
  if (auto it = f.find(id.service); it != f.end()) return &it->second;
  if (auto it = f.find(""); it != f.end()) return &it->second;
  return nullptr;
}

core::Result<std::optional<std::string>> FakeCredentialStore::get(const CredentialId& id) {
  if (locked_) return core::Error(core::ErrorKind::Unavailable, std::string(LOCKED));
  if (const auto* f = failure(get_failures_, id)) return core::Error(core::ErrorKind::Unavailable, *f);
  return peek(id);
}

core::Result<void> FakeCredentialStore::set(const CredentialId& id, std::string_view, std::string_view secret) {
  if (locked_) return core::Error(core::ErrorKind::Unavailable, std::string(LOCKED));
  if (const auto* f = failure(set_failures_, id)) return core::Error(core::ErrorKind::Unavailable, *f);
  ++writes_;
  // The armed corruption is used up by this write. The stored bytes replace the secret, or nullopt
  // erases the entry. The write is still counted and reported as success.
  if (corrupt_armed_) {
    corrupt_armed_ = false;
    if (corrupt_set_) entries_[key(id)] = *corrupt_set_;
    else entries_.erase(key(id));
    return {};
  }
  entries_[key(id)] = std::string(secret);
  return {};
}

core::Result<void> FakeCredentialStore::remove(const CredentialId& id) {
  if (locked_) return core::Error(core::ErrorKind::Unavailable, std::string(LOCKED));
  if (const auto* f = failure(remove_failures_, id)) return core::Error(core::ErrorKind::Unavailable, *f);
  // Only a removal that found an entry is counted; removing a missing entry still succeeds.
  if (entries_.erase(key(id)) > 0) ++deletes_;
  return {};
}

std::optional<std::string> FakeCredentialStore::peek(const CredentialId& id) const {
  auto it = entries_.find(key(id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
