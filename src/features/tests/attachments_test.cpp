#include <gtest/gtest.h>

#include <string>

#include "features/attachments.h"
#include "features/data.h"

namespace {

using features::attachments::AttachmentFlags;
using features::attachments::analyse_attachment;

TEST(AnalyseAttachment, FlagsFromTheFileName) {
  struct Case {
    std::string name;
    std::string normalised;
    AttachmentFlags flags;  // double_ext, exec, archive, macro, html
  };
  const Case cases[] = {
      {"Invoice.PDF.exe", "Invoice.PDF.exe", {true, true, false, false, false}},
      {"report.pdf.txt", "report.pdf.txt", {}},
      {"backup.tar.gz", "backup.tar.gz", {false, false, true, false, false}},
      {"setup.command", "setup.command", {}},  // listed, but longer than five characters
      {"run.CMD", "run.CMD", {false, true, false, false, false}},
      {"photo.jpeg", "photo.jpeg", {}},
      {"Budget.XLSM", "Budget.XLSM", {false, false, false, true, false}},
      {"page.Htm", "page.Htm", {false, false, false, false, true}},
      {"page.shtml", "page.shtml", {false, false, false, false, true}},
      {"logo.svg", "logo.svg", {false, false, false, false, true}},
      {"disk.img", "disk.img", {false, false, true, false, false}},
      {"files.7z", "files.7z", {false, false, true, false, false}},
      {"readme", "readme", {}},
      {"name.", "name.", {}},
      {"x.ex_e", "x.ex_e", {}},
      {"", "", {}},
      {"a.pdf.exe ", "a.pdf.exe", {true, true, false, false, false}},  // normalisation drops the space
      {"a.pdf .exe", "a.pdf .exe", {false, true, false, false, false}},
      {"a.x.exe", "a.x.exe", {false, true, false, false, false}},  // one-letter middle part
      {"a.pdf.exe\n", "a.pdf.exe", {true, true, false, false, false}},
      {"a.pdf\u200B.exe", "a.pdf.exe", {true, true, false, false, false}},  // invisible character removed
      {"\uFF49nvoice.pdf.\uFF45\uFF58\uFF45", "invoice.pdf.exe", {true, true, false, false, false}},  // NFKC
  };
  const auto& data = features::data::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = analyse_attachment({c.name, "application/octet-stream", 7}, data);
    EXPECT_EQ(a.filename, c.normalised);
    EXPECT_EQ(a.flags, c.flags);
  }
}

TEST(AnalyseAttachment, MediaTypeAndSizePassThrough) {
  auto a = analyse_attachment({"files.zip", "text/plain", 1234}, features::data::get());
  EXPECT_EQ(a.mime, "text/plain");
  EXPECT_EQ(a.size, 1234u);
  EXPECT_TRUE(a.flags.archive);
}

}  // namespace
