#pragma once
// Skeletons: text reduced so that look-alike characters become the same ones.
//
// A skeleton is lower-case, NFKC, each listed character replaced once by its
// confusable prototype, lower-case again. It differs from the UTS #39 skeleton (NFD)
// on purpose; brand skeletons are built the same way, so both sides agree.
#include <string>
#include <string_view>

#include "features/data.h"

namespace features::data {

std::string skeleton(const ConfusableMap& confusables, std::string_view text);

// Every non-ASCII character the map lists is replaced by its prototype; no case
// change, no normalisation. All-ASCII text comes back unchanged.
std::string fold_confusables(const ConfusableMap& confusables, std::string_view text);

// The token spells some brand other than `sender_label` in look-alike characters:
// it is not itself a brand, its skeleton is longer than 3 characters and is the
// skeleton of a brand that differs from `sender_label`.
bool is_disguised_brand(std::string_view sender_label, std::string_view token);

}  // namespace features::data
