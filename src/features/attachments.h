#pragma once
// Attachment analysis by file name alone: the content is never read.
#include <cstdint>
#include <string>
#include <string_view>

#include "features/data.h"
#include "mail/message.h"

namespace features::attachments {

struct AttachmentFlags {
  bool double_ext = false;  // two extensions, the last one executable ("a.pdf.exe")
  bool exec = false;        // executable or script extension
  bool archive = false;     // archive or disk image
  bool macro = false;       // macro-enabled document or template
  bool html = false;        // web page or SVG
  bool operator==(const AttachmentFlags&) const = default;
};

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
