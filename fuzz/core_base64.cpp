// Strict base64: whatever decodes must re-encode to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The round trip holds only if decoding accepts just the one canonical spelling of each byte
  // string. Any other text that decoded would re-encode differently and abort.
  if (auto d = core::base64::decode(in); d && core::base64::encode(*d) != in) std::abort();
  if (auto d = core::base64::decode_url(in); d && core::base64::encode_url(*d) != in) std::abort();
  // The sanitiser's output must be valid UTF-8 whatever the input.
  auto s = core::text::sanitize_utf8(in);
  if (!core::text::is_valid_utf8(s)) std::abort();
  (void)core::text::trim_space(s);
  return 0;
}
