// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "test_page.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace test_page {

namespace {

// The page's layout, in dots at 180 dpi.
constexpr double kMargin = 8;                     // left of the text
constexpr double kTextWidth = kWidth - 2 * kMargin;
constexpr double kDotsPerMm = tarkel::kHeadDpi / 25.4;

struct Font {
  const char* face;
  cairo_font_weight_t weight;
  double size;
  double line;  // from one baseline to the next
};
constexpr Font kTitleFont = {"DejaVu Sans", CAIRO_FONT_WEIGHT_BOLD, 28, 40};
constexpr Font kSubtitleFont = {"DejaVu Sans", CAIRO_FONT_WEIGHT_BOLD, 20, 30};
constexpr Font kLineFont = {"DejaVu Sans Mono", CAIRO_FONT_WEIGHT_NORMAL, 17, 28};
constexpr Font kSampleFont = {"DejaVu Sans", CAIRO_FONT_WEIGHT_NORMAL, 17, 28};
constexpr double kRulerHeight = 66, kRampHeight = 48;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Text in black dots only: no grey edges for the dithering to fray.
void UseFont(cairo_t* cr, const Font& font) {
  cairo_select_font_face(cr, font.face, CAIRO_FONT_SLANT_NORMAL, font.weight);
  cairo_set_font_size(cr, font.size);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

double TextWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

// The text broken into lines that fit the print width: at blanks where it
// can, inside a word that is wider than the line.
std::vector<std::string> Wrap(cairo_t* cr, const Font& font, const std::string& text) {
  // TextWidth measures in whatever font cr holds, so the font is set first, through the same
  // UseFont that Show draws with; measured and printed widths then agree.
  UseFont(cr, font);
  std::vector<std::string> lines;
  std::string rest = text;
  while (TextWidth(cr, rest) > kTextWidth) {
    // The longest start of rest that fits, counted in whole UTF-8 characters.
    size_t fits = 0;
    for (size_t end = 1; end <= rest.size(); end++) {
      // A byte of the form 10xxxxxx continues a character, so no cut may fall before it: with the
      // two-byte character C3 A9 at the start, end 1 is skipped and end 2 is measured.
      if (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) continue;
      if (TextWidth(cr, rest.substr(0, end)) > kTextWidth) break;
      fits = end;
    }
    // Takes at least one byte even when nothing fits, so rest shrinks on each pass and the loop
    // ends.
    if (fits == 0) fits = 1;
    // The search begins at index fits, the byte after the part that fits, so a word that ends
    // right at the margin stays whole: for "hello world" with fits 5, the blank at 5 is found. A
    // blank at 0 is not used, as it would give an empty line.
    size_t blank = rest.rfind(' ', fits);
    size_t cut = blank != std::string::npos && blank > 0 ? blank : fits;
    lines.push_back(rest.substr(0, cut));
    rest = rest.substr(cut);
    rest.erase(0, rest.find_first_not_of(' '));
  }
  // Empty text comes straight here and gives one empty line, which would take a full line's
  // height; Draw therefore skips an empty title, subtitle or sample.
  lines.push_back(rest);
  return lines;
}

// One block of lines in one font, wrapped.
struct Block {
  const Font* font;
  std::vector<std::string> lines;
};

// y is the lower edge of what is drawn so far and moves down one line height per line, so calls
// follow one another down the page: from y 8, a title line has its baseline at 38 and leaves y at
// 48.
void Show(cairo_t* cr, const Block& block, double& y) {
  UseFont(cr, *block.font);
  for (const std::string& line : block.lines) {
    y += block.font->line;
    cairo_move_to(cr, kMargin, y - block.font->line / 4);
    cairo_show_text(cr, line.c_str());
  }
}

// A ruler across the 72.25 mm print area: a tick every millimetre, a
// longer one every 5 and a number every 10.
void Ruler(cairo_t* cr, double top) {
  cairo_set_line_width(cr, 1);
  UseFont(cr, {"DejaVu Sans", CAIRO_FONT_WEIGHT_NORMAL, 14, 0});
  for (int mm = 0; mm * kDotsPerMm < kWidth; mm++) {
    // The half dot puts the one-dot line on the middle of a dot: tick 0 at x 0.5 fills the first
    // column. The cap keeps a tick within the last column.
    const double x = std::min(mm * kDotsPerMm, kWidth - 1.0) + 0.5;
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x, top + (mm % 10 == 0 ? 40 : mm % 5 == 0 ? 28 : 16));
    cairo_stroke(cr);
    // A number needs 24 dots to the right of its tick: at 180 dpi, 60 mm lies at x 425.7 and gets
    // one, while 70 mm at 496.6 would pass 512 and does not.
    if (mm % 10 == 0 && mm && x + 24 < kWidth) {
      cairo_move_to(cr, x + 3, top + 58);
      cairo_show_text(cr, std::to_string(mm).c_str());
    }
  }
}

// Grey from white at the left to black at the right, in a frame.
void GreyRamp(cairo_t* cr, double top) {
  cairo_pattern_t* ramp = cairo_pattern_create_linear(kMargin, 0, kWidth - kMargin, 0);
  cairo_pattern_add_color_stop_rgb(ramp, 0, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(ramp, 1, 0, 0, 0);
  cairo_rectangle(cr, kMargin, top, kTextWidth, kRampHeight);
  cairo_set_source(cr, ramp);
  cairo_fill(cr);
  cairo_pattern_destroy(ramp);
  // Back to black for this frame, and for the text and outer frame that Draw adds later with the
  // same context. The line width is still the 1 that Ruler set.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, kMargin + 0.5, top + 0.5, kTextWidth - 1, kRampHeight - 1);
  cairo_stroke(cr);
}

}  // namespace

Sheet TestPage(const Content& c) {
  Sheet sheet;
  sheet.title = "Test page";
  sheet.subtitle = c.model;
  sheet.lines = {"Printer: " + c.printer, "Driver: " + c.driver};
  // Goes by the order of kSettings, since the map itself is sorted by keyword; keywords absent
  // from the map are passed over.
  for (const char* keyword : kSettings)
    if (auto setting = c.settings.find(keyword); setting != c.settings.end())
      sheet.lines.push_back(setting->second.label + ": " + setting->second.value);
  sheet.patterns = true;
  sheet.sample = "The quick brown fox jumps over the lazy dog.";
  return sheet;
}

Dots Draw(const Sheet& sheet) {
  // Lay the text out first, on a scratch surface, to know the height.
  std::vector<Block> top, bottom;
  {
    Surface scratch(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1), cairo_surface_destroy);
    Context cr(cairo_create(scratch.get()), cairo_destroy);
    if (!sheet.title.empty()) top.push_back({&kTitleFont, Wrap(cr.get(), kTitleFont, sheet.title)});
    if (!sheet.subtitle.empty()) top.push_back({&kSubtitleFont, Wrap(cr.get(), kSubtitleFont, sheet.subtitle)});
    Block lines = {&kLineFont, {}};
    for (const std::string& line : sheet.lines)
      for (std::string& part : Wrap(cr.get(), kLineFont, line)) lines.lines.push_back(std::move(part));
    top.push_back(std::move(lines));
    if (!sheet.sample.empty()) bottom.push_back({&kSampleFont, Wrap(cr.get(), kSampleFont, sheet.sample)});
  }
  // Must match how far Show and the patterns step move y, plus the margins, or the text below
  // would run past the frame. Title, subtitle, two lines, patterns and sample, none of them
  // wrapped, give 24 + 40 + 30 + 56 + 140 + 28 = 318 dots.
  double height = 2 * kMargin + 8;
  for (const std::vector<Block>* blocks : {&top, &bottom})
    for (const Block& block : *blocks) height += block.font->line * double(block.lines.size());
  if (sheet.patterns) height += 10 + kRulerHeight + 10 + kRampHeight + 6;

  Dots dots;
  dots.height = int(std::ceil(height));
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, dots.height), cairo_surface_destroy);
  Context cr(cairo_create(surface.get()), cairo_destroy);
  // A new image surface starts as zeros, which is black in RGB24, so the paper has to be painted
  // white first.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  cairo_set_source_rgb(cr.get(), 0, 0, 0);
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
  double y = kMargin;
  for (const Block& block : top) Show(cr.get(), block, y);
  if (sheet.patterns) {
    Ruler(cr.get(), y + 10);
    GreyRamp(cr.get(), y + 10 + kRulerHeight + 10);
    y += 10 + kRulerHeight + 10 + kRampHeight + 6;
  }
  for (const Block& block : bottom) Show(cr.get(), block, y);
  // A frame one dot wide shows where the print area ends.
  cairo_set_line_width(cr.get(), 1);
  cairo_rectangle(cr.get(), 0.5, 0.5, kWidth - 1, dots.height - 1);
  cairo_stroke(cr.get());
  cairo_surface_flush(surface.get());

  // Grey to 1-bit dots with the printer's own dithering.
  receipt_image::Picture grey;
  grey.width = kWidth;
  grey.height = dots.height;
  grey.dpi_x = grey.dpi_y = tarkel::kHeadDpi;
  grey.grey.resize(size_t(kWidth) * dots.height);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int row = 0; row < dots.height; row++)
    for (int x = 0; x < kWidth; x++) {
      uint32_t pixel;
      // RGB24 keeps a pixel as a 32-bit number in the machine's own byte order, so copying the
      // four bytes into one lets the shifts work on either order. Rows lie stride bytes apart,
      // which may be more than kWidth * 4.
      std::copy_n(data + size_t(row) * stride + size_t(x) * 4, 4, reinterpret_cast<unsigned char*>(&pixel));
      const unsigned r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      // The weights add up to 100, so white stays 255 and black 0, which Render passes on dot for
      // dot; the ramp's greys are what it dithers.
      grey.grey[size_t(row) * kWidth + x] = uint8_t((r * 30 + g * 59 + b * 11) / 100);
    }
  const receipt_image::Placement whole = {0, kWidth, dots.height};
  dots.rows = receipt_image::Render(grey, whole, kWidth, kRowBytes);
  return dots;
}

receipt_image::Picture AsPicture(const Dots& dots) {
  receipt_image::Picture picture;
  picture.width = kWidth;
  picture.height = dots.height;
  picture.dpi_x = picture.dpi_y = tarkel::kHeadDpi;
  picture.grey.resize(size_t(kWidth) * dots.height);
  for (int y = 0; y < dots.height; y++)
    for (int x = 0; x < kWidth; x++) picture.grey[size_t(y) * kWidth + x] = dots.Get(x, y) ? 0 : 255;
  return picture;
}

bool WritePng(const Dots& dots, const std::string& path) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, dots.height), cairo_surface_destroy);
  // On failure cairo returns an error surface, not null, and that has no pixel data to write to,
  // so the status is checked first.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < dots.height; y++)
    for (int x = 0; x < kWidth; x++) {
      const uint32_t pixel = dots.Get(x, y) ? 0x000000 : 0xFFFFFF;
      std::copy_n(reinterpret_cast<const unsigned char*>(&pixel), 4, data + size_t(y) * stride + size_t(x) * 4);
    }
  // Pixels written directly must be announced to cairo before it reads the surface again for the
  // PNG.
  cairo_surface_mark_dirty(surface.get());
  return cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

void ReleaseFonts() {
  // cairo goes first, as its font caches hold fontconfig objects that FcFini takes down. No
  // surface or context may be alive here; Draw and WritePng release theirs when they return.
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace test_page
