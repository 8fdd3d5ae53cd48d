// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Real receipts with the driver's defaults alone, under the real CUPS chain:
// cupsfilter, and queues of a private cupsd, for the normal and the TELVANE
// model.  Each job's bytes are played on the printer model and the paper
// is measured: pages and cuts, the blank paper fed before the first
// printed row, how long the print is and where it lies across the 512 dots.
// CUPS's test page and banner pages come out as the driver's short pages.
#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "expect.h"
#include "png_file.h"
#include "private_cups.h"
#include "receipt_printer.h"

using namespace harness;
using namespace expect;

namespace {

constexpr double kDotsPerMm = 180 / 25.4;

// A black box on a page, in mm from the page's top left corner.
struct Box {
  double x, y, w, h;
};

// A frame of 1 mm lines, x_mm from the left and 2 mm from the top and the
// bottom of a page w_mm wide and h_mm long.
std::vector<Box> Frame(double w_mm, double h_mm, double x_mm, double line_mm = 1) {
  return {{x_mm, 2, w_mm - 2 * x_mm, line_mm},
          {x_mm, h_mm - 2 - line_mm, w_mm - 2 * x_mm, line_mm},
          {x_mm, 2, line_mm, h_mm - 4},
          {w_mm - x_mm - line_mm, 2, line_mm, h_mm - 4}};
}

std::string PostScript(double w_mm, double h_mm, const std::vector<Box>& boxes) {
  auto pt = [](double mm) { return std::to_string(mm * 72 / 25.4); };
  std::string ps = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n<< /PageSize [" + pt(w_mm) + " " +
                   pt(h_mm) + "] >> setpagedevice\n";
  for (const Box& b : boxes)
    ps += pt(b.x) + " " + pt(h_mm - b.y - b.h) + " " + pt(b.w) + " " + pt(b.h) + " rectfill\n";
  return ps + "showpage\n%%EOF\n";
}

// Documents of the tests' own, written once for all the tests.
class Documents {
 public:
  Documents() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    Pdf("receipt-400.pdf", 80, 400, Frame(80, 400, 5));
    Pdf("receipt-5000.pdf", 80, 5000, Frame(80, 5000, 5));
    dir_.Write("receipt-150.ps", PostScript(80, 150, Frame(80, 150, 5)));
    Pdf("letter.pdf", 215.9, 279.4, Frame(215.9, 279.4, 0, 3));
    dir_.Write("a4.ps", PostScript(210, 297, Frame(210, 297, 0, 3)));
    Png("logo.png", 512, 240);
    Png("small.png", 200, 100);
    Png("wide.png", 1024, 300);
    Jpeg("photo.jpg", 256, 128);
    Text("text-20.txt", 20);
    Text("text-1000.txt", 1000);
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // The picture of a PNG, as written.
  const png_file::Image& Logo() const { return logo_; }

 private:
  void Pdf(const std::string& name, double w, double h, const std::vector<Box>& boxes) {
    std::string ps = dir_.Write(name + ".ps", PostScript(w, h, boxes));
    Result r = RunFilter({.args = std::vector<std::string>{"-dEPSCrop", ps, Path(name)}, .program = "ps2pdf"});
    EXPECT_EQ(r.status, 0) << r.Err();
  }
  // A frame two dots wide and a square in the middle, at 180 dpi.
  static png_file::Image Picture(int w, int h) {
    png_file::Image image(w, h);
    image.dpi = 180;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        image.Set(x, y, x < 2 || y < 2 || x >= w - 2 || y >= h - 2 ||
                            (x >= w / 3 && x < 2 * w / 3 && y >= h / 3 && y < 2 * h / 3));
    return image;
  }
  void Png(const std::string& name, int w, int h) {
    png_file::Image image = Picture(w, h);
    png_file::Write(Path(name), image);
    if (name == "logo.png") logo_ = image;
  }
  void Jpeg(const std::string& name, int w, int h) {
    png_file::Image image = Picture(w, h);
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    FILE* file = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_stdio_dest(&info, file);
    info.image_width = w, info.image_height = h, info.input_components = 1, info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    info.density_unit = 1, info.X_density = 180, info.Y_density = 180;
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(w);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) row[x] = image.Get(x, y) ? 0 : 255;
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    fclose(file);
  }
  // Lines of 42 columns, the width of a receipt in the printer's own font.
  void Text(const std::string& name, int lines) {
    std::string text;
    for (int i = 1; i <= lines; i++) {
      std::string line = "Line " + std::to_string(i) + " ";
      line += std::string(41 - line.size(), '=') + "|";
      text += line + "\n";
    }
    dir_.Write(name, text);
  }
  TempDir dir_;
  png_file::Image logo_;
};

const Documents& Docs() {
  static const Documents documents;
  return documents;
}

// What the paper shows: pages and cuts, and the box around the ink, in dots.
struct Paper {
  int pages = 0, cuts = 0;
  int top = -1, bottom = -1, left = -1, right = -1;
  png_file::Image image;
};

Paper Measure(const std::string& bytes) {
  Paper paper;
  for (size_t at = bytes.find(kPrinterStart); at != std::string::npos; at = bytes.find(kPrinterStart, at + 1))
    paper.pages++;
  ReceiptPrinter printer;
  printer.Play(bytes);
  EXPECT_FALSE(printer.failed());
  for (const ReceiptPrinter::Event& event : printer.events())
    paper.cuts += event.text == "partial cut" || event.text == "full cut";
  paper.image = printer.Paper();
  for (int y = 0; y < paper.image.height; y++)
    for (int x = 0; x < paper.image.width; x++)
      if (paper.image.Get(x, y)) {
        if (paper.top < 0) paper.top = y;
        paper.bottom = y;
        paper.left = paper.left < 0 ? x : std::min(paper.left, x);
        paper.right = std::max(paper.right, x);
      }
  return paper;
}

// The TELVANE model's stream: the normal model's with upside-down printing
// turned on before every printer start.
std::string UpsideDown(const std::string& bytes) {
  std::string turned;
  size_t from = 0;
  for (size_t at = bytes.find(kPrinterStart); at != std::string::npos; at = bytes.find(kPrinterStart, at + 1)) {
    turned += bytes.substr(from, at - from) + kUpsideDown;
    from = at;
  }
  return turned + bytes.substr(from);
}

struct Expect {
  int value, within;
};

struct Receipt {
  const char* name;
  std::string document;
  int copies;
  int pages;
  Expect rows, left, right;  // how long the print is, where it lies
  bool exact_logo = false;   // the logo dot for dot
};

// Printed where a document of page_mm across puts x_mm, unscaled: its
// middle 72.25 mm are the 512 dots.
int Dot(double page_mm, double x_mm) { return int(std::lround((x_mm - (page_mm - 72.25) / 2) * kDotsPerMm)); }

std::vector<Receipt> Receipts() {
  const double letter_scale = 512 / 215.9, a4_scale = 512 / 210.0;  // dots a mm, scaled to the print width
  return {
      {"PDF receipt 80 x 400 mm", "receipt-400.pdf", 1, 1, {int(396 * kDotsPerMm), 7}, {Dot(80, 5), 2}, {Dot(80, 75) - 1, 2}},
      {"PDF receipt 80 x 5000 mm", "receipt-5000.pdf", 1, 1, {int(4996 * kDotsPerMm), 40}, {Dot(80, 5), 2}, {Dot(80, 75) - 1, 2}},
      {"PostScript receipt 80 x 150 mm", "receipt-150.ps", 1, 1, {int(146 * kDotsPerMm), 4}, {Dot(80, 5), 2}, {Dot(80, 75) - 1, 2}},
      {"Letter page", "letter.pdf", 1, 1, {int(275.4 * letter_scale), 4}, {0, 1}, {511, 1}},
      {"A4 page", "a4.ps", 1, 1, {int(293 * a4_scale), 4}, {0, 1}, {511, 1}},
      {"logo, 512 x 240 at 180 dpi", "logo.png", 1, 1, {240, 0}, {0, 0}, {511, 0}, true},
      {"narrow picture", "small.png", 1, 1, {100, 0}, {156, 0}, {355, 0}},
      {"wide picture, scaled down", "wide.png", 1, 1, {150, 0}, {0, 0}, {511, 0}},
      {"JPEG photo", "photo.jpg", 1, 1, {128, 1}, {128, 1}, {383, 1}},
      // 42 columns of 17 characters to the inch are 445 dots, lines 22.5
      // rows apart at 8 lines to the inch.
      {"text, 20 lines", "text-20.txt", 1, 1, {int(19.5 * 22.5), 12}, {34, 6}, {478, 6}},
      {"text, 1000 lines", "text-1000.txt", 1, 1, {int(999.5 * 22.5), 15}, {34, 6}, {478, 6}},
      {"3 copies of a receipt", "receipt-150.ps", 3, 3, {-1, 0}, {Dot(80, 5), 2}, {Dot(80, 75) - 1, 2}},
  };
}

// The receipt's paper as the printer would give it out, with the defaults.
void CheckReceipt(const Receipt& c, const std::string& bytes, const std::string& telvane) {
  SCOPED_TRACE(c.name);
  const Paper paper = Measure(bytes);
  EXPECT_EQ(paper.pages, c.pages);
  // One cut after every copy and page, not two at the end.
  EXPECT_EQ(paper.cuts, c.pages);
  // No more than 3 mm of blank paper before the first printed row.
  EXPECT_GE(paper.top, 0) << "nothing printed";
  EXPECT_LE(paper.top, int(3 * kDotsPerMm));
  if (c.rows.value >= 0) {
    EXPECT_NEAR(paper.bottom - paper.top + 1, c.rows.value, c.rows.within);
  }
  EXPECT_NEAR(paper.left, c.left.value, c.left.within);
  EXPECT_NEAR(paper.right, c.right.value, c.right.within);
  if (c.exact_logo) {
    const png_file::Image& logo = Docs().Logo();
    int wrong = 0;
    for (int y = 0; y < logo.height; y++)
      for (int x = 0; x < logo.width; x++) wrong += paper.image.Get(x, paper.top + y) != logo.Get(x, y);
    EXPECT_EQ(wrong, 0) << "dots out of place";
  }
  EXPECT_TRUE(telvane == UpsideDown(bytes)) << "the TELVANE model's stream is not the same turned upside down";
}

class DefaultsCupsfilter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MakeServerBin(dir.path()).status, 0); }
  Result Print(const std::string& ppd, const Receipt& c) {
    return RunCupsfilter(dir.path(), std::string(PPD_DIR) + "/" + ppd, Docs().Path(c.document), {}, c.copies);
  }
  TempDir dir;
};

TEST_F(DefaultsCupsfilter, RealReceiptsPrintWhole) {
  for (const Receipt& c : Receipts()) {
    Result normal = Print("tr80.ppd", c), telvane = Print("tr80tel.ppd", c);
    ASSERT_EQ(normal.status, 0) << c.name << "\n" << normal.Err();
    ASSERT_EQ(telvane.status, 0) << c.name << "\n" << telvane.Err();
    CheckReceipt(c, normal.out, telvane.out);
    for (const std::string& line : normal.err)
      EXPECT_TRUE(line.rfind("ERROR:", 0) != 0 && line.rfind("WARNING:", 0) != 0) << c.name << ": " << line;
  }
}

TEST_F(PrivateCups, RealReceiptsPrintWholeWithTheDefaults) {
  AddQueue("capture:" + dir.path() + "/out/normal.bin", PPD_DIR "/tr80.ppd", "receipt");
  AddQueue("capture:" + dir.path() + "/out/telvane.bin", PPD_DIR "/tr80tel.ppd", "telvane");
  ASSERT_FALSE(HasFailure()) << "the queues could not be made";
  for (const Receipt& c : Receipts()) {
    auto print = [&](const std::string& queue, const std::string& capture) {
      int id = Submit(Docs().Path(c.document), {}, queue, c.copies);
      EXPECT_GT(id, 0) << c.name;
      if (id > 0) {
        EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED) << c.name << " on " << queue;
      }
      return ReadFile(dir.path() + "/out/" + capture);
    };
    const std::string normal = print("receipt", "normal.bin"), telvane = print("telvane", "telvane.bin");
    CheckReceipt(c, normal, telvane);
  }
}

// CUPS's own test page (the web interface's "Print Test Page" sends its
// testprint file), and banner files of both of CUPS's formats: the
// driver's own pages, a few centimetres of paper, not 5 m.  The test page
// kicks the drawers and plays the buzzer as the queue would for any job,
// a banner page never.
struct ShortPage {
  const char* name;
  std::string file;
  std::vector<std::string> options;
  bool test_page;
  std::string begin, end;  // the printer's first and last bytes
  int cuts = 1;
};

std::vector<ShortPage> ShortPages(const TempDir& dir) {
  const std::string testprint = "/usr/share/cups/data/testprint";
  const std::string own_test_page = dir.Write("cups-testpage",
                                              "#CUPS-BANNER\nShow printer-name printer-make-and-model paper-size\n"
                                              "Header Printer Test Page\nFooter Printer Test Page\n");
  const std::string cover = dir.Write("cover", "#CUPS-BANNER\n# A cover page\nShow job-id job-name job-originating-user-name\n"
                                               "Header Cover Page\nNotice For the kitchen\n");
  const std::string cut = kNoBeep + kFeedAndCut + kReset;
  return {
      {"CUPS's test page", testprint, {}, true, kPrinterStart, cut},
      {"CUPS's test page, drawers and buzzer", testprint, {"StartCD=1", "EndCD=2", "Beep=1"}, true,
       DrawerKick(1, 0) + kPrinterStart, DrawerKick(2, 0) + kBeep + kFeedAndCut + kReset},
      {"CUPS's test page at 90 dpi", testprint, {"Resolution=90dpi"}, true, kPrinterStart, cut},
      {"CUPS's test page, fed to tear off", testprint, {"MediaType=FeedTearOff"}, true, kPrinterStart,
       kNoBeep + kFeedNoCut + kReset, 0},
      {"a test page in CUPS's own banner format", own_test_page, {}, true, kPrinterStart, cut},
      {"standard banner, the job asking for drawers and buzzer", "/usr/share/cups/banners/standard",
       {"StartCD=1", "EndCD=2", "Beep=1"}, false, kPrinterStart, cut},
      {"classified banner", "/usr/share/cups/banners/classified", {}, false, kPrinterStart, cut},
      {"a cover page in CUPS's own banner format", cover, {}, false, kPrinterStart, cut},
  };
}

void CheckShortPage(const ShortPage& c, const std::string& bytes) {
  SCOPED_TRACE(c.name);
  const Paper paper = Measure(bytes);
  EXPECT_EQ(paper.pages, 1);
  EXPECT_EQ(paper.cuts, c.cuts);
  EXPECT_LT(paper.image.height, int(200 * kDotsPerMm)) << "mm of paper: " << paper.image.height / kDotsPerMm;
  EXPECT_GT(paper.bottom - paper.top, int(20 * kDotsPerMm));
  EXPECT_TRUE(StartsWith(bytes, c.begin)) << Hex(bytes.substr(0, 40));
  EXPECT_TRUE(EndsWith(bytes, c.end)) << Hex(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 30)));
}

TEST_F(DefaultsCupsfilter, TestPageAndBannersComeOutShort) {
  for (const ShortPage& c : ShortPages(dir)) {
    Result r = RunCupsfilter(dir.path(), PPD_DIR "/tr80.ppd", c.file, c.options);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.Err();
    CheckShortPage(c, r.out);
    const std::string ran = c.test_page ? "DEBUG: bannertotarkel: the test page\n" : "DEBUG: bannertotarkel: a banner page\n";
    EXPECT_NE(r.Err().find(ran), std::string::npos) << c.name;
    for (const std::string& line : r.err)
      EXPECT_TRUE(line.rfind("ERROR:", 0) != 0 && line.rfind("WARNING:", 0) != 0) << c.name << ": " << line;
    // Half the resolution prints double width and height: the same paper.
    if (c.options == std::vector<std::string>{"Resolution=90dpi"}) {
      EXPECT_NE(r.out.find(Bytes({0x1D, 0x76, 0x30, 0x03, 0x20})), std::string::npos) << "no band in mode 3";
      const Paper full = Measure(RunCupsfilter(dir.path(), PPD_DIR "/tr80.ppd", c.file, {}).out);
      EXPECT_NEAR(Measure(r.out).image.height, full.image.height, 4);
    }
  }
}

// The test page names each of the queue's settings, with the job's
// options, as the PPD's texts name the option and its choice; a setting
// the PPD lacks is left out, and the page prints all the same.
TEST_F(DefaultsCupsfilter, TheTestPageSaysTheQueuesSettingsInThePpdsWords) {
  // The PPD without TrimTop and CutPages.
  std::string older = ReadFile(PPD_DIR "/tr80.ppd");
  for (const std::string option : {"TrimTop", "CutPages"}) {
    const size_t open = older.find("*OpenUI *" + option + "/");
    const std::string close = "*CloseUI: *" + option + "\n";
    ASSERT_NE(open, std::string::npos) << option;
    older.erase(open, older.find(close, open) + close.size() - open);
  }
  const std::string without = dir.Write("without.ppd", older);
  struct Case {
    const char* name;
    std::string ppd;
    std::vector<std::string> options;
    std::vector<std::string> lines;  // what the page says below the printer's and the driver's names
  };
  const std::vector<Case> cases = {
      {"the job's options",
       PPD_DIR "/tr80.ppd",
       {"StartCD=2", "EndCDPulse=3", "PrintArea=2", "Beep=1", "CutPages=0", "PageSize=80x200mm",
        "MediaType=LineFeed", "Resolution=180x90dpi"},
       {"Open drawer before printing: Drawer 2", "Pulse length before printing: 50 ms",
        "Open drawer after printing: No", "Pulse length after printing: 200 ms", "Print area on wide pages: Right",
        "Sound the buzzer after printing: Yes", "Skip blank paper above the print: Yes",
        "Cut after every page and copy: No, after the last only", "Media Size: 80 x 200 mm receipt",
        "Cut or feed after printing: One line feed, no cut", "Resolution: 180 x 90 dpi (double height)"}},
      {"a PPD without TrimTop and CutPages",
       without,
       {"EndCD=3"},
       {"Open drawer before printing: No", "Pulse length before printing: 50 ms",
        "Open drawer after printing: Drawers 1 and 2", "Pulse length after printing: 50 ms",
        "Print area on wide pages: Centre", "Sound the buzzer after printing: No",
        "Media Size: 80 mm roll, receipts up to 5 m", "Cut or feed after printing: Feed and partial cut",
        "Resolution: 180 x 180 dpi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunCupsfilter(dir.path(), c.ppd, "/usr/share/cups/data/testprint", c.options);
    ASSERT_EQ(r.status, 0) << r.Err();
    const std::vector<std::string> lines = TestPageLines(r);
    ASSERT_GT(lines.size(), 2u) << r.Err();
    EXPECT_EQ(lines[0], "Printer: cupsfilter");
    EXPECT_EQ(lines[1], "Driver: tr80.ppd");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines);
    EXPECT_EQ(Measure(r.out).pages, 1);
  }
}

// Through a queue: the test page as lp sends it, and a receipt between two
// banner pages, where only the receipt opens the drawer it asks for.
TEST_F(PrivateCups, TestPageAndBannerPagesComeOutShort) {
  const std::string capture = dir.path() + "/out/receipt.bin";
  AddQueue("capture:" + capture, PPD_DIR "/tr80.ppd", "receipt");
  const ShortPage test_page = ShortPages(dir).front();
  int id = Submit(test_page.file, {}, "receipt");
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  CheckShortPage(test_page, ReadFile(capture));

  id = Submit(Docs().Path("receipt-150.ps"), {"job-sheets=standard,classified", "EndCD=1"}, "receipt");
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  const std::string bytes = ReadFile(capture);
  // Three streams, each ending with the printer reset.
  std::vector<std::string> streams;
  for (size_t from = 0, at; (at = bytes.find(kFeedAndCut + kReset, from)) != std::string::npos; from = at) {
    at += kFeedAndCut.size() + kReset.size();
    streams.push_back(bytes.substr(from, at - from));
  }
  ASSERT_EQ(streams.size(), 3u) << Hex(bytes.substr(0, 40));
  const std::string cut = kNoBeep + kFeedAndCut + kReset;
  CheckShortPage({"standard banner before the receipt", "", {}, false, kPrinterStart, cut}, streams[0]);
  EXPECT_TRUE(EndsWith(streams[1], DrawerKick(1, 0) + cut)) << "the receipt's own drawer kick";
  EXPECT_EQ(Measure(streams[1]).cuts, 1);
  CheckShortPage({"classified banner after the receipt", "", {}, false, kPrinterStart, cut}, streams[2]);
}

}  // namespace
