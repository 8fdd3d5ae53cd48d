// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A raster that arrives in pieces, as from a slow filter upstream: every
// band and feed is on the printer's side as soon as the row that completes
// it has arrived, before the next piece is written.
#include <gtest/gtest.h>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

const std::string kBlank = Repeat(0, 64);

// A printed row, different from its neighbours, so that libcups's
// compressing writer sends every line on its own as soon as the next one
// comes.
std::string Ink(int fill, int k) { return Repeat(fill, 63) + static_cast<char>(k); }

// The raster stream of the pages as libcups writes it in the given mode
// (CUPS_RASTER_WRITE, or CUPS_RASTER_WRITE_COMPRESSED, as PWG and CUPS
// raster from other filters come), cut into a piece for every end given:
// the piece for end (p, y) closes where line y of page p is whole in the
// stream and nothing of a later line is; the last piece holds the rest.
// The compressing writer sends a line once the next, different line comes
// (the page's last line at once), so no end may be a page's last line but
// one.
std::vector<std::string> Pieces(const std::vector<Page>& pages, cups_mode_t mode,
                                const std::vector<std::pair<size_t, size_t>>& ends) {
  std::string stream;
  auto append = [](void* ctx, unsigned char* bytes, size_t length) -> ssize_t {
    static_cast<std::string*>(ctx)->append(reinterpret_cast<char*>(bytes), length);
    return static_cast<ssize_t>(length);
  };
  cups_raster_t* ras = cupsRasterOpenIO(append, &stream, mode);
  std::vector<size_t> cuts;
  for (size_t p = 0; p < pages.size(); p++) {
    cups_page_header_t header = pages[p].header;
    cupsRasterWriteHeader(ras, &header);
    const size_t height = pages[p].lines.size();
    for (size_t y = 0; y < height; y++) {
      std::string line = pages[p].lines[y];
      line.resize(header.cupsBytesPerLine, '\0');
      cupsRasterWritePixels(ras, reinterpret_cast<unsigned char*>(line.data()), header.cupsBytesPerLine);
      const bool held = mode == CUPS_RASTER_WRITE_COMPRESSED && y + 1 < height;
      for (const auto& end : ends)
        if (end == std::pair{p, held ? y - 1 : y} && (!held || y > 0)) cuts.push_back(stream.size());
    }
  }
  cupsRasterClose(ras);
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t cut : cuts) pieces.push_back(stream.substr(at, cut - at)), at = cut;
  pieces.push_back(stream.substr(at));
  return pieces;
}

TEST(RasterPieces, EveryBandLeavesOnceItsLastRowHasArrived) {
  // Page 1, with margins, 64-byte lines: 50 printed rows (a full band, then
  // 2 rows that a blank row ends), a blank row, 5 printed rows that end the
  // page.
  std::vector<std::string> rows;
  for (int k = 0; k < 50; k++) rows.push_back(Ink(0x11, k));
  rows.push_back(kBlank);
  for (int k = 0; k < 5; k++) rows.push_back(Ink(0x22, k));
  Page first = {MakeHeader(static_cast<unsigned>(rows.size())), rows};
  first.header.Margins[0] = 11;
  // Page 2, 72-byte lines whose centre is kept: a printed row, 2 blank
  // rows, 3 printed rows, then 3 blank rows to the page's end.  The bytes
  // around the centre tell the lines apart.
  auto wide = [](const std::string& centre, int k) {
    return Repeat(0xF0 + k, 4) + centre + Repeat(0xF0 + k, 4);
  };
  const std::vector<std::string> centres = {Ink(0x33, 0), kBlank, kBlank, Ink(0x44, 1), Ink(0x44, 2),
                                            Ink(0x44, 3), kBlank, kBlank, kBlank};
  Page second = {MakeHeader(static_cast<unsigned>(centres.size()), 72), {}};
  for (size_t y = 0; y < centres.size(); y++) second.lines.push_back(wide(centres[y], static_cast<int>(y)));

  auto band = [](const std::vector<std::string>& lines, size_t from, size_t count) {
    std::string bytes = BandHeader(0, static_cast<int>(count));
    for (size_t y = from; y < from + count; y++) bytes += lines[y];
    return bytes;
  };
  // Each piece ends with the row that completes what the printer then has.
  struct Step {
    std::pair<size_t, size_t> end;  // page, line
    std::string out;                // on the printer's side once the piece is in
  };
  const std::vector<Step> steps = {
      {{0, 0}, DrawerKick(1, 0) + kPrinterStart},  // page start, once a line is in
      {{0, 47}, band(rows, 0, 48)},                // the 48th row fills a band
      {{0, 50}, band(rows, 48, 2)},                // a blank row ends one
      {{0, 51}, Feed(1)},                          // a printed row ends the blank ones
      {{0, 55}, band(rows, 51, 5) + "\x0C"},       // the page's last row, and its end
      {{1, 1}, kPrinterStart + band(centres, 0, 1)},
      {{1, 3}, Feed(2)},
      {{1, 6}, band(centres, 3, 3)},
  };
  std::vector<std::pair<size_t, size_t>> ends;
  for (const Step& step : steps) ends.push_back(step.end);

  struct Stream {
    const char* name;
    cups_mode_t mode;
  };
  for (const Stream& stream : {Stream{"uncompressed", CUPS_RASTER_WRITE},
                               Stream{"compressed", CUPS_RASTER_WRITE_COMPRESSED}}) {
    SCOPED_TRACE(stream.name);
    const std::vector<std::string> pieces = Pieces({first, second}, stream.mode, ends);
    ASSERT_EQ(pieces.size(), steps.size() + 1);

    TempDir dir;
    const std::string ppd = dir.Write("printer.ppd", PpdText("Tarkel", 0, JobOptions(1, 0, 0, 0, 1, 0)));
    FilterRun filter({.ppd = ppd});
    std::string expected;
    for (size_t i = 0; i < steps.size(); i++) {
      filter.Feed(pieces[i]);
      expected += steps[i].out;
      // The filter has no more of the raster than this piece: what it
      // completes must reach the printer without waiting for the next one.
      EXPECT_TRUE(filter.WaitForOutput(expected.size(), 10))
          << "after piece " << i << " (page " << steps[i].end.first + 1 << ", line " << steps[i].end.second
          << ") the printer still waits for " << Hex(steps[i].out.substr(0, 16));
    }
    filter.Feed(pieces.back());
    Result r = filter.Wait();
    EXPECT_EQ(r.status, 0) << r.Err();
    // What reached the printer at each step was the stream's beginning.
    EXPECT_EQ(Hex(r.out), Hex(expected + JobEnd()));
  }
}

}  // namespace
