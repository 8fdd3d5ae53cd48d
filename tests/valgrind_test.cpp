// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// valgrind's memcheck on a multi-page job: no leak, no invalid access.
#include <gtest/gtest.h>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

// Runs the filter under valgrind on one four-page raster job that varies resolution and left
// margin, then checks the exit status, memcheck's error summary, a log message and the opening
// drawer kicks.
TEST(Valgrind, MultiPageJobHasNoLeakOrInvalidAccess) {
#ifdef TARKEL_SANITIZE
  GTEST_SKIP() << "memcheck does not run beside AddressSanitizer";
#endif
  TempDir dir;
  std::vector<Page> pages;
  for (int mode = 0; mode < 4; mode++) {
    Page page = UniformPage(130, Repeat(0x3C, 72), 72);
    for (int y = 20; y < 50; y++) page.lines[y] = Repeat(0, 72);
    // The two bits of mode pick the resolutions separately: mode 1 gives 90 by 180, mode 2 gives
    // 180 by 90, so mixed pairs are covered too.
    page.header.HWResolution[0] = (mode & 1) ? 90 : 180;
    page.header.HWResolution[1] = (mode & 2) ? 90 : 180;
    page.header.Margins[0] = mode == 2 ? 11 : 0;
    pages.push_back(page);
  }
  std::string file = dir.Write("job.ras", WriteRaster(pages));
  std::string ppd = dir.Write("printer.ppd", PpdText("Tarkel TELVANE", 0, JobOptions(3, 2, 3, 4, 1, 1)));
  // The filter is an argument of valgrind here. Exit code 99 makes memcheck errors fail the status
  // check even when the filter itself exits with 0.
  Result r = RunFilter({.ppd = ppd,
                        .args = std::vector<std::string>{"--error-exitcode=99", "--leak-check=full",
                                                         "--errors-for-leak-kinds=definite,indirect",
                                                         "--show-leak-kinds=definite,indirect", FilterPath(),
                                                         "1", "user", "title", "1", "Beep=1", file},
                        .program = "valgrind"});
  EXPECT_EQ(r.status, 0) << r.Err();
  EXPECT_NE(r.Err().find("ERROR SUMMARY: 0 errors"), std::string::npos) << r.Err();
  EXPECT_NE(r.Err().find("INFO: CUPS v1.2.0 is ready to print."), std::string::npos);
  EXPECT_EQ(r.out.substr(0, 10), DrawerKick(1, 2) + DrawerKick(2, 2));
}

}  // namespace
