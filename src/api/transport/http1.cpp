// HTTP/1.1 over plain TCP (h2c and loopback HTTP).
#include "api/transport/http1_session.h"

namespace api::transport::detail {

template void start_http1<PlainStream>(std::shared_ptr<Server>, std::shared_ptr<ConnSlot>, PlainStream,
                                       beast::flat_buffer, std::string);

}  // namespace api::transport::detail
