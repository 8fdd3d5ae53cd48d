// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Cancellation: a real SIGTERM sent to the running filter while a page is
// in progress, between pages, after the last page and before the first.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDotRow = Bytes({0x80}) + Repeat(0, 63);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bytes of a raster stream up to the first line of its last page:
// the stream header, all earlier pages and the last page's header.
std::string UpToLastPageLines(const std::vector<Page>& pages) {
  std::vector<Page> cut = pages;
  cut.back().lines.clear();
  return WriteRaster(cut);
}

class Cancel : public ::testing::Test {
 protected:
  std::string Ppd(int model) {
    return dir.Write("printer.ppd", PpdText("Tarkel", model, JobOptions(1, 0, 1, 0, 1, 1)));
  }
  TempDir dir;
};

TEST_F(Cancel, SigtermDuringAPageEndsTheJobWithTheNulFlush) {
  struct Case {
    const char* name;
    int model;
    unsigned row_count;
    unsigned margin;
    size_t nuls;
  };
  const std::vector<Case> cases = {
      {"row count 24", 0, 24, 0, 3 * 2880},
      {"row count 24 with margins", 0, 24, 5, 3 * 2880},
      {"model 1, row count 8", 1, 8, 0, 2880},
      {"row count 7", 0, 7, 0, 720},
      {"row count 0", 0, 0, 0, 720},
      {"row count 2040", 0, 2040, 0, 255 * 2880},
      {"model 4", 4, 24, 5, 720},
      {"hostile row count", 0, 0xFFFFFFFFu, 0, 1u << 20},
  };
  for (const Case& c : cases) {
    Page page = UniformPage(200, "");
    page.header.cupsRowCount = c.row_count;
    page.header.Margins[1] = c.margin;
    page.header.HWResolution[0] = page.header.HWResolution[1] = 180;
    FilterRun filter({.ppd = Ppd(c.model)});
    // The whole page header and some of its lines, with the pipe kept open.
    filter.Feed(UpToLastPageLines({page}) + Repeat(0, 64 * 10));
    ASSERT_TRUE(filter.WaitForLine("INFO: Printing page 1, 0% complete")) << c.name;
    Clock::time_point sent = Clock::now();
    filter.Signal(SIGTERM);
    ASSERT_TRUE(filter.WaitForLine("BEBUG: End Page...", 5)) << c.name;
    double seconds = SecondsSince(sent);
    Result r = filter.Wait();

    std::string set_up = c.model == 4 ? Bytes({0x1B, 0x28, 0x55, 0x05, 0x00, 0x08, 0x08, 0x08, 0xA0, 0x05}) : "";
    std::string expected = DrawerKick(1, 0) + kPrinterStart + set_up + Repeat(0, c.nuls) +
                           (c.margin ? "\x0C" : "") + kReset;
    EXPECT_EQ(r.out.size(), expected.size()) << c.name;
    EXPECT_TRUE(r.out == expected) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err.back(), "BEBUG: End Page...\n") << c.name;
    EXPECT_EQ(r.Err().find("ReadPixels() Failed"), std::string::npos) << c.name;
    EXPECT_LT(seconds, 1.0) << c.name;
  }
}

TEST_F(Cancel, SigtermOnALaterPageKeepsWhatWasSent) {
  Page first = UniformPage(2, kDotRow);
  Page second = UniformPage(100, kDotRow);
  FilterRun filter({.ppd = Ppd(0)});
  filter.Feed(UpToLastPageLines({first, second}) + kDotRow + kDotRow);
  ASSERT_TRUE(filter.WaitForLine("PAGE: 2 1"));
  // The two lines fed of page 2 have been read once they were flushed.
  ASSERT_TRUE(filter.WaitForLine("INFO: Printing page 2, 0% complete"));
  filter.Signal(SIGTERM);
  Result r = filter.Wait();
  std::string page1 = kPrinterStart + BandHeader(0, 2) + kDotRow + kDotRow;
  EXPECT_EQ(Hex(r.out), Hex(DrawerKick(1, 0) + page1 + kPrinterStart + Repeat(0, 3 * 2880) + kReset));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.back(), "BEBUG: End Page...\n");
}

TEST_F(Cancel, SigtermBetweenPagesAndAfterTheLastPageIsIgnored) {
  Page page = UniformPage(1, kDotRow);
  std::string one_page = WriteRaster({page});
  std::string two_pages = WriteRaster({page, page});
  std::string page_bytes = kPrinterStart + BandHeader(0, 1) + kDotRow;

  // Between pages: page 1 has ended, the filter waits for the next header.
  {
    FilterRun filter({.ppd = Ppd(0)});
    filter.Feed(one_page);
    ASSERT_TRUE(filter.WaitForLine("BEBUG: End Page..."));
    filter.Signal(SIGTERM);
    filter.Feed(two_pages.substr(one_page.size()));
    Result r = filter.Wait();
    EXPECT_EQ(Hex(r.out), Hex(DrawerKick(1, 0) + page_bytes + page_bytes + DrawerKick(1, 0) + JobEnd(1)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.back(), "INFO: CUPS v1.2.0 is ready to print.\n");
  }
  // After the last page: the stream is complete but still open.
  {
    FilterRun filter({.ppd = Ppd(0)});
    filter.Feed(one_page);
    ASSERT_TRUE(filter.WaitForLine("BEBUG: End Page..."));
    filter.Signal(SIGTERM);
    Result r = filter.Wait();
    EXPECT_EQ(Hex(r.out), Hex(DrawerKick(1, 0) + page_bytes + DrawerKick(1, 0) + JobEnd(1)));
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Cancel, SigtermBeforeTheFirstPageTakesItsInheritedAction) {
  FilterRun filter({.ppd = Ppd(0)});
  // The stream's sync word, with no page header yet.
  filter.Feed(WriteRaster({}));
  ASSERT_TRUE(filter.WaitForLine("DEBUG: StartPage..."));
  filter.Signal(SIGTERM);
  Result r = filter.Wait();
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.Err().find("BEBUG"), std::string::npos);
}

}  // namespace
