// Raster output: the print area cut out of each line, progress lines, and
// the page sent as bands of at most 48 rows with feeds for blank rows.
#include <gtest/gtest.h>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

const std::string kBlank = Repeat(0, 64);

std::string Row(int fill) { return Repeat(fill, 64); }

// Lines at 180 x 180 dpi scaled to the raster mode: bit 0 halves the
// horizontal resolution, bit 1 the vertical one.
Page PageInMode(int mode, std::vector<std::string> lines) {
  Page page = {MakeHeader(static_cast<unsigned>(lines.size())), std::move(lines)};
  page.header.HWResolution[0] = (mode & 1) ? 90 : 180;
  page.header.HWResolution[1] = (mode & 2) ? 90 : 180;
  return page;
}

class RasterOutput : public ::testing::Test {
 protected:
  std::string Ppd(int print_area = 1) {
    return dir.Write("printer.ppd", PpdText("Tarkel", 0, JobOptions(0, 0, 0, 0, print_area, 0)));
  }
  // The page bytes between the printer start command and the job end.
  std::string PageBytes(const std::vector<Page>& pages, int print_area = 1) {
    Result r = RunFilter({.ppd = Ppd(print_area), .input = WriteRaster(pages)});
    EXPECT_EQ(r.status, 0) << r.Err();
    std::string out = r.out;
    if (out.compare(0, kPrinterStart.size(), kPrinterStart) != 0) return "no start command: " + Hex(out);
    std::string end = JobEnd();
    if (out.size() < kPrinterStart.size() + end.size() ||
        out.compare(out.size() - end.size(), end.size(), end) != 0)
      return "no job end: " + Hex(out);
    return out.substr(kPrinterStart.size(), out.size() - kPrinterStart.size() - end.size());
  }
  TempDir dir;
};

TEST_F(RasterOutput, WorkedExampleInEveryMode) {
  const std::vector<std::string> rows = {
      Bytes({0xFF}) + Repeat(0, 63), Row(0xAA), Repeat(0, 63) + "\x01", kBlank, kBlank,
      Repeat(0, 31) + "\x80" + Repeat(0, 32)};
  for (int mode = 0; mode <= 3; mode++) {
    std::string expected;
    if (mode & 1) {
      expected = BandHeader(mode, 3) + "\xFF" + Repeat(0, 31) + Repeat(0xAA, 32) + Repeat(0, 32) +
                 Feed(mode & 2 ? 4 : 2) + BandHeader(mode, 1) + Repeat(0, 31) + "\x80";
    } else {
      expected = BandHeader(mode, 3) + rows[0] + rows[1] + rows[2] + Feed(mode & 2 ? 4 : 2) +
                 BandHeader(mode, 1) + rows[5];
    }
    std::string page = PageBytes({PageInMode(mode, rows)});
    EXPECT_EQ(page.size(), (mode & 1) ? 153u : 281u) << "mode " << mode;
    EXPECT_EQ(Hex(page), Hex(expected)) << "mode " << mode;
  }
}

TEST_F(RasterOutput, BandsHoldAtMost48Rows) {
  struct Case {
    size_t rows;
    std::vector<int> bands;
  };
  for (const Case& c : std::vector<Case>{{1, {1}}, {47, {47}}, {48, {48}}, {49, {48, 1}},
                                         {96, {48, 48}}, {100, {48, 48, 4}}}) {
    std::string expected;
    for (int band : c.bands) {
      expected += BandHeader(0, band);
      for (int i = 0; i < band; i++) expected += Row(0x55);
    }
    EXPECT_EQ(Hex(PageBytes({PageInMode(0, std::vector<std::string>(c.rows, Row(0x55)))})),
              Hex(expected))
        << c.rows << " rows";
  }
}

TEST_F(RasterOutput, OneFeedForEachRunOfBlankRows) {
  struct Case {
    const char* name;
    int mode;
    size_t blank;
    std::string feed;
  };
  const std::vector<Case> cases = {
      {"3 rows", 0, 3, Feed(3)},
      {"255 rows", 0, 255, Feed(0xFF)},
      {"127 rows, double height", 2, 127, Feed(0xFE)},
      {"256 rows", 0, 256, Feed(0xFF) + Feed(1)},
      {"600 rows", 1, 600, Feed(0xFF) + Feed(0xFF) + Feed(90)},
      {"128 rows, double height", 2, 128, Feed(0xFF) + Feed(1)},
      {"300 rows, double height and width", 3, 300, Feed(0xFF) + Feed(0xFF) + Feed(90)},
      {"510 rows", 0, 510, Feed(0xFF) + Feed(0xFF)},
  };
  for (const Case& c : cases) {
    int width = (c.mode & 1) ? 32 : 64;
    std::vector<std::string> rows(c.blank, kBlank);
    rows.insert(rows.begin(), Row(0x11));
    rows.push_back(Row(0x22));
    std::string expected = BandHeader(c.mode, 1) + Repeat(0x11, width) + c.feed +
                           BandHeader(c.mode, 1) + Repeat(0x22, width);
    EXPECT_EQ(Hex(PageBytes({PageInMode(c.mode, rows)})), Hex(expected)) << c.name;
  }
}

TEST_F(RasterOutput, BlankRowsAtTheTopFeedAndAtTheBottomDoNot) {
  EXPECT_EQ(Hex(PageBytes({PageInMode(0, {kBlank, kBlank, kBlank, Row(1)})})),
            Hex(Feed(3) + BandHeader(0, 1) + Row(1)));
  EXPECT_EQ(Hex(PageBytes({PageInMode(0, {Row(1), kBlank, kBlank, kBlank, kBlank, kBlank})})),
            Hex(BandHeader(0, 1) + Row(1)));
  EXPECT_EQ(PageBytes({PageInMode(0, std::vector<std::string>(300, kBlank))}), "");
}

TEST_F(RasterOutput, InkBeyondByte31CountsInDoubleWidthModes) {
  const std::string right_ink = Repeat(0, 40) + "\x01" + Repeat(0, 23);
  for (int mode : {1, 3}) {
    std::string page = PageBytes({PageInMode(mode, {Row(7), kBlank, kBlank, right_ink, Row(7)})});
    EXPECT_EQ(Hex(page), Hex(BandHeader(mode, 1) + Repeat(7, 32) + Feed(mode & 2 ? 4 : 2) +
                             BandHeader(mode, 2) + Repeat(0, 32) + Repeat(7, 32)))
        << "mode " << mode;
  }
}

TEST_F(RasterOutput, PrintAreaAtEachPosition) {
  struct Case {
    unsigned length;
    int position;
    unsigned offset;
  };
  const std::vector<Case> cases = {
      {64, 0, 0}, {64, 1, 0}, {64, 2, 0}, {72, 0, 0}, {72, 1, 4}, {72, 2, 8},
      {73, 0, 0}, {73, 1, 4}, {73, 2, 9}, {48, 0, 0}, {48, 1, 0}, {48, 2, 0},
      {72, 3, 0}, {72, -1, 0}, {200, 1, 68}, {200, 2, 136}};
  for (const Case& c : cases) {
    std::string line;
    for (unsigned i = 0; i < c.length; i++) line.push_back(static_cast<char>(i + 1));
    std::vector<PpdOption> options = JobOptions(0, 0, 0, 0, c.position, 0);
    options[4].choices.push_back("-1");
    std::string ppd = dir.Write("area.ppd", PpdText("Tarkel", 0, options));
    Result r = RunFilter({.ppd = ppd, .input = WriteRaster({UniformPage(2, line, c.length)})});
    std::string row = line.substr(c.offset, 64);
    row.resize(64, '\0');
    EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(0, 2) + row + row + JobEnd()))
        << "length " << c.length << " position " << c.position;
  }
}

TEST_F(RasterOutput, ShortLinesEndInBlankAfterAWiderPage) {
  // The rows of the 48-byte page lie where the 64-byte page's rows were.
  Page wide = UniformPage(2, Row(0xFF));
  Page narrow = UniformPage(2, Repeat(0x0F, 48), 48);
  std::string row = Repeat(0x0F, 48) + Repeat(0, 16);
  EXPECT_EQ(Hex(PageBytes({wide, narrow})),
            Hex(BandHeader(0, 2) + Row(0xFF) + Row(0xFF) + kPrinterStart + BandHeader(0, 2) + row + row));
}

TEST_F(RasterOutput, PrintAreaWithoutAPrintAreaOptionIsTakenFromTheLeft) {
  std::vector<PpdOption> options = JobOptions(0, 0, 0, 0, 0, 0);
  options.erase(options.begin() + 4);
  std::string ppd = dir.Write("noarea.ppd", PpdText("Tarkel", 0, options));
  std::string line = Row(0x0F) + Repeat(0xF0, 8);
  Result r = RunFilter({.ppd = ppd, .input = WriteRaster({UniformPage(1, line, 72)})});
  EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(0, 1) + Row(0x0F) + JobEnd()));
}

TEST_F(RasterOutput, ProgressLinesEvery128Lines) {
  Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({UniformPage(300, "")})});
  std::vector<std::string> progress;
  for (const std::string& line : r.err)
    if (line.rfind("INFO: Printing", 0) == 0) progress.push_back(line);
  EXPECT_EQ(progress, (std::vector<std::string>{"INFO: Printing page 1, 0% complete...\n",
                                                "INFO: Printing page 1, 42% complete...\n",
                                                "INFO: Printing page 1, 85% complete...\n"}));
}

TEST_F(RasterOutput, FailedReadsEndThePageButNotTheJob) {
  // Line 0 never arrives.
  {
    std::string stream = WriteRaster({UniformPage(10, "")});
    stream.resize(stream.size() - 10 * 64);
    Result r = RunFilter({.ppd = Ppd(), .input = stream});
    ASSERT_GE(r.err.size(), 5u);
    EXPECT_EQ(r.err[r.err.size() - 4], "INFO: Printing page 1, 0% complete...\n");
    EXPECT_EQ(r.err[r.err.size() - 3], "DEBUG: ReadPixels() Failed\n");
    EXPECT_EQ(r.err[r.err.size() - 2], "BEBUG: End Page...\n");
    EXPECT_EQ(r.err.back(), "INFO: CUPS v1.2.0 is ready to print.\n");
    EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + JobEnd()));
    EXPECT_EQ(r.status, 0);
  }
  // Mid-page, after a page of the same height whose rows must not come back.
  {
    Page earlier = UniformPage(200, Row(0x33));
    Page broken = PageInMode(0, {Row(1), kBlank, Row(2)});
    broken.lines.resize(200, Row(0x44));
    broken.header.cupsHeight = 200;
    std::string stream = WriteRaster({earlier, broken});
    stream.resize(stream.size() - 197 * 64 + 20);
    Result r = RunFilter({.ppd = Ppd(), .input = stream});
    std::string first = kPrinterStart;
    for (int band : {48, 48, 48, 48, 8}) first += BandHeader(0, band) + Repeat(0x33, 64 * band);
    std::string second = kPrinterStart + BandHeader(0, 1) + Row(1) + Feed(1) + BandHeader(0, 1) + Row(2);
    EXPECT_EQ(Hex(r.out), Hex(first + second + JobEnd()));
    EXPECT_NE(r.Err().find("DEBUG: ReadPixels() Failed\n"), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(RasterOutput, HeightFarBeyondTheStreamEndsAtOnce) {
  Page page = UniformPage(3, Row(9));
  page.header.cupsHeight = 4000000000u;
  Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({page})});
  EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(0, 3) + Row(9) + Row(9) + Row(9) + JobEnd()));
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.seconds, 5.0);
}

TEST_F(RasterOutput, MemoryThatCannotBeHadEndsTheJobWithAnError) {
#ifdef TARKEL_SANITIZE
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  // The smallest address space in which a one-row job prints, with 16 MiB
  // to spare; a page of a million rows needs 64 MiB for its rows.
  const std::string one_row = WriteRaster({UniformPage(1, Row(1))});
  size_t limit = 0;
  for (size_t mib = 8; mib <= 512 && !limit; mib += 4) {
    Result r = RunFilter({.ppd = Ppd(), .input = one_row, .address_space_mib = mib});
    if (r.status == 0) limit = mib + 16;
  }
  ASSERT_GT(limit, 0u);
  ASSERT_EQ(RunFilter({.ppd = Ppd(), .input = one_row, .address_space_mib = limit}).status, 0);

  Page tall = UniformPage(3, Row(2));
  tall.header.cupsHeight = 1u << 20;
  Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({tall}), .address_space_mib = limit});
  EXPECT_EQ(r.status, 1) << r.Err();
  EXPECT_EQ(r.signal, 0);
  ASSERT_GE(r.err.size(), 2u);
  EXPECT_EQ(r.err[r.err.size() - 2], "DEBUG: malloc() Failed\n");
  EXPECT_EQ(r.err.back(), "ERROR: Unable to allocate memory for the page\n");
  EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + kReset));
}

TEST_F(RasterOutput, PagesTallerThanTheRowStorePrintWhole) {
  std::vector<std::string> rows(30000, kBlank);
  rows[0] = Row(1);
  rows[23246] = Row(2);
  rows[23247] = Row(3);
  rows[29999] = Row(4);
  // ESC J feeds at most 255 units at a time.
  auto long_feed = [](int units) {
    std::string feeds;
    for (; units > 255; units -= 255) feeds += Feed(0xFF);
    return feeds + Feed(units);
  };
  std::string expected = BandHeader(0, 1) + Row(1) + long_feed(23245) + BandHeader(0, 2) +
                         Row(2) + Row(3) + long_feed(6751) + BandHeader(0, 1) + Row(4);
  EXPECT_EQ(Hex(PageBytes({PageInMode(0, rows)})), Hex(expected));
}

TEST_F(RasterOutput, SeveralPagesWithTheirOwnHeightsCopiesAndModes) {
  Page first = PageInMode(1, {Row(1), Row(2)});
  first.header.NumCopies = 2;
  Page second = PageInMode(2, {kBlank, Row(3), kBlank, kBlank, Row(4), Row(5)});
  second.header.NumCopies = 1;
  Page third = PageInMode(0, {Row(6)});
  third.header.NumCopies = 4;
  third.header.cupsMediaType = 2;
  Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({first, second, third})});
  std::string expected = kPrinterStart + BandHeader(1, 2) + Repeat(1, 32) + Repeat(2, 32) +
                         kPrinterStart + Feed(2) + BandHeader(2, 1) + Row(3) + Feed(4) +
                         BandHeader(2, 2) + Row(4) + Row(5) + kPrinterStart + BandHeader(0, 1) +
                         Row(6) + JobEnd(0, 2);
  EXPECT_EQ(Hex(r.out), Hex(expected));
  std::string pages;
  for (const std::string& line : r.err)
    if (line.rfind("PAGE:", 0) == 0) pages += line;
  EXPECT_EQ(pages, "PAGE: 1 2\nPAGE: 2 1\nPAGE: 3 4\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
