// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Cancellation under stress: many multi-page jobs fed through pipes in
// random pieces, each sent SIGTERM at a random moment.  Whatever the
// moment, the run ends quickly with exactly the stream and status that the
// cancellation rules give for it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

using Clock = std::chrono::steady_clock;

// Three pages with ink and blank gaps; only the second has margins.
std::vector<Page> StressJob() {
  std::vector<Page> pages;
  for (int p = 0; p < 3; p++) {
    Page page = UniformPage(240, Repeat(0x11 * (p + 1), 64));
    for (int y = 60; y < 90; y++) page.lines[y] = Repeat(0, 64);
    page.header.Margins[0] = p == 1 ? 11 : 0;
    pages.push_back(page);
  }
  return pages;
}

TEST(CancelStress, SigtermAtRandomMomentsGivesTheStreamOfThatMoment) {
  TempDir dir;
  const std::string ppd = dir.Write("printer.ppd", PpdText("Tarkel", 0, JobOptions(1, 0, 2, 0, 1, 1)));
  const std::vector<Page> pages = StressJob();
  const std::string raster = WriteRaster(pages);
  const Result whole = RunFilter({.ppd = ppd, .input = raster});
  ASSERT_EQ(whole.status, 0);
  const std::string job_end = DrawerKick(2, 0) + JobEnd(1);
  ASSERT_TRUE(whole.out.size() > job_end.size() &&
              whole.out.compare(whole.out.size() - job_end.size(), job_end.size(), job_end) == 0);
  const size_t pages_end = whole.out.size() - job_end.size();
  const size_t nul_flush = 3 * 2880;  // cupsRowCount 24

  std::mt19937 random(20261222);
  int cancelled = 0, ignored = 0, before_first_page = 0;
  for (int run = 0; run < 150; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::string> pieces;
    for (size_t at = 0; at < raster.size();) {
      size_t size = std::uniform_int_distribution<size_t>(64, 4096)(random);
      pieces.push_back(raster.substr(at, size));
      at += size;
    }
    const size_t moment = std::uniform_int_distribution<size_t>(0, pieces.size() + 1)(random);

    FilterRun filter({.ppd = ppd});
    // Started and on its way to the raster stream.
    ASSERT_TRUE(filter.WaitForLine("DEBUG: StartCashDrawer"));
    Clock::time_point signalled;
    for (size_t i = 0; i <= pieces.size(); i++) {
      if (i == moment) signalled = Clock::now(), filter.Signal(SIGTERM);
      if (i == pieces.size()) break;
      filter.Feed(pieces[i]);
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<int>(0, 1000)(random)));
    }
    filter.CloseInput();
    if (moment == pieces.size() + 1) signalled = Clock::now(), filter.Signal(SIGTERM);
    Result r = filter.Wait(10);
    double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_LT(seconds, 2.0);
    const std::string err = r.Err();

    if (r.signal == SIGTERM) {
      // Before the first page start SIGTERM keeps its inherited action.
      // The first PAGE: line comes just before page start; the page's
      // debug lines come after it has armed the cancellation.
      before_first_page++;
      EXPECT_EQ(err.find("DEBUG: TraySwitch"), std::string::npos) << err;
      EXPECT_EQ(err.find("PAGE: 2"), std::string::npos) << err;
      EXPECT_EQ(whole.out.compare(0, r.out.size(), r.out), 0);
      continue;
    }
    ASSERT_EQ(r.status, 0) << err;
    ASSERT_FALSE(r.err.empty());
    if (r.err.back() == "INFO: CUPS v1.2.0 is ready to print.\n") {
      // Between pages or after the last one SIGTERM is ignored.
      ignored++;
      EXPECT_TRUE(r.out == whole.out) << "the job ran on but its stream differs";
      continue;
    }
    // Cancelled on a page: what had been sent of the job, the NUL flush,
    // the page's form feed if it has margins, the reset; no job end.
    cancelled++;
    EXPECT_EQ(r.err.back(), "BEBUG: End Page...\n") << err;
    int page = 0;
    for (const std::string& line : r.err) page += line.rfind("PAGE:", 0) == 0;
    ASSERT_GE(page, 1);
    const std::string tail = Repeat(0, nul_flush) + (page == 2 ? "\x0C" : "") + kReset;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_TRUE(r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << "page " << page << " ends with " << Hex(r.out.substr(r.out.size() - 8));
    const std::string sent = r.out.substr(0, r.out.size() - tail.size());
    EXPECT_LE(sent.size(), pages_end) << "job-end commands were sent";
    EXPECT_TRUE(whole.out.compare(0, sent.size(), sent) == 0) << "what was sent is not the job's beginning";
    size_t starts = 0;
    for (size_t at = sent.find(kPrinterStart); at != std::string::npos; at = sent.find(kPrinterStart, at + 1)) starts++;
    EXPECT_EQ(starts, size_t(page)) << "the cancelled page was not under way";
  }
  // The moments spread over the job.
  EXPECT_GT(cancelled, 10);
  EXPECT_GT(ignored + before_first_page, 3);
  EXPECT_LT(before_first_page, 50);
}

}  // namespace
