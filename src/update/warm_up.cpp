/*
 * Scores the built-in message through the bundle's borrowed model with default verdict settings,
 * passing on the first error.
 */
#include "update/warm_up.h"

#include "explain/pipeline.h"

namespace update {

core::Result<void> warm_up(const infer::Bundle& bundle) {
  auto model = HALVESTA_TRY(explain::borrow_model(bundle));
  HALVESTA_TRY(explain::scan_message(model, explain::VerdictSettings{}, WARM_UP_MESSAGE));
  return {};
}

WarmUp warm_up_callback() { return &warm_up; }

}  // namespace update
