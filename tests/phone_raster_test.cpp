// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PWG raster and Apple raster, as phones and tablets send them, through
// cupsfilter: the driver's own way (pwgtotarkel, then rastertotarkel) gives
// the printer the bytes that the queue's way for a PDF (rastertopdf,
// pdftopdf, gstoraster, rastertotarkel) gives for the same raster and
// options, and pages it does not draw itself go that way.
#include <gtest/gtest.h>

#include <csignal>

#include "expect.h"
#include "harness.h"

using namespace harness;
using namespace expect;

namespace {

TEST(PhoneRaster, PrintsThePaperOfThePdfWay) {
  TempDir dir;
  ASSERT_EQ(MakeServerBin(dir.path()).status, 0);
  const std::string pdf_way = dir.Write("pdf-way.ppd", PdfWayPpd(PPD_DIR "/tr80.ppd"));
  const cups_mode_t pwg = CUPS_RASTER_WRITE_PWG, urf = CUPS_RASTER_WRITE_APPLE;
  // 1417 lines are the 200 mm paper, 2105 the 297 mm one, at 180 dpi.
  struct Case {
    const char* name;
    std::vector<Page> pages;
    cups_mode_t mode;
    std::vector<std::string> options;
    int copies;
    bool drawn_here;  // else the PDF way, run by pwgtotarkel
  };
  const std::vector<Case> cases = {
      {"PWG black on its paper", {PhonePage(1417, 1)}, pwg, {"PageSize=80x200mm"}, 1, true},
      {"PWG grey on its paper", {PhonePage(1417, 8)}, pwg, {"PageSize=80x200mm"}, 1, true},
      {"Apple grey with the driver's options", {PhonePage(1417, 8)}, urf,
       {"PageSize=80x200mm", "MediaType=Feed", "StartCD=1", "EndCD=2", "Beep=1", "PrintArea=0"}, 1, true},
      {"Apple grey, TrimTop and CutPages off", {PhonePage(2105, 8)}, urf,
       {"PageSize=80x297mm", "TrimTop=0", "CutPages=0"}, 1, true},
      {"PWG black shorter than the 5 m default", {PhonePage(600, 1)}, pwg, {}, 1, true},
      {"two grey pages, two copies", {PhonePage(1417, 8), PhonePage(1417, 1)}, pwg, {"PageSize=80x200mm"}, 2, true},
      {"two pages, two collated copies", {PhonePage(1417, 1), PhonePage(1417, 8)}, pwg,
       {"PageSize=80x200mm", "Collate=True"}, 2, true},
      {"shorter than the paper, TrimTop off", {PhonePage(600, 1)}, pwg, {"PageSize=80x200mm", "TrimTop=0"}, 1, false},
      {"grey, shorter than the paper", {PhonePage(600, 8)}, urf, {"PageSize=80x200mm"}, 1, false},
      {"longer than the paper", {PhonePage(1500, 1)}, pwg, {"PageSize=80x200mm"}, 1, false},
      {"a queue at 90 dpi", {PhonePage(1417, 8)}, pwg, {"PageSize=80x200mm", "Resolution=90dpi"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write("job.ras", WriteRaster(c.pages, c.mode));
    const Result expected = RunCupsfilter(dir.path(), pdf_way, file, c.options, c.copies);
    const Result printed = RunCupsfilter(dir.path(), PPD_DIR "/tr80.ppd", file, c.options, c.copies);
    ASSERT_EQ(expected.status, 0) << expected.Err();
    EXPECT_EQ(printed.status, 0) << printed.Err();
    EXPECT_EQ(expected.Err().find("pwgtotarkel"), std::string::npos) << "the PDF way ran pwgtotarkel";
    EXPECT_TRUE(printed.out == expected.out) << printed.out.size() << " bytes, the PDF way " << expected.out.size();
    EXPECT_EQ(printed.Err().find("printed as a PDF would be") == std::string::npos, c.drawn_here) << printed.Err();
    size_t pages = 0;
    for (size_t at = printed.out.find(kPrinterStart); at != std::string::npos;
         at = printed.out.find(kPrinterStart, at + 1))
      pages++;
    EXPECT_EQ(pages, c.pages.size() * size_t(c.copies));
  }
}

// An Apple raster in device grey (colour space 4), which the PDF way's
// rastertopdf cannot print (it crashes), prints as the same page in sGray.
TEST(PhoneRaster, DeviceGreyPrintsAsSGray) {
  TempDir dir;
  ASSERT_EQ(MakeServerBin(dir.path()).status, 0);
  Page page = PhonePage(1417, 8);
  const std::string sgray = dir.Write("sgray.urf", WriteRaster({page}, CUPS_RASTER_WRITE_APPLE));
  page.header.cupsColorSpace = CUPS_CSPACE_W;
  const std::string device = dir.Write("device.urf", WriteRaster({page}, CUPS_RASTER_WRITE_APPLE));
  const Result expected = RunCupsfilter(dir.path(), PPD_DIR "/tr80.ppd", sgray, {"PageSize=80x200mm"});
  const Result printed = RunCupsfilter(dir.path(), PPD_DIR "/tr80.ppd", device, {"PageSize=80x200mm"});
  EXPECT_EQ(printed.status, 0) << printed.Err();
  EXPECT_NE(printed.out.find(kPrinterStart), std::string::npos);
  EXPECT_TRUE(printed.out == expected.out) << printed.out.size() << " bytes, in sGray " << expected.out.size();
}

// What pwgtotarkel cannot read fails as the PDF way fails it, and an
// Apple raster cut short prints what arrived and fails the job, with a
// message, as rastertotarkel fails a page cut short.
TEST(PhoneRaster, StreamsItCannotReadFailWithAMessage) {
  TempDir dir;
  ASSERT_EQ(MakeServerBin(dir.path()).status, 0);
  const std::string whole = WriteRaster({PhonePage(1417, 8)}, CUPS_RASTER_WRITE_APPLE);
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a raster", "hello\n", 1, "DEBUG: pwgtotarkel: the stream holds no page: printed as a PDF would be\n"},
      {"cut short", whole.substr(0, whole.size() / 2), 1, "ERROR: pwgtotarkel: page 1 ends early\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = RunFilter({.options = "PageSize=80x200mm",
                                .ppd = PPD_DIR "/tr80.ppd",
                                .input = c.input,
                                .args = std::vector<std::string>{"CUPS_SERVERBIN=" + dir.path() + "/serverbin",
                                                                 DriverFilters()[4], "1", "user", "title", "1",
                                                                 "PageSize=80x200mm"},
                                .program = "env"});
    EXPECT_EQ(r.status, c.status) << r.Err();
    EXPECT_NE(r.Err().find(c.message), std::string::npos) << r.Err();
  }
}

// The scheduler's SIGTERM for a cancelled job, between two pages of a
// phone's three: pwgtotarkel sends no more pages, and the printer gets
// what a job of the first page alone gives; inside a page rastertotarkel
// ends the job itself.
TEST(PhoneRaster, ACancelBetweenPagesSendsNoMorePages) {
  TempDir dir;
  ASSERT_EQ(MakeServerBin(dir.path()).status, 0);
  const std::vector<Page> pages = {PhonePage(1417, 8), PhonePage(1417, 1), PhonePage(1417, 8)};
  const std::string one = WriteRaster({pages[0]}, CUPS_RASTER_WRITE_PWG), three = WriteRaster(pages, CUPS_RASTER_WRITE_PWG);
  const std::vector<std::string> args = {"CUPS_SERVERBIN=" + dir.path() + "/serverbin", DriverFilters()[4], "1", "user",
                                         "title", "1", "PageSize=80x200mm"};
  const Result alone = RunFilter({.ppd = PPD_DIR "/tr80.ppd", .input = one, .args = args, .program = "env"});
  ASSERT_EQ(alone.status, 0) << alone.Err();
  FilterRun filter({.ppd = PPD_DIR "/tr80.ppd", .args = args, .program = "env"});
  filter.Feed(one);
  ASSERT_TRUE(filter.WaitForLine("BEBUG: End Page..."));
  filter.Signal(SIGTERM);
  filter.Feed(three.substr(one.size()));
  filter.CloseInput();
  const Result r = filter.Wait(30);
  EXPECT_EQ(r.status, 0) << r.Err();
  EXPECT_EQ(Hex(r.out), Hex(alone.out));
}

}  // namespace
