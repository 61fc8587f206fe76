/*
 * Tests analyse_attachment on a table of file names, checking the normalised name and the flags
 * derived from it. A second test checks that the media type and size are copied through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/attachments.h"
#include "features/data.h"

namespace {

using features::attachments::AttachmentFlags;
using enum features::attachments::AttachmentFlag;
using features::attachments::analyse_attachment;

TEST(AnalyseAttachment, FlagsFromTheFileName) {
  struct Case {
    std::string name;
    std::string normalised;
    AttachmentFlags flags;
  };
  // The cases cover upper-case extensions, trailing white space, an invisible character and
  // full-width letters. The expected names show that these are removed or folded before the
  // extension checks. An inner space survives, and with it DoubleExt is no longer set while Exec
  // still is.
  const Case cases[] = {
      {"Invoice.PDF.exe", "Invoice.PDF.exe", {DoubleExt, Exec}},
      {"report.pdf.txt", "report.pdf.txt", {}},
      {"backup.tar.gz", "backup.tar.gz", {Archive}},
      {"setup.command", "setup.command", {}},  // listed, but longer than five characters
      {"run.CMD", "run.CMD", {Exec}},
      {"photo.jpeg", "photo.jpeg", {}},
      {"Budget.XLSM", "Budget.XLSM", {Macro}},
      {"page.Htm", "page.Htm", {Html}},
      {"page.shtml", "page.shtml", {Html}},
      {"logo.svg", "logo.svg", {Html}},
      {"disk.img", "disk.img", {Archive}},
      {"files.7z", "files.7z", {Archive}},
      {"readme", "readme", {}},
      {"name.", "name.", {}},
      {"x.ex_e", "x.ex_e", {}},
      {"", "", {}},
      {"a.pdf.exe ", "a.pdf.exe", {DoubleExt, Exec}},  // normalisation drops the space
      {"a.pdf .exe", "a.pdf .exe", {Exec}},
      {"a.x.exe", "a.x.exe", {Exec}},  // one-letter middle part
      {"a.pdf.exe\n", "a.pdf.exe", {DoubleExt, Exec}},
      {"a.pdf\u200B.exe", "a.pdf.exe", {DoubleExt, Exec}},  // invisible character removed
      {"\uFF49nvoice.pdf.\uFF45\uFF58\uFF45", "invoice.pdf.exe", {DoubleExt, Exec}},  // NFKC
  };
  const auto& data = features::data::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The media type and size stay the same in every case, so any difference in flags comes from
    // the name.
    auto a = analyse_attachment({c.name, "application/octet-stream", 7}, data);
    EXPECT_EQ(a.filename, c.normalised);
    EXPECT_EQ(a.flags, c.flags);
  }
}

TEST(AnalyseAttachment, MediaTypeAndSizePassThrough) {
  auto a = analyse_attachment({"files.zip", "text/plain", 1234}, features::data::get());
  EXPECT_EQ(a.mime, "text/plain");
  EXPECT_EQ(a.size, 1234u);
  // Archive comes from the .zip name even though the media type says text.
  EXPECT_TRUE(a.flags.has(Archive));
}

}  // namespace
