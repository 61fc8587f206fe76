#pragma once
// The warm-up: one built-in message through the whole scoring path of a staged
// bundle, on an engine and tokenizer of its own that are discarded afterwards:
// the same scan as the offline one (explain/pipeline.h).
#include <functional>
#include <string_view>

#include "core/error.h"
#include "infer/bundle.h"

namespace update {

// A plain-text message with a sender, a recipient, a subject and one link.
inline constexpr std::string_view WARM_UP_MESSAGE =
    "From: Halvesta <warm-up@halvesta.invalid>\r\n"
    "To: user@halvesta.invalid\r\n"
    "Subject: Warm-up\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Please confirm your account details at https://www.example.com/login today.\r\n";

// Success when the bundle's model, tokenizer and input layout score the
// message; otherwise the first failing step's error.
core::Result<void> warm_up(const infer::Bundle& bundle);

using WarmUp = std::function<core::Result<void>(const infer::Bundle&)>;

// update::warm_up as the installer's warm-up.
WarmUp warm_up_callback();

}  // namespace update
