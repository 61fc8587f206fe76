#pragma once
// Decoders of the WHATWG Encoding Standard (https://encoding.spec.whatwg.org/),
// with replacement error mode and no byte-order-mark sniffing: a leading BOM is
// decoded as U+FEFF like any other character.
#include <optional>
#include <string>
#include <string_view>

#include "mail/encoding_tables.h"

namespace mail::encoding {

// Exact lookup of an already normalised label ("latin1", "utf-8");
// nullopt for a label the standard does not list.
std::optional<Encoding> lookup_label(std::string_view label);

// Decodes `bytes` into UTF-8; every malformed sequence becomes U+FFFD.
// The replacement encoding is decoded as UTF-8 here (callers map it first).
std::string decode(std::string_view bytes, Encoding e);

}  // namespace mail::encoding
