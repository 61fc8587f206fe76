// halvesta-nm-host: the native-messaging host that browsers start for the
// webmail extension. It relays each request to the agent's local API.
#include <csignal>

#include "host.h"

int main() {
  // A browser that closes the pipe makes writes fail with EPIPE, which ends the
  // run quietly; the signal would end it with no chance to tell the two apart.
  std::signal(SIGPIPE, SIG_IGN);
  return halvesta_nm_host::run_host();
}
