#pragma once
#include <string>
#include <vector>

namespace policy {

// The web origins that may call the local API when the policy names none, in
// this order: the three Outlook on the web addresses, Gmail, and the host of
// the Outlook add-in's pages.
std::vector<std::string> default_allowed_origins();

}  // namespace policy
