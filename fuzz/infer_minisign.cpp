// Minisign signature files, public keys and keys files from arbitrary bytes:
// decoding never crashes, and whatever decodes can be checked without crashing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infer/keys.h"
#include "infer/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sig = infer::minisign::decode_signature(in);
  auto key = infer::minisign::decode_public_key(in);
  if (sig.ok()) {
    infer::ReleaseKey probe;
    probe.key_id = sig->key_id;
    if (infer::minisign::verify(probe, *sig, in).ok()) std::abort();  // an all-zero key signs nothing
  }
  (void)key;
  (void)infer::parse_public_keys(in);
  return 0;
}
