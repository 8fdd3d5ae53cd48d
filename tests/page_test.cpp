// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Page start and page end: the upside-down command, the printer start, the
// header's debug lines, the raster mode and job end chosen by the model
// number and the resolution, the ESC/P2 set-up, and the form feed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

// One raster row with a single dot at the left.
const std::string kDot = "\x80";

// 64 bytes, the full 512-dot width. The dot sits in the first byte, so a row cut to 32 bytes for
// the double-width modes still holds ink.
std::string DotRow() { return kDot + Repeat(0, 63); }

// Each test gets its own fixture and with it a new TempDir. Inside a test, every Ppd() call
// rewrites the same printer.ppd, so a run has to finish before the next case asks for its file.
class PageTest : public ::testing::Test {
 protected:
  std::string Ppd(const std::string& nickname, int model) {
    // The fifth option is the print position, which the round trip in preview_test.cpp varies from
    // 0 to 2; here it stays at 1.
    return dir.Write("printer.ppd", PpdText(nickname, model, JobOptions(0, 0, 0, 0, 1, 0)));
  }
  TempDir dir;
};

TEST_F(PageTest, UpsideDownCommandForTelvaneNickNames) {
  // The match is case-sensitive and finds the word anywhere in the NickName: "Telvane" and
  // "telvane" leave the paper the normal way up.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Tarkel TELVANE 80mm", true}, {"TELVANE", true},   {"Tarkel telvane 80mm", false},
      {"Tarkel Telvane", false},     {"Tarkel 80mm", false}, {"", false}};
  // Blank rows produce no band, so the output holds just page starts and one job end. Two pages
  // show that the command is repeated on each page, ahead of the printer start.
  std::string raster = WriteRaster({UniformPage(1, ""), UniformPage(1, "")});
  for (const auto& [nickname, upside_down] : cases) {
    Result r = RunFilter({.ppd = Ppd(nickname, 0), .input = raster});
    std::string page = (upside_down ? kUpsideDown : "") + kPrinterStart;
    EXPECT_EQ(Hex(r.out), Hex(page + page + JobEnd())) << "NickName \"" << nickname << "\"";
  }
}

TEST_F(PageTest, HeaderDebugLines) {
  Page page = UniformPage(1, "");
  cups_page_header_t& h = page.header;
  h.TraySwitch = CUPS_TRUE;
  // On model 0 this number also comes back as CutType in the line checked last.
  h.cupsMediaType = 3;
  strcpy(h.OutputType, "Receipt");
  strcpy(h.MediaType, "Thermal");
  h.ManualFeed = CUPS_TRUE;
  h.CutMedia = CUPS_CUT_PAGE;
  h.AdvanceMedia = CUPS_ADVANCE_JOB;
  h.InsertSheet = CUPS_TRUE;
  h.MediaPosition = 7;
  Result r = RunFilter({.ppd = Ppd("Tarkel", 0), .input = WriteRaster({page})});
  ASSERT_GE(r.err.size(), 12u) << r.Err();
  std::string lines;
  // Taken by position, so a debug line added or removed ahead of these nine shifts them and fails
  // the test.
  for (size_t i = 3; i < 12; i++) lines += r.err[i];
  EXPECT_EQ(lines,
            "DEBUG: TraySwitch = 1\n"
            "DEBUG: cupsMediaType =3\n"
            "DEBUG: OutputType \"Receipt\"\n"
            "DEBUG: MediaType= \"Thermal\"\n"
            "DEBUG: ManualFeed=1\n"
            "DEBUG: CutMedia=4\n"
            "DEBUG: Advance=2\n"
            "DEBUG: InsertSheet=1\n"
            "DEBUG: MediaPosition=7\n");
  EXPECT_EQ(r.err[12], "DEBUG: DRIM header.cupsHeight = 1 CutType =3\n");
}

TEST_F(PageTest, TextFieldsWithoutTerminatorStopAtTheirEnd) {
  Page page = UniformPage(1, "");
  // Fills the whole field, leaving no NUL. The closing quote expected right after the 64th letter
  // shows that printing stops at the field's end and does not run on into the next one.
  memset(page.header.OutputType, 'O', sizeof page.header.OutputType);
  memset(page.header.MediaType, 'M', sizeof page.header.MediaType);
  Result r = RunFilter({.ppd = Ppd("Tarkel", 0), .input = WriteRaster({page})});
  EXPECT_NE(r.Err().find("DEBUG: OutputType \"" + std::string(64, 'O') + "\"\n"), std::string::npos)
      << r.Err();
  EXPECT_NE(r.Err().find("DEBUG: MediaType= \"" + std::string(64, 'M') + "\"\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST_F(PageTest, RasterModeAndJobEndFollowTheResolutionOnModels0And1) {
  struct Case {
    int model;
    unsigned x_dpi, y_dpi;
    int mode;
  };
  // Each axis is compared with 180 dpi alone: any other x adds 1 to the mode, any other y adds 2.
  // So 180x360 gives 2, just as 180x90 does, and 203x203 gives 3.
  const std::vector<Case> cases = {{0, 180, 180, 0}, {0, 90, 180, 1}, {0, 180, 90, 2},
                                   {0, 180, 360, 2}, {0, 203, 203, 3}, {0, 90, 90, 3},
                                   {1, 180, 180, 0}, {1, 90, 180, 1}, {1, 360, 180, 1},
                                   {1, 180, 90, 2},  {1, 360, 360, 3}};
  for (const Case& c : cases) {
    Page page = UniformPage(1, DotRow());
    page.header.HWResolution[0] = c.x_dpi;
    page.header.HWResolution[1] = c.y_dpi;
    page.header.cupsMediaType = 2;
    Result r = RunFilter({.ppd = Ppd("Tarkel", c.model), .input = WriteRaster({page})});
    // Odd modes print each dot two wide, so 32 bytes already fill the paper: 32 * 8 * 2 = 512
    // dots.
    int width = (c.mode & 1) ? 32 : 64;
    EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(c.mode, 1) + DotRow().substr(0, width) +
                              JobEnd(0, 2)))
        << "model " << c.model << " at " << c.x_dpi << "x" << c.y_dpi;
  }
}

TEST_F(PageTest, WithoutAPpdPagesTakeTheModel0Branch) {
  Page page = UniformPage(1, DotRow());
  page.header.HWResolution[0] = 90;
  // Together with the 90 dpi above, this tells the branches apart: mode 1 and a job end of line
  // feed and reset, where the ESC/P2 models would keep mode 0 and the cut.
  page.header.cupsMediaType = 3;
  Result r = RunFilter({.input = WriteRaster({page})});
  EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(1, 1) + DotRow().substr(0, 32) +
                            kLineFeed + kReset));
  EXPECT_EQ(r.status, 0);
}

TEST_F(PageTest, EscP2SetUpForOtherModelNumbers) {
  // The last two bytes are 1440, low byte first (0x05A0). The three before them are 1440 divided
  // by the y, y and x resolution: 1440 / 720 = 2, twice, and 1440 / 360 = 4.
  const std::string set_unit_360x720 = Bytes({0x1B, 0x28, 0x55, 0x05, 0x00, 0x02, 0x02, 0x04, 0xA0, 0x05});
  const std::string weave_and_dot = Bytes({0x1B, 0x28, 0x69, 0x01, 0x00, 0x01}) +
                                    Bytes({0x1B, 0x28, 0x65, 0x02, 0x00, 0x00, 0x01});
  struct Case {
    int model;
    unsigned x_dpi, y_dpi;
    std::string set_up;
  };
  // Models 4 and 5 send the unit command; 2, 3 and -1 do not. Weave and dot size depend on y being
  // 720, whatever the model, so 720x360 goes without them. A resolution of 0 gives units of 0, and
  // an x of 1 gives 1440, of which just the low byte, A0, is sent.
  const std::vector<Case> cases = {
      {4, 360, 720, set_unit_360x720 + weave_and_dot},
      {4, 180, 180, Bytes({0x1B, 0x28, 0x55, 0x05, 0x00, 0x08, 0x08, 0x08, 0xA0, 0x05})},
      {5, 720, 360, Bytes({0x1B, 0x28, 0x55, 0x05, 0x00, 0x04, 0x04, 0x02, 0xA0, 0x05})},
      {4, 0, 0, Bytes({0x1B, 0x28, 0x55, 0x05, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x05})},
      {4, 1, 720, Bytes({0x1B, 0x28, 0x55, 0x05, 0x00, 0x02, 0x02, 0xA0, 0xA0, 0x05}) + weave_and_dot},
      {2, 360, 720, weave_and_dot},
      {3, 360, 720, weave_and_dot},
      {-1, 360, 720, weave_and_dot},
      {2, 360, 360, ""},
      {3, 180, 180, ""},
      {-1, 90, 90, ""},
  };
  for (const Case& c : cases) {
    Page page = UniformPage(1, DotRow());
    page.header.HWResolution[0] = c.x_dpi;
    page.header.HWResolution[1] = c.y_dpi;
    page.header.cupsMediaType = 3;  // not used by these models: the job end stays a cut
    Result r = RunFilter({.ppd = Ppd("Tarkel", c.model), .input = WriteRaster({page})});
    // The band stays in mode 0 with full 64-byte rows at every resolution here, unlike on models 0
    // and 1.
    EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + c.set_up + BandHeader(0, 1) + DotRow() + JobEnd()))
        << "model " << c.model << " at " << c.x_dpi << "x" << c.y_dpi;
    EXPECT_NE(r.Err().find("DEBUG: DRIM header.cupsHeight = 1 CutType =0\n"), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(PageTest, FormFeedAtPageEndWhenThePageHasMargins) {
  // One nonzero margin, on either axis, is enough.
  const std::vector<std::pair<std::array<unsigned, 2>, bool>> cases = {
      {{0, 0}, false}, {{1, 0}, true}, {{0, 18}, true}, {{9, 9}, true}};
  for (const auto& [margins, eject] : cases) {
    Page page = UniformPage(1, DotRow());
    page.header.Margins[0] = margins[0];
    page.header.Margins[1] = margins[1];
    Result r = RunFilter({.ppd = Ppd("Tarkel", 0), .input = WriteRaster({page, page})});
    // The form feed belongs to the page, not the job: it follows the last page too, before the job
    // end.
    std::string one = kPrinterStart + BandHeader(0, 1) + DotRow() + (eject ? "\x0C" : "");
    EXPECT_EQ(Hex(r.out), Hex(one + one + JobEnd())) << margins[0] << " " << margins[1];
    // "BEBUG" is the filter's actual output, and phone_raster_test.cpp waits for the same text, so
    // the spelling has to match. Exactly one more line follows it on stderr.
    EXPECT_EQ(r.err[r.err.size() - 2], "BEBUG: End Page...\n");
  }
}

}  // namespace
