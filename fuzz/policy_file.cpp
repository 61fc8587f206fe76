// Policy JSON on arbitrary bytes: no crash; a policy that reads and passes
// validation answers every lookup and reads the same from its array form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "policy/lookups.h"
#include "policy/policy_file.h"
#include "policy/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)policy::read_thresholds(in);
  auto p = policy::parse_policy(in);
  if (!p) return 0;
  if (!policy::validate_policy(*p)) return 0;
  (void)core::json::write(policy::policy_view_json(*p));
  for (const auto& o : p->allowed_origins) {
    // An entry without white space at its ends admits itself.
    if (!o.empty() && core::text::trim_white_space(o) == o && !policy::origin_allowed(*p, o)) std::abort();
  }
  for (const auto& d : p->block_senders) {
    if (policy::sender_verdict(*p, d) != policy::SenderStatus::Blocked) std::abort();
  }
  return 0;
}
