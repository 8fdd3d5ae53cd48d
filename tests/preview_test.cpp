// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// receipt-preview: the paper it draws for printer streams, pixel for pixel,
// its event list, and round trips from pictures through CUPS raster, the
// filter and the preview back to the same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "expect.h"
#include "png_file.h"

using namespace harness;
using namespace expect;

namespace {

struct Preview {
  png_file::Image paper;
  std::string events;
  int status;
  std::string err;
};

// Runs receipt-preview on a printer stream.
Preview RunPreview(const std::string& stream, const std::vector<std::string>& options = {}) {
  TempDir dir;
  std::string in = dir.Write("job.bin", stream);
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-o", dir.path() + "/paper.png", in});
  Result r = RunFilter({.args = args, .program = PreviewPath()});
  Preview preview{{}, r.out, r.status, r.Err()};
  try {
    preview.paper = png_file::Read(dir.path() + "/paper.png");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << r.out << r.Err();
  }
  return preview;
}

// The inked pixels of a picture, as text: one line per row, '#' for ink.
std::string Picture(const png_file::Image& image) {
  std::string text;
  for (int y = 0; y < image.height; y++) {
    for (int x = 0; x < image.width; x++) text += image.Get(x, y) ? '#' : '.';
    text += '\n';
  }
  return text;
}

// A paper of the given height with ink at the listed rows and dots.
png_file::Image Paper(int height, const std::vector<std::pair<std::vector<int>, std::vector<int>>>& ink) {
  png_file::Image image(512, height);
  for (const auto& [rows, dots] : ink)
    for (int y : rows)
      for (int x : dots) image.Set(x, y, true);
  return image;
}

std::vector<int> Range(int from, int to, int step = 1) {
  std::vector<int> v;
  for (int i = from; i < to; i += step) v.push_back(i);
  return v;
}

// The band header's raster image command without the ESC J 0 before it.
std::string RasterCommand(int mode, int width, int rows) {
  return Bytes({0x1D, 0x76, 0x30, mode, width, 0, rows, 0});
}

TEST(Preview, WorkedExampleInEveryMode) {
  const std::vector<std::string> rows = {Bytes({0xFF}) + Repeat(0, 63), Repeat(0xAA, 64),
                                         Repeat(0, 63) + "\x01", Repeat(0, 31) + "\x80" + Repeat(0, 32)};
  const std::vector<int> even = Range(0, 512, 2);
  std::vector<int> doubled_even;  // dots 0 to 255 of AA, each two wide
  for (int x = 0; x < 256; x += 2) doubled_even.insert(doubled_even.end(), {2 * x, 2 * x + 1});
  struct Case {
    int mode;
    png_file::Image expected;
  };
  const std::vector<Case> cases = {
      {0, Paper(6, {{{0}, Range(0, 8)}, {{1}, even}, {{2}, {511}}, {{5}, {248}}})},
      {1, Paper(6, {{{0}, Range(0, 16)}, {{1}, doubled_even}, {{5}, {496, 497}}})},
      {2, Paper(12, {{{0, 1}, Range(0, 8)}, {{2, 3}, even}, {{4, 5}, {511}}, {{10, 11}, {248}}})},
      {3, Paper(12, {{{0, 1}, Range(0, 16)}, {{2, 3}, doubled_even}, {{10, 11}, {496, 497}}})},
  };
  for (const Case& c : cases) {
    int width = (c.mode & 1) ? 32 : 64;
    std::string stream = kPrinterStart + BandHeader(c.mode, 3) + rows[0].substr(0, width) +
                         rows[1].substr(0, width) + rows[2].substr(0, width) + Feed(c.mode & 2 ? 4 : 2) +
                         BandHeader(c.mode, 1) + rows[3].substr(0, width);
    Preview p = RunPreview(stream);
    EXPECT_EQ(p.status, 0) << p.events;
    EXPECT_EQ(Picture(p.paper), Picture(c.expected)) << "mode " << c.mode;
  }
}

TEST(Preview, FeedsMoveThePaper) {
  struct Case {
    const char* name;
    std::string between;
    int dots;
  };
  const std::string dot = RasterCommand(0, 1, 1) + "\x80";
  const std::vector<Case> cases = {
      {"ESC J 10", Feed(10), 10},
      {"ESC J 255 and 1", Feed(255) + Feed(1), 256},
      {"LF at the default spacing", "\x0A", 30},
      {"ESC 3 12 then two LF", Bytes({0x1B, 0x33, 12, 0x0A, 0x0A}), 24},
      {"ESC 3 then ESC 2", Bytes({0x1B, 0x33, 12, 0x1B, 0x32, 0x0A}), 30},
      {"ESC 3 0 then LF", Bytes({0x1B, 0x33, 0, 0x0A}), 0},
      {"form feed", "\x0C", 30},
      {"GS P 180 90: units of 2 dots", Bytes({0x1D, 0x50, 180, 90}) + Feed(10), 20},
      {"GS P 180 255", Bytes({0x1D, 0x50, 180, 0xFF}) + Feed(255), 180},
      {"reset restores the spacing", Bytes({0x1B, 0x33, 5, 0x1B, 0x40, 0x0A}), 30},
      {"ESC d 4: four lines", Bytes({0x1B, 0x64, 4}), 120},
      {"ESC 3 10 then ESC d 3", Bytes({0x1B, 0x33, 10, 0x1B, 0x64, 3}), 30},
      {"GS ( k data with line feeds moves nothing", Bytes({0x1D, 0x28, 0x6B, 6, 0, 49, 80, 48, 0x0A, 0x0A, 0x0C}), 0},
  };
  for (const Case& c : cases) {
    Preview p = RunPreview(dot + c.between + dot);
    EXPECT_EQ(Picture(p.paper), Picture(Paper(c.dots + 2, {{{0, c.dots + 1}, {0}}}))) << c.name;
  }
}

// The rows where a cut is drawn: grey across the paper, not ink.
std::vector<int> CutRows(const png_file::Image& paper) {
  std::vector<int> rows;
  for (int y = 0; y < paper.height; y++) {
    int grey = 0;
    for (int x = 0; x < paper.width; x++) grey += paper.grey[size_t(y) * paper.width + x] < 255 && !paper.Get(x, y);
    if (grey > 100) rows.push_back(y);
  }
  return rows;
}

TEST(Preview, AFeedAndCutMovesThePaperToTheCutter) {
  const std::string dot = RasterCommand(0, 1, 1) + "\x80";
  const std::string hundred_rows = RasterCommand(0, 1, 100) + Repeat(0x80, 100);
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> options;
    int cut_row, paper_rows;
  };
  // The cutter is 13 mm (92 dots) past the head unless -c says otherwise.
  const std::vector<Case> cases = {
      {"GS V 66 0", dot + Bytes({0x1D, 0x56, 66, 0}), {}, 1, 1 + 92},
      {"GS V 66 20", dot + Bytes({0x1D, 0x56, 66, 20}), {}, 21, 21 + 92},
      {"GS V 65 0, cutter 5 mm", dot + Bytes({0x1D, 0x56, 65, 0}), {"-c", "5"}, 1, 1 + 35},
      {"GS V 66 0, no distance", dot + Bytes({0x1D, 0x56, 66, 0}), {"--cutter=0"}, 1, 2},
      {"GS V 1 cuts through the last 92 rows", hundred_rows + Bytes({0x1D, 0x56, 1}), {}, 8, 100},
  };
  for (const Case& c : cases) {
    Preview p = RunPreview(c.stream, c.options);
    EXPECT_EQ(p.status, 0) << c.name << "\n" << p.err;
    EXPECT_EQ(CutRows(p.paper), std::vector<int>{c.cut_row}) << c.name;
    EXPECT_EQ(p.paper.height, c.paper_rows) << c.name;
  }
}

TEST(Preview, HelpAndWrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  };
  for (const Case& c : std::vector<Case>{{{"--help"}, 0, true}, {{"-h"}, 0, true}, {{"-x"}, 2, false},
                                         {{"-c", "far"}, 2, false}, {{"-c", "-3"}, 2, false},
                                         {{"a.bin", "b.bin"}, 2, false}}) {
    Result r = RunFilter({.args = c.args, .program = PreviewPath()});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.rfind("Usage: receipt-preview", 0) == 0, c.usage_on_stdout) << c.args[0] << ": " << r.out;
    if (c.status) {
      EXPECT_FALSE(r.err.empty()) << c.args[0];
    }
  }
}

TEST(Preview, UpsideDownBlocksComeOutRotated) {
  // Two rows: a dot at the left of the first, a dot at dot 10 of the second.
  const std::string block = RasterCommand(0, 2, 2) + Bytes({0x80, 0, 0, 0x20});
  // Turned off again: the block is rotated in place.
  Preview off = RunPreview(Bytes({0x1B, 0x7B, 0x41}) + block + Bytes({0x1B, 0x7B, 0x00}) + block);
  EXPECT_EQ(Picture(off.paper), Picture(Paper(4, {{{0}, {501}}, {{1}, {511}}, {{2}, {0}}, {{3}, {10}}})));
  // Left on to the cut: everything before the cut is one block.
  Preview cut = RunPreview(Bytes({0x1B, 0x7B, 0x41}) + block + Feed(2) + block + Bytes({0x1D, 0x56, 0x01}));
  png_file::Image expected = Paper(6, {{{0}, {501}}, {{1}, {511}}, {{4}, {501}}, {{5}, {511}}});
  EXPECT_EQ(Picture(cut.paper).substr(0, 6 * 513), Picture(expected));
}

TEST(Preview, EventsAPersonWouldNotice) {
  const std::string stream = DrawerKick(1, 0) + DrawerKick(2, 4) + kPrinterStart + Feed(36) +
                             BandHeader(0, 1) + Repeat(0xFF, 64) + "\x1E" + kFeedAndCut +
                             Bytes({0x1D, 0x56, 0x00, 0x07, 0x1B, 0x7A, 0x1D, 0x28, 0x41, 0x02, 0x00, 0x00, 0x00}) +
                             kReset;
  Preview p = RunPreview(stream);
  EXPECT_EQ(p.status, 0);
  const size_t after_band = 10 + 27 + 3 + 11 + 64;
  const std::string expected =
      "       0  drawer kick: drawer 1 (pin 2), on 50 ms, off 510 ms\n"
      "       5  drawer kick: drawer 2 (pin 5), on 250 ms, off 510 ms\n"
      "      37  feed 5.1 mm\n"
      "      43  image band 1 rows of 512 dots, normal\n" +
      std::to_string(after_band).insert(0, 8 - std::to_string(after_band).size(), ' ') + "  buzzer\n";
  EXPECT_EQ(p.events.substr(0, expected.size()), expected) << p.events;
  for (const char* line :
       {"  partial cut\n", "  full cut\n", "  BEL: a buzzer of another printer family, not this printer's\n",
        "  unknown command ESC z, 2 bytes skipped\n", "  GS ( A (7 bytes): not modelled, skipped\n", "  reset\n"})
    EXPECT_NE(p.events.find(line), std::string::npos) << line << " in\n" << p.events;
  // Both cuts are drawn across the paper in grey, not as ink.
  int cut_rows = 0;
  for (int y = 0; y < p.paper.height; y++) {
    int grey = 0;
    for (int x = 0; x < 512; x++) grey += p.paper.grey[size_t(y) * 512 + x] < 255 && !p.paper.Get(x, y);
    cut_rows += grey > 100;
  }
  EXPECT_GE(cut_rows, 1);
}

TEST(Preview, MalformedCommandsFailAfterDrawingWhatCameBefore) {
  const std::string dot_row = BandHeader(0, 1) + "\x80" + Repeat(0, 63);
  struct Case {
    const char* name;
    std::string bad;
    const char* message;
    size_t nuls_before = 0;  // NUL bytes between the dot row and the bad command
  };
  const std::vector<Case> cases = {
      {"image data ends early", RasterCommand(0, 64, 2) + Repeat(0xFF, 70), "ends after 70 of its 128 data bytes"},
      {"image wider than the paper", RasterCommand(0, 65, 1) + Repeat(0xFF, 65), "wider than the paper"},
      {"double-width image wider than the paper", RasterCommand(1, 33, 1) + Repeat(0xFF, 33),
       "wider than the paper"},
      {"image parameters cut short", Bytes({0x1D, 0x76, 0x30, 0x00, 0x40}), "inside its parameters"},
      {"drawer kick cut short", Bytes({0x1B, 0x70, 0x00}), "inside its parameters"},
      {"paper longer than 18.5 m", [] {
         std::string feeds;
         for (int i = 0; i < 600; i++) feeds += Feed(255);
         return feeds;
       }(), "the paper would be longer than 18.5 m"},
      // On a 32-bit machine the image's end, past 4 GiB, wrapped around
      // to a position before it, and the preview played the stream again
      // and again.
      {"4 GiB image 128 KiB into the stream",
       Bytes({0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}) + Repeat(0xFF, 16),
       "GS v 0 of 65535 x 65535 bytes ends after 16 of its 4294836225 data bytes", 131072},
  };
  for (const Case& c : cases) {
    Preview p = RunPreview(dot_row + Repeat(0, c.nuls_before) + c.bad);
    EXPECT_EQ(p.status, 1) << c.name;
    char offset[16];
    snprintf(offset, sizeof offset, "%8zu  ", 75 + c.nuls_before);
    EXPECT_NE(p.events.find(offset), std::string::npos) << c.name << "\n" << p.events.substr(0, 2000);
    EXPECT_NE(p.events.find(c.message), std::string::npos) << c.name << "\n" << p.events;
    EXPECT_EQ(p.err.rfind("receipt-preview: byte ", 0), 0u) << c.name << "\n" << p.err;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << c.name << "\n" << p.err;
    ASSERT_GE(p.paper.height, 1) << c.name;
    EXPECT_TRUE(p.paper.Get(0, 0)) << c.name;
    for (int x = 1; x < 512; x++) ASSERT_FALSE(p.paper.Get(x, 0)) << c.name;
  }
}

// A 576-dot test picture: text-like blocks, rules, a checkerboard and a
// diagonal, with a blank gap of 300 rows in the middle.
png_file::Image TestPicture() {
  const int width = 576, height = 700;
  png_file::Image image(width, height);
  unsigned seed = 7;
  for (int line = 0; line < 6; line++)  // rows of "glyphs"
    for (int glyph = 0; glyph < 40; glyph++)
      for (int y = 0; y < 14; y++)
        for (int x = 0; x < 10; x++) {
          seed = seed * 1103515245 + 12345;
          if ((seed >> 16) % 3 == 0) image.Set(16 + glyph * 13 + x, 10 + line * 20 + y, true);
        }
  for (int x = 0; x < width; x++) image.Set(x, 135, true), image.Set(x, 136, true);  // a rule
  for (int y = 140; y < 180; y++)
    for (int x = 0; x < width; x++) image.Set(x, y, ((x / 4) + (y / 4)) % 2 == 0);  // checkerboard
  for (int i = 0; i < 200; i++) image.Set(i * width / 200, 470 + i, true);      // after the gap
  for (int x = 0; x < width; x += 3) image.Set(x, 699, true);
  return image;
}

// The picture as raster lines of 72 bytes, 1 for ink, leftmost dot first.
std::vector<std::string> RasterLines(const png_file::Image& image) {
  std::vector<std::string> lines;
  for (int y = 0; y < image.height; y++) {
    std::string line(size_t(image.width + 7) / 8, '\0');
    for (int x = 0; x < image.width; x++)
      if (image.Get(x, y)) line[x / 8] |= char(0x80 >> (x % 8));
    lines.push_back(line);
  }
  return lines;
}

TEST(Preview, RoundTripThroughTheFilterAtEveryPrintArea) {
  const png_file::Image picture = TestPicture();
  TempDir dir;
  Page page = {MakeHeader(unsigned(picture.height), 72), RasterLines(picture)};
  std::string raster = WriteRaster({page});
  for (int position : {0, 1, 2}) {
    std::string ppd = dir.Write("printer.ppd", PpdText("Tarkel", 0, JobOptions(0, 0, 0, 0, position, 0)));
    Result r = RunFilter({.ppd = ppd, .input = raster});
    ASSERT_EQ(r.status, 0) << r.Err();
    Preview p = RunPreview(r.out);
    EXPECT_EQ(p.status, 0) << p.events;
    EXPECT_NE(p.events.find("feed 36.0 mm"), std::string::npos) << p.events;  // the gap
    int offset = position * 32;  // dots cut off at the left
    // The paper is cut right below the last printed row and goes on to
    // the cutter, 92 dots past the head.
    ASSERT_EQ(p.paper.height, picture.height + 92) << "position " << position;
    int wrong = 0;
    for (int y = 0; y < picture.height; y++)
      for (int x = 0; x < 512; x++) wrong += p.paper.Get(x, y) != picture.Get(x + offset, y);
    EXPECT_EQ(wrong, 0) << "position " << position;
  }
}

// How many dots of two pictures differ when b is laid over a moved by dx, dy.
long Mismatch(const png_file::Image& a, const png_file::Image& b, int dx, int dy) {
  long wrong = 0;
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      int bx = x + dx, by = y + dy;
      bool in_b = bx >= 0 && by >= 0 && bx < b.width && by < b.height && b.Get(bx, by);
      wrong += a.Get(x, y) != in_b;
    }
  return wrong;
}

TEST(Preview, RoundTripFromAPngThroughCupsfilter) {
  TempDir dir;
  png_file::Image source(400, 360);
  for (int y = 0; y < 360; y++)
    for (int x = 0; x < 400; x++)
      source.Set(x, y, (y < 120 && ((x / 3) + (y / 3)) % 2 == 0) || (y >= 120 && y < 124) ||
                           (y >= 180 && std::abs(x - (y - 180) * 2) < 2) || (y > 300 && x % 7 == 0));
  png_file::Write(dir.path() + "/picture.png", source);
  Result serverbin = MakeServerBin(dir.path());
  ASSERT_EQ(serverbin.status, 0) << serverbin.Err();
  // The driver's picture filter prints a picture that says no resolution
  // dot for dot, centred.
  Result r = RunCupsfilter(dir.path(), PPD_DIR "/tr80.ppd", dir.path() + "/picture.png", {});
  ASSERT_EQ(r.status, 0) << r.Err();
  Preview p = RunPreview(r.out);
  ASSERT_EQ(p.status, 0) << p.events;

  // Find where the picture landed from where its ink begins, then demand
  // that it matches there far better than one dot away.
  auto ink_origin = [](const png_file::Image& image) {
    int left = image.width, top = image.height;
    for (int y = 0; y < image.height; y++)
      for (int x = 0; x < image.width; x++)
        if (image.Get(x, y)) left = std::min(left, x), top = std::min(top, y);
    return std::pair{left, top};
  };
  auto [source_left, source_top] = ink_origin(source);
  auto [paper_left, paper_top] = ink_origin(p.paper);
  long best = -1;
  int best_dx = 0, best_dy = 0;
  for (int dy = -3; dy <= 3; dy++)
    for (int dx = -3; dx <= 3; dx++) {
      int x = paper_left - source_left + dx, y = paper_top - source_top + dy;
      long wrong = Mismatch(source, p.paper, x, y);
      if (best < 0 || wrong < best) best = wrong, best_dx = x, best_dy = y;
    }
  long ink = 0;
  for (uint8_t v : source.grey) ink += v < 128;
  long shifted = std::min({Mismatch(source, p.paper, best_dx + 1, best_dy), Mismatch(source, p.paper, best_dx - 1, best_dy),
                           Mismatch(source, p.paper, best_dx, best_dy + 1), Mismatch(source, p.paper, best_dx, best_dy - 1)});
  EXPECT_LE(best, ink / 100) << "best at " << best_dx << "," << best_dy;
  EXPECT_GT(shifted, 10 * std::max(best, 1L)) << "best at " << best_dx << "," << best_dy;
  // Centred on the 512 dots, at the top of the paper, every dot in place.
  EXPECT_EQ(best_dx, (512 - 400) / 2);
  EXPECT_EQ(best_dy, 0);
  EXPECT_EQ(best, 0);
}

}  // namespace
