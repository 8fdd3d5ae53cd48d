// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's test page, and pages of text for the 512-dot print area:
// what a page shows goes in, its 1-bit dots at 180 dpi, or a picture of
// them, come out.  The printer application and the driver's CUPS filter
// for test pages and banners draw their pages here, so both print the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receipt_image.h"

namespace test_page {

// What the test page shows: the printer and its settings, each setting as
// the number of its choice in the driver's options (StartCD, StartCDPulse,
// ..., cupsMediaType).
struct Content {
  std::string model;    // make and model
  std::string printer;  // the queue's or printer's name
  std::string driver;   // the PPD or the application's driver
  int start_drawer = 0, start_pulse = 0;  // 0 none, 1 drawer 1, 2 drawer 2, 3 both; pulse 0 to 4
  int end_drawer = 0, end_pulse = 0;
  int print_area = 1;  // 0 left, 1 centre, 2 right
  bool buzzer = false, trim_top = true, cut_pages = true;
  int media_type = 0;  // 0 cut, 1 cut receipt, 2 feed, 3 line feed, 4 feed to tear off, 5 cut label
  std::string media;   // the paper's size name
  int xdpi = 180, ydpi = 180;
};

// A page of text: a title, a second heading, lines of text (each wrapped
// to the print width), and, on a test page, a ruler of the print area, a
// grey ramp and a sample line of text below them.
struct Sheet {
  std::string title;
  std::string subtitle;
  std::vector<std::string> lines;
  bool patterns = false;  // the ruler and the grey ramp
  std::string sample;     // the line of text below the patterns, none when empty
};

// The test page's words for what it shows: every line of text the test
// page prints comes from here.
Sheet TestPage(const Content& content);

// A page's dots: kWidth a row at 180 dpi, top row first, kRowBytes bytes a
// row, 1 a black dot, the leftmost dot in the high bit.
constexpr int kWidth = 512;
constexpr int kRowBytes = kWidth / 8;
struct Dots {
  int height = 0;
  std::vector<uint8_t> rows;
  bool Get(int x, int y) const { return rows[size_t(y) * kRowBytes + x / 8] & (0x80 >> (x % 8)); }
};

// Draws the sheet on the print area, as long as it needs; grey comes out
// dithered.
Dots Draw(const Sheet& sheet);

// The dots as a picture of 180 dpi (black and white), for the picture code
// that places pages for the printer.
receipt_image::Picture AsPicture(const Dots& dots);

// Writes the dots as a black-and-white PNG file; false when it cannot.
bool WritePng(const Dots& dots, const std::string& path);

// Gives back what cairo and fontconfig keep for drawing text.  For a
// program that has drawn its last page and ends soon, so that a leak
// checker finds nothing left; nothing may draw after it.
void ReleaseFonts();

}  // namespace test_page
