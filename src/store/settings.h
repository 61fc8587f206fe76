#pragma once
// Settings: dotted keys with text values in the `meta` table ("console.url",
// "last_check.native-host" ...). A secret setting holds the lower-case hex of
// an encrypted blob of its text.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/store.h"

namespace store {

core::Result<std::optional<std::string>> get_setting(Store& s, std::string_view key);
core::Result<void> set_setting(Store& s, std::string_view key, std::string_view value);
// An absent key is no error.
core::Result<void> delete_setting(Store& s, std::string_view key);

// Fails "meta {key}: not hex", "meta {key}: " over the decryption failure, or
// "secret is not UTF-8"; the stored value stays as it is.
core::Result<std::optional<std::string>> get_secret_setting(Store& s, std::string_view key);
core::Result<void> set_secret_setting(Store& s, std::string_view key, std::string_view text);

}  // namespace store
