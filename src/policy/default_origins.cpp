#include "policy/default_origins.h"

namespace policy {

std::vector<std::string> default_allowed_origins() {
  return {
      "https://outlook.office.com",     // Outlook on the web, work and school accounts
      "https://outlook.office365.com",  // its older Office 365 address
      "https://outlook.live.com",       // personal accounts
      "https://mail.google.com",        // Gmail
      "https://addin.halvesta.app",     // the Outlook add-in's own pages
  };
}

}  // namespace policy
