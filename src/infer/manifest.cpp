/*
 * Tells the JSON reader how manifest.json maps onto the Manifest struct. Manifest text is read
 * with the manifest's own nesting limit, and the JSON reader's error is passed back unchanged.
 */
#include "core/json.h"
#include "infer/bundle.h"

namespace infer {

const core::json::Record<Manifest>& json_record(core::json::Tag<Manifest>) {
  // Built once on first use and shared. stream_budget, inputs, outputs, labels, trained_on and
  // eval are registered as optional; all other fields are required.
  static const auto record = core::json::Record<Manifest>("Manifest")
                                 .required("bundle_version", &Manifest::bundle_version)
                                 .required("model_name", &Manifest::model_name)
                                 .required("contract_version", &Manifest::contract_version)
                                 .required("feature_count", &Manifest::feature_count)
                                 .required("vocab_size", &Manifest::vocab_size)
                                 .required("max_sequence", &Manifest::max_sequence)
                                 .optional("stream_budget", &Manifest::stream_budget)
                                 .required("files", &Manifest::files)
                                 .optional("inputs", &Manifest::inputs)
                                 .optional("outputs", &Manifest::outputs)
                                 .optional("labels", &Manifest::labels)
                                 .required("thresholds", &Manifest::thresholds)
                                 .optional("trained_on", &Manifest::trained_on)
                                 .optional("eval", &Manifest::eval);
  return record;
}

core::Result<Manifest> parse_manifest(std::string_view text) {
  // Passes the depth limit, 127 with the outer object counting as level 1, so deeper nesting is
  // refused by the reader itself.
  return core::json::read<Manifest>(text, core::json::ReadOptions{MANIFEST_MAX_DEPTH});
}

}  // namespace infer
