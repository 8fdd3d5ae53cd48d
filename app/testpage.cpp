// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What the printer shows of itself: Identify plays the buzzer, and the
// test page shows the model, the printer's settings and a ruler of the
// print area, drawn with cairo as a picture that prints dot for dot.
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "settings.h"

void IdentifyPrinter(pappl_printer_t* printer, pappl_identify_actions_t, const char*) {
  // Busy with a job: the job's own sounds will do.
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) return;
  papplDeviceWrite(device, "\x1E", 1);  // RS: the buzzer
  papplDeviceFlush(device);
  papplPrinterCloseDevice(printer);
}

namespace {

constexpr int kWidth = 512;  // the print area, one pixel a dot at 180 dpi
constexpr double kDotsPerMm = 180 / 25.4;

// The printer's default of a setting, as text.
std::string DefaultOf(ipp_t* attrs, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(attrs, (std::string(name) + "-default").c_str(), IPP_TAG_ZERO);
  if (!attr) return "-";
  if (ippGetValueTag(attr) == IPP_TAG_BOOLEAN) return ippGetBoolean(attr, 0) ? "yes" : "no";
  const char* value = ippGetString(attr, 0, nullptr);
  return value ? value : "-";
}

void Text(cairo_t* cr, double x, double y, double size, const std::string& text) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

}  // namespace

const char* MakeTestPage(pappl_printer_t* printer, char* buffer, size_t bufsize) {
  int fd = papplPrinterOpenFile(printer, buffer, bufsize, nullptr, "testpage", "png", "w");
  if (fd < 0) return nullptr;
  close(fd);

  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  ipp_t* attrs = papplPrinterGetDriverAttributes(printer);
  std::vector<std::string> lines = {
      std::string("Printer: ") + papplPrinterGetName(printer),
      std::string("Driver: ") + papplPrinterGetDriverName(printer),
      "Drawer before: " + DefaultOf(attrs, "cash-drawer-before") + ", " + DefaultOf(attrs, "cash-drawer-before-pulse"),
      "Drawer after: " + DefaultOf(attrs, "cash-drawer-after") + ", " + DefaultOf(attrs, "cash-drawer-after-pulse"),
      "Buzzer: " + DefaultOf(attrs, "buzzer") + "   Print area: " + DefaultOf(attrs, "print-area-position"),
      "Trim top: " + DefaultOf(attrs, "trim-top") + "   Cut pages: " + DefaultOf(attrs, "cut-pages"),
      std::string("Media: ") + data.media_ready[0].size_name + ", " + data.media_ready[0].type,
      "Resolution: " + std::to_string(data.x_default) + " x " + std::to_string(data.y_default) + " dpi",
  };
  ippDelete(attrs);

  const int height = 160 + 30 * int(lines.size()) + 120;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  Text(cr, 8, 40, 28, "Test page");
  Text(cr, 8, 80, 20, data.make_and_model);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  int y = 130;
  for (const std::string& line : lines) Text(cr, 8, y, 17, line), y += 30;

  // A ruler across the 72.25 mm print area: a tick every millimetre, a
  // longer one every 5 and a number every 10; a frame 1 dot wide shows
  // where the print area ends.
  cairo_set_line_width(cr, 1);
  const double top = y + 10;
  for (int mm = 0; mm * kDotsPerMm < kWidth; mm++) {
    const double x = std::min(mm * kDotsPerMm, kWidth - 1.0) + 0.5;
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x, top + (mm % 10 == 0 ? 40 : mm % 5 == 0 ? 28 : 16));
    if (mm % 10 == 0 && mm && x + 24 < kWidth) Text(cr, x + 3, top + 58, 14, std::to_string(mm));
  }
  cairo_stroke(cr);
  cairo_rectangle(cr, 0.5, 0.5, kWidth - 1, height - 1);
  cairo_stroke(cr);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, buffer) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!written) {
    unlink(buffer);
    return nullptr;
  }
  return buffer;
}
