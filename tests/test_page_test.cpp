// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The test page as common/test_page draws it for both hosts: short, true
// to scale across the 512 dots, a grey ramp from white to black, text that
// wraps instead of running off the paper, and a picture that prints as
// the same dots.
#include <gtest/gtest.h>

#include <cmath>

#include "harness.h"
#include "receipt_image.h"
#include "test_page.h"

namespace {

constexpr double kDotsPerMm = 180 / 25.4;

// What cairo and fontconfig keep goes back before the leak check at exit.
class FontsReleasedAtTheEnd : public ::testing::Environment {
  void TearDown() override { test_page::ReleaseFonts(); }
};
::testing::Environment* const kFonts = ::testing::AddGlobalTestEnvironment(new FontsReleasedAtTheEnd);

test_page::Content SomeQueue() {
  test_page::Content content;
  content.model = "Tarkel TR80 Receipt Printer";
  content.printer = "receipt";
  content.driver = "tr80.ppd";
  // Every setting, as a queue of the PPD has it.
  content.settings = {{"StartCD", {"Open drawer before printing", "No"}},
                      {"StartCDPulse", {"Pulse length before printing", "50 ms"}},
                      {"EndCD", {"Open drawer after printing", "Drawers 1 and 2"}},
                      {"EndCDPulse", {"Pulse length after printing", "250 ms"}},
                      {"PrintArea", {"Print area on wide pages", "Centre"}},
                      {"Beep", {"Sound the buzzer after printing", "No"}},
                      {"TrimTop", {"Skip blank paper above the print", "Yes"}},
                      {"CutPages", {"Cut after every page and copy", "Yes"}},
                      {"PageSize", {"Media Size", "80 mm roll, receipts up to 5 m"}},
                      {"MediaType", {"Cut or feed after printing", "Feed and partial cut"}},
                      {"Resolution", {"Resolution", "180 x 180 dpi"}}};
  return content;
}

// Ink in the columns from x0 to x1 of the rows from y0 to y1, 0 to 1.
double Ink(const test_page::Dots& dots, int x0, int x1, int y0, int y1) {
  int ink = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) ink += dots.Get(x, y);
  return double(ink) / ((x1 - x0) * (y1 - y0));
}

// The first row from y on, inside the frame, whose ink covers more than
// share of its width: the ruler's long ticks, the ramp's frame.
int RowWithInk(const test_page::Dots& dots, int y, double share) {
  for (; y < dots.height - 1; y++)
    if (Ink(dots, 1, test_page::kWidth - 1, y, y + 1) > share) return y;
  return -1;
}

TEST(TestPage, IsShortAndTrueToScale) {
  const test_page::Dots dots = test_page::Draw(test_page::TestPage(SomeQueue()));
  EXPECT_EQ(dots.rows.size(), size_t(dots.height) * test_page::kRowBytes);
  EXPECT_GT(dots.height, int(40 * kDotsPerMm));
  EXPECT_LT(dots.height, int(100 * kDotsPerMm)) << "well under 200 mm";

  // The ruler: below the text, a long tick every 10 mm, where 10 mm of
  // paper are at 180 dpi, and nothing between the ticks on its first row.
  int ruler = -1;
  for (int y = 1; y < dots.height - 1 && ruler < 0; y++) {
    bool ticks = true;
    for (int mm = 10; mm <= 70; mm += 10) ticks = ticks && dots.Get(int(mm * kDotsPerMm + 0.5), y);
    if (ticks) ruler = y;
  }
  ASSERT_GT(ruler, 0) << "no ruler";
  for (int mm = 0; mm < 72; mm++) {
    const int x = int(std::lround(mm * kDotsPerMm));
    EXPECT_TRUE(dots.Get(std::min(x, test_page::kWidth - 1), ruler) || dots.Get(x + 1, ruler)) << mm << " mm";
    EXPECT_FALSE(dots.Get(x + 3, ruler)) << "between " << mm << " and " << mm + 1 << " mm";
  }

  // The grey ramp below it: a frame, then grey from white to black.
  const int frame = RowWithInk(dots, ruler + 45, 0.9);
  ASSERT_GT(frame, ruler);
  const int top = frame + 2, bottom = frame + 46;
  double last = -1;
  for (int tenth = 0; tenth < 10; tenth++) {
    const int x0 = 10 + tenth * 49, x1 = x0 + 49;
    const double ink = Ink(dots, x0, x1, top, bottom);
    EXPECT_NEAR(ink, (tenth + 0.5) / 10, 0.1) << "tenth " << tenth;
    EXPECT_GT(ink, last) << "tenth " << tenth;
    last = ink;
  }
}

TEST(TestPage, LongTextWrapsWithinThePrintArea) {
  test_page::Content queue = SomeQueue();
  const int height = test_page::Draw(test_page::TestPage(queue)).height;
  struct Case {
    const char* name;
    std::string model;
    int more_lines;  // lines that the wrapped text takes in addition
  };
  const std::vector<Case> cases = {
      {"words", "Tarkel TR80 Receipt Printer mounted in the kiosk by the front door of the shop", 1},
      {"one long word", std::string(60, 'W'), 2},
  };
  for (const Case& c : cases) {
    queue.model = c.model;
    const test_page::Dots dots = test_page::Draw(test_page::TestPage(queue));
    EXPECT_EQ(dots.height, height + c.more_lines * 30) << c.name;
    // Inside the frame, nothing is drawn in the last dots of the line.
    EXPECT_EQ(Ink(dots, test_page::kWidth - 6, test_page::kWidth - 1, 1, 100), 0) << c.name;
  }
}

// The printer application prints the page from its picture file: decoded
// and placed at 180 dpi, it gives back every dot.
TEST(TestPage, ItsPictureFilePrintsTheSameDots) {
  harness::TempDir dir;
  const test_page::Dots dots = test_page::Draw(test_page::TestPage(SomeQueue()));
  const std::string path = dir.path() + "/testpage.png";
  ASSERT_TRUE(test_page::WritePng(dots, path));
  const receipt_image::Picture picture = receipt_image::Decode(harness::ReadFile(path));
  const receipt_image::Placement place = receipt_image::Place(picture, test_page::kWidth, 180, 180);
  EXPECT_EQ(place.width, test_page::kWidth);
  EXPECT_EQ(place.height, dots.height);
  EXPECT_TRUE(receipt_image::Render(picture, place, test_page::kWidth, test_page::kRowBytes) == dots.rows);
  EXPECT_TRUE(receipt_image::Render(test_page::AsPicture(dots), place, test_page::kWidth, test_page::kRowBytes) ==
              dots.rows);
}

}  // namespace
