#include "features/attachments.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>

#include "core/text.h"
#include "features/normalize.h"

namespace features::attachments {
namespace {

constexpr std::array<std::string_view, 7> ARCHIVE_EXTS = {"7z", "gz", "zip", "rar", "iso", "img", "tar"};
constexpr std::array<std::string_view, 5> MACRO_EXTS = {"docm", "xlsm", "pptm", "dotm", "xltm"};
constexpr std::array<std::string_view, 4> HTML_EXTS = {"htm", "html", "shtml", "svg"};

// Longer tails ("setup.command") never count as an extension.
constexpr size_t MAX_EXT_BYTES = 5;

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  for (auto e : set)
    if (e == ext) return true;
  return false;
}

const RE2& double_ext_pattern() {
  // RE2's `$` is the end of the text, so a trailing line feed defeats the match.
  static const RE2 re(R"(\.[a-z0-9]{2,4}\.([a-z0-9]{2,4})$)");
  if (!re.ok()) std::abort();  // a fixed pattern: only a programming error gets here
  return re;
}

// The text after the last '.', when it is 1 to 5 of a-z and 0-9; else empty.
std::string_view extension_of(std::string_view lower_name) {
  auto dot = lower_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto ext = lower_name.substr(dot + 1);
  if (ext.empty() || ext.size() > MAX_EXT_BYTES) return {};
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  return ext;
}

}  // namespace

AttachmentFlags name_flags(std::string_view normalized_name, const data::FeatureData& data) {
  AttachmentFlags flags;
  const std::string lower = core::text::to_lower(normalized_name);
  std::string last;
  if (RE2::PartialMatch(lower, double_ext_pattern(), &last))
    flags.set(AttachmentFlag::DoubleExt, data.exec_exts.contains(last));
  auto ext = extension_of(lower);
  if (ext.empty()) return flags;
  flags.set(AttachmentFlag::Exec, data.exec_exts.contains(std::string(ext)));
  flags.set(AttachmentFlag::Archive, contains(ARCHIVE_EXTS, ext));
  flags.set(AttachmentFlag::Macro, contains(MACRO_EXTS, ext));
  flags.set(AttachmentFlag::Html, contains(HTML_EXTS, ext));
  return flags;
}

AttachmentFeatures analyse_attachment(const mail::MailAttachment& attachment,
                                      const data::FeatureData& data) {
  AttachmentFeatures out;
  out.filename = normalize::normalize_text(attachment.filename, normalize::NormalizeMode::Plain, "").text;
  out.flags = name_flags(out.filename, data);
  out.mime = attachment.mime;
  out.size = attachment.size;
  return out;
}

}  // namespace features::attachments
