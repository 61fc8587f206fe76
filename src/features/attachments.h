#pragma once
// Attachment analysis by file name alone: the content is never read.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/flags.h"
#include "features/data.h"
#include "mail/message.h"

namespace features::attachments {

enum class AttachmentFlag : uint8_t {
  DoubleExt,  // two extensions, the last one executable ("a.pdf.exe")
  Exec,       // executable or script extension
  Archive,    // archive or disk image
  Macro,      // macro-enabled document or template
  Html,       // web page or SVG
};
using AttachmentFlags = core::FlagSet<AttachmentFlag>;

// The word of each flag in JSON output, in AttachmentFlag order.
inline constexpr std::array<std::string_view, 5> ATTACHMENT_FLAG_WORDS = {"double_ext", "exec", "archive", "macro",
                                                                          "html"};

struct AttachmentFeatures {
  std::string filename;  // normalised (Plain, no sender label)
  std::string mime;      // as the parser found it
  uint64_t size = 0;     // as the parser found it
  AttachmentFlags flags;
  bool operator==(const AttachmentFeatures&) const = default;
};

// Flags of a file name that is already normalised.
AttachmentFlags name_flags(std::string_view normalized_name, const data::FeatureData& data);

// Never fails: a missing name gives an empty filename and no flag.
AttachmentFeatures analyse_attachment(const mail::MailAttachment& attachment,
                                      const data::FeatureData& data);

}  // namespace features::attachments
