/*
 * Turns policy JSON into a Policy. load_policy reads a size-capped regular file with links
 * followed, refuses text that is not UTF-8, parses it through parse_policy and then runs
 * validate_policy. parse_policy and read_thresholds only parse. Reader failures become
 * InvalidInput errors that keep the reader's message.
 */
#include "policy/policy_file.h"

#include "core/files.h"
#include "core/os_text.h"
#include "core/text.h"
#include "policy/policy_json.h"
#include "policy/validate.h"

namespace policy {

core::Result<Policy> parse_policy(std::string_view text) {
  auto policy = core::json::read<Policy>(text, core::json::ReadOptions{MAX_POLICY_DEPTH});
  if (!policy) return core::Error(core::ErrorKind::InvalidInput, policy.error().message());
  return policy;
}

core::Result<Policy> load_policy(const std::filesystem::path& path) {
  const std::string shown = core::display_path(path);
  auto text = HALVESTA_TRY(core::read_regular_file(path, MAX_POLICY_FILE_BYTES, /*follow_link=*/true),
      "read policy " + shown);
  if (!core::text::is_valid_utf8(text)) {
    return core::Error(core::ErrorKind::InvalidInput, "stream did not contain valid UTF-8")
        .context("read policy " + shown);
  }
  auto policy = HALVESTA_TRY(parse_policy(text), "parse policy " + shown);
  // No context is added here, so a validation message reaches the caller exactly as
  // validate_policy wrote it.
  HALVESTA_TRY(validate_policy(policy));
  return policy;
}

core::Result<std::optional<Thresholds>> read_thresholds(std::string_view text) {
  auto t = core::json::read<std::optional<Thresholds>>(text, core::json::ReadOptions{MAX_POLICY_DEPTH});
  if (!t) return core::Error(core::ErrorKind::InvalidInput, t.error().message());
  return t;
}

}  // namespace policy
