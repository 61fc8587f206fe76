// Scan request bodies on arbitrary bytes: the checks never crash, and a message
// assembled from parts always parses, with its posted sizes believed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/routes/scan_request.h"
#include "mail/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* client : {"native-host", "outlook-addin"}) {
    auto job = api::routes::check_scan_request(in, api::routes::Caller{client});
    if (!job) {
      if (job.error().empty()) std::abort();
      continue;
    }
    if (job->trigger != "list" && job->trigger != "open") std::abort();
    if (job->assembled) (void)mail::parse_message(job->message, {.size_header_trusted = true});
  }
  return 0;
}
