#pragma once
// What is known of the sender before this message (features 52 to 54).
#include <cstdint>

namespace features {

// The scan service fills this from its store, the contract command from its
// options; offline scans and the model warm-up pass the default.
struct SenderHistory {
  uint32_t prior_message_count = 0;
  bool first_contact = false;
  bool name_seen_other_domain = false;
};

}  // namespace features
