// HTTP/1.1 over TLS.
#include "api/transport/http1_session.h"

namespace api::transport::detail {

// Instantiates the HTTP/1.1 session for TLS streams here, compiled apart from its plain-TCP form.
template void start_http1<TlsStream>(std::shared_ptr<Server>, std::shared_ptr<ConnSlot>, TlsStream,
                                     beast::flat_buffer, std::string);

}  // namespace api::transport::detail
