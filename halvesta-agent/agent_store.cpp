/*
 * Opens the agent's encrypted store with a key from the key loader, records a console enrolment in
 * the store's settings, and derives the name the console shows for this computer. open_agent_store
 * needs the key first and returns the loader's error when there is none. save_enrolment writes its
 * settings one after another and returns at the first failure, so a failed call can leave part of
 * them written.
 */
#include "agent_store.h"

#include <unistd.h>

#include <climits>

#include "core/text.h"
#include "platform/credentials.h"
#include "store/credentials.h"
#include "store/records.h"
#include "store/settings.h"

namespace halvesta_agent {

core::Result<store::StoreKey> load_store_key() {
  auto keyring = platform::open_keyring();
  return store::load_store_key(*keyring);
}

core::Result<std::unique_ptr<store::Store>> open_agent_store(const std::filesystem::path& data_dir) {
  auto key = load_store_key();
  if (!key) return std::move(key).error();
  return store::open(data_dir / store::STORE_FILE_NAME, *key);
}

core::Result<void> save_enrolment(store::Store& s, const report::Enrolment& enrolment) {
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"console.url", &enrolment.url},
                                   {"console.device_id", &enrolment.device_id},
                                   {"console.group", &enrolment.group}})
    if (auto r = store::set_setting(s, key, *value); !r) return r;
  if (auto r = store::set_secret_setting(s, "console.device_key", enrolment.device_key); !r) return r;
  // The export cursors start at the highest scan row id and feedback id already stored, so exports
  // resume after those rows.
  auto scans = store::max_scan_rowid(s);
  if (!scans) return std::move(scans).error();
  if (auto r = store::set_setting(s, "console.scan_cursor", std::to_string(*scans)); !r) return r;
  auto feedback = store::max_feedback_id(s);
  if (!feedback) return std::move(feedback).error();
  if (auto r = store::set_setting(s, "console.feedback_cursor", std::to_string(*feedback)); !r) return r;
  // The policy, its tag and the bundle target belong to an earlier console, so they are deleted.
  for (const char* key : {"console.policy", "console.policy_etag", "console.bundle_target"})
    if (auto r = store::delete_setting(s, key); !r) return r;
  return core::ok();
}

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  std::string raw;
  // One byte is held back so the name stays NUL-terminated even when it fills the buffer. If the
  // call fails, the name stays empty and becomes "unknown".
  if (::gethostname(buf, sizeof buf - 1) == 0) raw = buf;
  std::string out;
  size_t count = 0;
  for (char32_t c : core::text::decode_utf8(raw)) {
    // C0 controls and DEL through the C1 range are dropped and do not count toward the cap. The
    // cap counts code points, not bytes.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    if (++count > 255) break;
    core::text::append_utf8(out, c);
  }
  if (out.find_first_not_of(" \t") == std::string::npos) return "unknown";
  return out;
}

}  // namespace halvesta_agent
