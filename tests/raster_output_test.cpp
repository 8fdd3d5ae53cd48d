// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Raster output: the print area cut out of each line, progress lines, and
// the page sent as bands of at most 48 rows with feeds for blank rows.
#include <gtest/gtest.h>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

// Feeds the filter small raster pages and compares its standard output in hex with bytes put
// together from BandHeader, Feed, Row and Repeat. PageInMode builds pages at a chosen resolution,
// the fixture's Ppd writes a PPD into a temporary folder, and PageBytes runs the filter and strips
// the first start command and the job end, so that a test can state just the bands and feeds.
// Tests that need the whole output, the messages or the exit status call RunFilter themselves. Two
// tests look beyond that: one limits the filter's address space, the other traces its single
// writes.
const std::string kBlank = Repeat(0, 64);

// One row exactly as wide as the 64-byte print area, each byte set to fill.
std::string Row(int fill) { return Repeat(fill, 64); }

// Lines at 180 x 180 dpi scaled to the raster mode: bit 0 halves the
// horizontal resolution, bit 1 the vertical one.
Page PageInMode(int mode, std::vector<std::string> lines) {
  // The members of a braced list are set from left to right, so the height is read from lines
  // before lines is moved away.
  Page page = {MakeHeader(static_cast<unsigned>(lines.size())), std::move(lines)};
  page.header.HWResolution[0] = (mode & 1) ? 90 : 180;
  page.header.HWResolution[1] = (mode & 2) ? 90 : 180;
  return page;
}

class RasterOutput : public ::testing::Test {
 protected:
  // Each call overwrites the same printer.ppd. The default print area 1 is the centred one, which
  // for a 64-byte line begins at byte 0, so tests with such lines need not care about it.
  std::string Ppd(int print_area = 1) {
    return dir.Write("printer.ppd", PpdText("Tarkel", 0, JobOptions(0, 0, 0, 0, print_area, 0)));
  }
  // The page bytes between the printer start command and the job end.
  std::string PageBytes(const std::vector<Page>& pages, int print_area = 1) {
    Result r = RunFilter({.ppd = Ppd(print_area), .input = WriteRaster(pages)});
    EXPECT_EQ(r.status, 0) << r.Err();
    std::string out = r.out;
    // Trouble comes back as text in place of the page bytes, which makes the caller's comparison
    // fail.
    if (out.compare(0, kPrinterStart.size(), kPrinterStart) != 0) return "no start command: " + Hex(out);
    std::string end = JobEnd();
    // The length is checked first: in an output shorter than both commands the two could overlap,
    // and the unsigned subtraction for the end's position could wrap around.
    if (out.size() < kPrinterStart.size() + end.size() ||
        out.compare(out.size() - end.size(), end.size(), end) != 0)
      return "no job end: " + Hex(out);
    // Only the first page's start command is cut off; those of later pages stay in the result and
    // belong in the expected bytes.
    return out.substr(kPrinterStart.size(), out.size() - kPrinterStart.size() - end.size());
  }
  TempDir dir;
};

TEST_F(RasterOutput, WorkedExampleInEveryMode) {
  // Ink in the first byte, everywhere, and in the last byte alone, then two blank rows and one
  // with ink in byte 31, the last byte that double width keeps.
  const std::vector<std::string> rows = {
      Bytes({0xFF}) + Repeat(0, 63), Row(0xAA), Repeat(0, 63) + "\x01", kBlank, kBlank,
      Repeat(0, 31) + "\x80" + Repeat(0, 32)};
  for (int mode = 0; mode <= 3; mode++) {
    std::string expected;
    if (mode & 1) {
      // Double width sends the first 32 bytes of a row. The third row's only ink lies in byte 63,
      // so it goes out as 32 zero bytes, yet it still counts as a row of the band. The two blank
      // rows feed 2 units, or 4 at double height.
      expected = BandHeader(mode, 3) + "\xFF" + Repeat(0, 31) + Repeat(0xAA, 32) + Repeat(0, 32) +
                 Feed(mode & 2 ? 4 : 2) + BandHeader(mode, 1) + Repeat(0, 31) + "\x80";
    } else {
      expected = BandHeader(mode, 3) + rows[0] + rows[1] + rows[2] + Feed(mode & 2 ? 4 : 2) +
                 BandHeader(mode, 1) + rows[5];
    }
    std::string page = PageBytes({PageInMode(mode, rows)});
    // Four rows of 32 or 64 bytes make 128 or 256, and two band headers and a feed add 25: 153 or
    // 281. The fixed numbers check the length apart from the helpers that build the expected
    // bytes.
    EXPECT_EQ(page.size(), (mode & 1) ? 153u : 281u) << "mode " << mode;
    EXPECT_EQ(Hex(page), Hex(expected)) << "mode " << mode;
  }
}

TEST_F(RasterOutput, BandsHoldAtMost48Rows) {
  struct Case {
    size_t rows;
    std::vector<int> bands;
  };
  // Heights on both sides of the limit: 49 rows leave a second band of one row, while 48 and 96
  // fill their bands exactly and must not be followed by an empty one.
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
  // One feed carries at most 255 units, and double height makes two units of each row: 127 rows
  // are 254 units, 0xFE, but 128 are 256, split into 255 and 1. 300 rows become 600 units, 255 +
  // 255 + 90. 510 single units fill two feeds exactly, with no feed of 0 after them.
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
    // Inked rows on both sides make the blank run an inner one; a run at the bottom of a page
    // would not be fed.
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
  // Blank rows are fed only once ink follows them, so a page without ink sends nothing between the
  // start command and the job end.
  EXPECT_EQ(PageBytes({PageInMode(0, std::vector<std::string>(300, kBlank))}), "");
}

TEST_F(RasterOutput, BlankRowsAboveThePrintFeedUnlessTheJobTrimsTheTop) {
  // Every page: 3 blank rows, a printed one, 2 blank, a printed one.
  const std::vector<std::string> rows = {kBlank, kBlank, kBlank, Row(1), kBlank, kBlank, Row(2)};
  struct Case {
    const char* name;
    std::optional<std::string> ppd_default;  // the TrimTop option's, none when absent
    std::string job_option;
    bool trimmed;
  };
  const std::vector<Case> cases = {
      {"no TrimTop option", std::nullopt, "", false},
      {"TrimTop 0", "0", "", false},
      {"TrimTop 1", "1", "", true},
      {"TrimTop 1 by the job", "0", "TrimTop=1", true},
      {"TrimTop 0 by the job", "1", "TrimTop=0", false},
  };
  for (const Case& c : cases) {
    std::vector<PpdOption> options = JobOptions(0, 0, 0, 0, 1, 0);
    // With no default given the PPD lacks the option altogether, and the filter must then feed as
    // it does for TrimTop 0.
    if (c.ppd_default) options.push_back({"TrimTop", *c.ppd_default, {"0", "1"}});
    std::string ppd = dir.Write("trim.ppd", PpdText("Tarkel", 0, options));
    for (int mode : {0, 2}) {
      Result r = RunFilter({.options = c.job_option, .ppd = ppd,
                            .input = WriteRaster({PageInMode(mode, rows), PageInMode(mode, rows)})});
      const int unit = mode == 2 ? 2 : 1;
      // Trimming drops only the feed above the first ink; the two blank rows between the printed
      // ones are still fed. In mode 2 the feeds are 6 and 4 units, in mode 0 they are 3 and 2.
      const std::string page = kPrinterStart + (c.trimmed ? "" : Feed(3 * unit)) + BandHeader(mode, 1) + Row(1) +
                               Feed(2 * unit) + BandHeader(mode, 1) + Row(2);
      // The same page is sent twice to show that trimming applies to each page, not just to the
      // start of the job.
      EXPECT_EQ(Hex(r.out), Hex(page + page + JobEnd())) << c.name << ", mode " << mode;
    }
  }
}

TEST_F(RasterOutput, InkBeyondByte31CountsInDoubleWidthModes) {
  // The only ink is in byte 40, which double width cuts off. Blankness is judged on all 64 bytes,
  // so the row opens a band of 2 as 32 zero bytes instead of adding a third row to the feed.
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
  // Position 0 cuts from the left, 1 from the middle and 2 from the right: for 73 bytes the 9
  // spare ones give offsets 0, 4 (half, rounded down) and 9. Other positions count as left, and
  // lines of 64 bytes or fewer start at 0. At length 65568, position 2 takes bytes 65504 to 65567,
  // 32 on each side of the 64 KiB border.
  const std::vector<Case> cases = {
      {64, 0, 0}, {64, 1, 0}, {64, 2, 0}, {72, 0, 0}, {72, 1, 4}, {72, 2, 8},
      {73, 0, 0}, {73, 1, 4}, {73, 2, 9}, {48, 0, 0}, {48, 1, 0}, {48, 2, 0},
      {72, 3, 0}, {72, -1, 0}, {200, 1, 68}, {200, 2, 136},
      // Lines wider than the 64 KiB line buffer are read in pieces; the print
      // area may lie in either piece or across the two.
      {65568, 0, 0}, {65568, 1, 32752}, {65568, 2, 65504}, {131072, 1, 65504},
      {131072, 2, 131008}, {100001, 2, 99937}};
  for (const Case& c : cases) {
    // No two places of the line, 64 KiB apart or not, hold the same 64 bytes.
    std::string line;
    // The top byte of the wrapping 32-bit product is used because the low byte would repeat every
    // 256 places, and a cut at a wrong offset could then look right.
    for (unsigned i = 0; i < c.length; i++) line.push_back(static_cast<char>(((i + 1) * 2654435761u) >> 24));
    std::vector<PpdOption> options = JobOptions(0, 0, 0, 0, c.position, 0);
    // Index 4 is the print area option; -1 joins its choices so that the default of that case is
    // one the PPD lists.
    options[4].choices.push_back("-1");
    std::string ppd = dir.Write("area.ppd", PpdText("Tarkel", 0, options));
    Result r = RunFilter({.ppd = ppd, .input = WriteRaster({UniformPage(2, line, c.length)})});
    std::string row = line.substr(c.offset, 64);
    // substr stops at the end of the line, so a 48-byte line gives 48 bytes, and the missing 16
    // are filled with zeros as the printer should get them.
    row.resize(64, '\0');
    EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(0, 2) + row + row + JobEnd()))
        << "length " << c.length << " position " << c.position;
  }
}

TEST_F(RasterOutput, ShortLinesEndInBlankAfterAWiderPage) {
  // The rows of the 48-byte page lie where the 64-byte page's rows were.
  Page wide = UniformPage(2, Row(0xFF));
  // Leftovers of the wide page would show as 0xFF in the last 16 bytes of these rows, which have
  // to be zero.
  Page narrow = UniformPage(2, Repeat(0x0F, 48), 48);
  std::string row = Repeat(0x0F, 48) + Repeat(0, 16);
  EXPECT_EQ(Hex(PageBytes({wide, narrow})),
            Hex(BandHeader(0, 2) + Row(0xFF) + Row(0xFF) + kPrinterStart + BandHeader(0, 2) + row + row));
}

TEST_F(RasterOutput, PrintAreaWithoutAPrintAreaOptionIsTakenFromTheLeft) {
  std::vector<PpdOption> options = JobOptions(0, 0, 0, 0, 0, 0);
  options.erase(options.begin() + 4);
  std::string ppd = dir.Write("noarea.ppd", PpdText("Tarkel", 0, options));
  // Position tells in the bytes: a centred cut would start at byte 4 and end in four bytes of
  // 0xF0, while the left one holds 0x0F alone.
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

// A raster stream that ends inside a page (the program before the filter
// died, the file was cut): the rows that came print, the page and the job
// end as always, so the drawer still opens and the paper is cut, but the
// job has failed and says which page and how much of it came.  A stream
// that ends between pages is a good job.
TEST_F(RasterOutput, RasterCutShortPrintsWhatCameAndFailsTheJob) {
  Page earlier = UniformPage(200, Row(0x33));
  std::string earlier_bytes = kPrinterStart;
  for (int band : {48, 48, 48, 48, 8}) earlier_bytes += BandHeader(0, band) + Repeat(0x33, 64 * band);
  Page broken = PageInMode(0, {Row(1), kBlank, Row(2)});
  broken.lines.resize(200, Row(0x44));
  // PageInMode took the height from the three lines it was given, so the header has to be raised
  // to the 200 lines the page now has.
  broken.header.cupsHeight = 200;
  const std::string two_pages = WriteRaster({earlier, broken});
  const std::string ten_blank = WriteRaster({UniformPage(10, "")});
  const std::string five_rows = WriteRaster({UniformPage(5, Row(7))});
  const std::string ready = "INFO: CUPS v1.2.0 is ready to print.\n";
  struct Case {
    const char* name;
    std::string input;
    std::string out;
    std::vector<std::string> last_lines;
    int status;
  };
  // The cuts count back from the end of the stream at 64 bytes a row, which holds only while
  // WriteRaster stores rows uncompressed. Five rows less 2 * 64 bytes plus 10 leave three whole
  // rows and 10 bytes of the fourth; that partial row is neither printed nor counted.
  const std::vector<Case> cases = {
      {"line 0 never arrives", ten_blank.substr(0, ten_blank.size() - 10 * 64), kPrinterStart + JobEnd(),
       {"INFO: Printing page 1, 0% complete...\n", "DEBUG: ReadPixels() Failed\n", "BEBUG: End Page...\n",
        "ERROR: Page 1 is cut short: the print data ended after 0 of its 10 rows\n"},
       1},
      {"inside line 3 of 5", five_rows.substr(0, five_rows.size() - 2 * 64 + 10),
       kPrinterStart + BandHeader(0, 3) + Row(7) + Row(7) + Row(7) + JobEnd(),
       {"DEBUG: ReadPixels() Failed\n", "BEBUG: End Page...\n",
        "ERROR: Page 1 is cut short: the print data ended after 3 of its 5 rows\n"},
       1},
      // The rows of the page before, of the same height, must not come back.
      {"after 3 rows of page 2", two_pages.substr(0, two_pages.size() - 197 * 64 + 20),
       earlier_bytes + kPrinterStart + BandHeader(0, 1) + Row(1) + Feed(1) + BandHeader(0, 1) + Row(2) + JobEnd(),
       {"DEBUG: ReadPixels() Failed\n", "BEBUG: End Page...\n",
        "ERROR: Page 2 is cut short: the print data ended after 3 of its 200 rows\n"},
       1},
      {"between the pages", WriteRaster({earlier}), earlier_bytes + JobEnd(),
       {"INFO: Printing page 1, 64% complete...\n", "BEBUG: End Page...\n", ready}, 0},
      {"after the last page", WriteRaster({earlier, UniformPage(1, Row(5))}),
       earlier_bytes + kPrinterStart + BandHeader(0, 1) + Row(5) + JobEnd(),
       {"INFO: Printing page 2, 0% complete...\n", "BEBUG: End Page...\n", ready}, 0},
  };
  for (const Case& c : cases) {
    Result r = RunFilter({.ppd = Ppd(), .input = c.input});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.Err();
    EXPECT_EQ(Hex(r.out), Hex(c.out)) << c.name;
    // Guards the next line, where stepping back further than the list is long would be undefined.
    ASSERT_GE(r.err.size(), c.last_lines.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(r.err.end() - long(c.last_lines.size()), r.err.end()), c.last_lines) << c.name;
    int errors = 0;
    for (const std::string& line : r.err) errors += line.rfind("ERROR:", 0) == 0;
    EXPECT_EQ(errors, c.status) << c.name << ": one ERROR line for a failed job, none for a good one";
  }
}

TEST_F(RasterOutput, HeightFarBeyondTheStreamEndsAtOnce) {
  Page page = UniformPage(3, Row(9));
  // Too large for a signed 32-bit number, so the height must stay unsigned all the way into the
  // message. The filter has to stop at the first row it cannot read instead of running through the
  // claimed height.
  page.header.cupsHeight = 4000000000u;
  Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({page})});
  EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(0, 3) + Row(9) + Row(9) + Row(9) + JobEnd()));
  EXPECT_EQ(r.err.back(), "ERROR: Page 1 is cut short: the print data ended after 3 of its 4000000000 rows\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.seconds, 5.0);
}

TEST_F(RasterOutput, APageOfAnyHeightPrintsInTheMemoryOfOneRow) {
#ifdef TARKEL_SANITIZE
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  // The smallest address space in which a one-row job prints, with 4 MiB
  // to spare.
  const std::string one_row = WriteRaster({UniformPage(1, Row(1))});
  size_t limit = 0;
  // Tries limits upward in steps of 4 MiB and stops at the first that works; if that is 20, limit
  // becomes 24. Runs that fail on the way are expected, so they are not reported.
  for (size_t mib = 8; mib <= 512 && !limit; mib += 4) {
    Result r = RunFilter({.ppd = Ppd(), .input = one_row, .address_space_mib = mib});
    if (r.status == 0) limit = mib + 4;
  }
  ASSERT_GT(limit, 0u);

  // Rows leave as their bands fill: a header that claims a million rows
  // costs nothing for the rows that never come, and 200 000 rows that do
  // come, 12.5 MiB of them, print whole.
  Page claims = UniformPage(3, Row(2));
  claims.header.cupsHeight = 1000000;
  std::string tall_out = kPrinterStart;
  // 200000 rows make 4166 full bands, 199968 rows, and a last band of 32.
  for (int band = 0; band < 200000 / 48; band++) tall_out += BandHeader(0, 48) + Repeat(3, 64 * 48);
  tall_out += BandHeader(0, 200000 % 48) + Repeat(3, 64 * (200000 % 48)) + JobEnd();
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string out;
    std::vector<std::string> last_lines;
  };
  const std::vector<Case> cases = {
      {"one row", one_row, 0, kPrinterStart + BandHeader(0, 1) + Row(1) + JobEnd(),
       {"BEBUG: End Page...\n", "INFO: CUPS v1.2.0 is ready to print.\n"}},
      {"3 rows of a claimed million", WriteRaster({claims}), 1,
       kPrinterStart + BandHeader(0, 3) + Row(2) + Row(2) + Row(2) + JobEnd(),
       {"BEBUG: End Page...\n", "ERROR: Page 1 is cut short: the print data ended after 3 of its 1000000 rows\n"}},
      {"200 000 rows", WriteRaster({UniformPage(200000, Row(3))}), 0, std::move(tall_out),
       {"BEBUG: End Page...\n", "INFO: CUPS v1.2.0 is ready to print.\n"}},
  };
  for (const Case& c : cases) {
    Result r = RunFilter({.ppd = Ppd(), .input = c.input, .address_space_mib = limit});
    // The tall page alone writes over 1500 progress lines, so only the first 4 KiB of the messages
    // are shown.
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.Err().substr(0, 4096);
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.out.size(), c.out.size()) << c.name;
    // Compared as a plain truth value, because EXPECT_EQ would print both outputs, some 12 MiB
    // each, on a mismatch.
    EXPECT_TRUE(r.out == c.out) << c.name << ": " << Hex(r.out.substr(0, 64));
    ASSERT_GE(r.err.size(), 2u) << c.name;
    EXPECT_EQ(std::vector<std::string>(r.err.end() - 2, r.err.end()), c.last_lines) << c.name;
  }
}

TEST_F(RasterOutput, WritesReachThePrinterAtEveryFlush) {
  // Page 1, with margins: 3 blank rows, 50 printed, 5 blank, 1 printed, 2
  // blank; page 2, without margins: one printed row.
  std::vector<std::string> rows(3, kBlank);
  rows.insert(rows.end(), 50, Row(0x11));
  rows.insert(rows.end(), 5, kBlank);
  rows.push_back(Row(0x22));
  rows.insert(rows.end(), 2, kBlank);
  Page first = PageInMode(0, rows);
  // The margin is what makes page 1 end with the form feed 0x0C expected below; page 2 has none
  // and ends without it.
  first.header.Margins[0] = 11;
  Page second = PageInMode(0, {Row(0x33)});
  const std::string stream = WriteRaster({first, second});
  // A stream with this header and no lines is as long as everything that precedes the first row;
  // 64 more bytes take in that row.
  const size_t first_line_end = WriteRaster({Page{first.header, {}}}).size() + 64;

  // strace logs the filter's writes here, in hex and up to 65536 bytes each, since its usual short
  // limit would cut the bands.
  const std::string log = dir.path() + "/strace.log";
  // LeakSanitizer cannot run under strace; the other tests look for leaks.
  FilterRun filter({.ppd = Ppd(),
                        .args = std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-e",
                                                         "trace=write,writev", "-xx", "-s", "65536", "-o", log,
                                                         FilterPath(), "1", "user", "title", "1", "StartCD=1"},
                        .program = "env"});
  // What page start sent reaches the printer once the page's first line is in.
  filter.Feed(stream.substr(0, first_line_end));
  // The rest of the stream is held back until these bytes have arrived, which proves that they did
  // not wait for later rows.
  EXPECT_TRUE(filter.WaitForOutput(DrawerKick(1, 0).size() + kPrinterStart.size()));
  filter.Feed(stream.substr(first_line_end));
  Result r = filter.Wait();
  ASSERT_EQ(r.status, 0) << r.Err();

  auto band = [](int height, int fill) { return BandHeader(0, height) + Repeat(fill, 64 * height); };
  // Each element is one write, so the boundaries between writes are checked along with the bytes.
  // The 50 printed rows leave as bands of 48 and 2, and the two blank rows at the bottom cause no
  // write.
  const std::vector<std::string> expected = {
      DrawerKick(1, 0) + kPrinterStart,  // after page 1's first line
      Feed(3), band(48, 0x11), band(2, 0x11), Feed(5), band(1, 0x22),
      "\x0C",                            // page 1's end
      kPrinterStart,                     // after page 2's first line
      band(1, 0x33),                     // page 2's end has nothing left to send
      JobEnd()};                         // at exit
  std::vector<std::string> writes;
  for (const OutputWrite& w : WritesToStandardOutput(log)) writes.push_back(w.bytes);
  // Each write is shortened to its first 16 bytes and its length to keep a failure readable; the
  // whole bytes are compared afterwards.
  std::vector<std::string> got, want;
  for (const std::string& w : writes) got.push_back(Hex(w.substr(0, 16)) + " (" + std::to_string(w.size()) + ")");
  for (const std::string& w : expected) want.push_back(Hex(w.substr(0, 16)) + " (" + std::to_string(w.size()) + ")");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(writes == expected) << "the writes begin as expected, but their bytes differ";
}

TEST_F(RasterOutput, PagesTallerThanTheRowStorePrintWhole) {
  // Ink in rows 0, 23246, 23247 and 29999 leaves blank runs of 23245 and 6751 rows, and the two
  // neighbouring rows share a band.
  std::vector<std::string> rows(30000, kBlank);
  rows[0] = Row(1);
  rows[23246] = Row(2);
  rows[23247] = Row(3);
  rows[29999] = Row(4);
  // ESC J feeds at most 255 units at a time.
  auto long_feed = [](int units) {
    std::string feeds;
    // Stops at 1 to 255 units, so the last feed is never 0: 23245 units are 91 feeds of 255 and
    // one of 40.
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
  // Set on the last page alone; the 2 in the expected JobEnd(0, 2) shows that the job end follows
  // that page.
  third.header.cupsMediaType = 2;
  Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({first, second, third})});
  // Each page starts with its own start command and uses its own mode: 32-byte rows on the first,
  // doubled feeds on the second. The copies change only the PAGE lines; the rows are sent once.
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
