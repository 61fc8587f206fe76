// The whole way from raw message bytes to the printed contract document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "features/contract.h"
#include "features/message_features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes), size);
  const auto features = features::analyse_message(raw, {});
  const std::string text = features::contract_text(features);
  if (text.empty() || text.back() != '\n') __builtin_trap();
  return 0;
}
