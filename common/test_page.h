// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's test page, and pages of text for the 512-dot print area:
// what a page shows goes in, its 1-bit dots at 180 dpi, or a picture of
// them, come out.  The printer application and the driver's CUPS filter
// for test pages and banners draw their pages here, so both print the same.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver_facts.h"
#include "receipt_image.h"

namespace test_page {

// A setting as the test page prints it: its label and the label of its
// value, in the words that the printer's host shows them with (the PPD's
// option and choice texts, the printer application's labels).
struct Setting {
  std::string label;
  std::string value;
};

// The driver's settings that the test page shows, by the keyword of their
// PPD option, in the order it prints them.
inline constexpr const char* kSettings[] = {
    tarkel::kStartDrawerOption, tarkel::kStartPulseOption, tarkel::kEndDrawerOption, tarkel::kEndPulseOption,
    tarkel::kPrintAreaOption,   tarkel::kBeepOption,       tarkel::kTrimTopOption,   tarkel::kCutPagesOption,
    "PageSize",                 tarkel::kMediaTypeOption,  "Resolution"};

// What the test page shows: the printer, and its settings by the keywords
// of kSettings; a setting that the printer lacks is left out.
struct Content {
  std::string model;    // make and model
  std::string printer;  // the queue's or printer's name
  std::string driver;   // the PPD or the application's driver
  std::map<std::string, Setting> settings;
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

// The test page's lines for what it shows: every line of text the test
// page prints comes from here, each setting as "label: value".
Sheet TestPage(const Content& content);

// A page's dots: kWidth a row at 180 dpi, top row first, kRowBytes bytes a
// row, 1 a black dot, the leftmost dot in the high bit.
constexpr int kWidth = tarkel::kHeadDots;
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
