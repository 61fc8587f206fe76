#include "update/warm_up.h"

#include "explain/pipeline.h"

namespace update {

core::Result<void> warm_up(const infer::Bundle& bundle) {
  auto model = explain::borrow_model(bundle);
  if (!model) return std::move(model).error();
  auto scanned = explain::scan_message(*model, explain::VerdictSettings{}, WARM_UP_MESSAGE);
  if (!scanned) return std::move(scanned).error();
  return {};
}

WarmUp warm_up_callback() { return &warm_up; }

}  // namespace update
