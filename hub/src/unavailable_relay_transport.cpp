#include "hub/src/unavailable_relay_transport.h"

#include "hub/src/page_messages.h"

namespace cuevane::hub {

void UnavailableRelayTransport::stop() {
  listener_.page_message(relay_status_message("stopped"));
  listener_.transport_stopped(Transport::relay);
}

void UnavailableRelayTransport::report_unavailable() {
  listener_.page_message(relay_status_message("failed"));
  listener_.page_message(error_message(kRelayUnavailableText));
}

}  // namespace cuevane::hub
