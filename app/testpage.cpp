// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What the printer shows of itself: Identify plays the buzzer, and the
// test page, the driver's own (common/test_page), shows the model, the
// printer's settings, a ruler of the print area, a grey ramp and a line of
// text, as a picture that prints dot for dot.
#include <unistd.h>

#include "app.h"
#include "settings.h"
#include "test_page.h"

void IdentifyPrinter(pappl_printer_t* printer, pappl_identify_actions_t, const char*) {
  // Busy with a job: the job's own sounds will do.
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) return;
  papplDeviceWrite(device, "\x1E", 1);  // RS: the buzzer
  papplDeviceFlush(device);
  papplPrinterCloseDevice(printer);
}

const char* MakeTestPage(pappl_printer_t* printer, char* buffer, size_t bufsize) {
  int fd = papplPrinterOpenFile(printer, buffer, bufsize, nullptr, "testpage", "png", "w");
  if (fd < 0) return nullptr;
  close(fd);

  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  const JobSettings settings = PrinterSettings(printer);
  test_page::Content content;
  content.model = data.make_and_model;
  content.printer = papplPrinterGetName(printer);
  content.driver = papplPrinterGetDriverName(printer);
  content.start_drawer = settings.start_drawer, content.start_pulse = settings.start_pulse;
  content.end_drawer = settings.end_drawer, content.end_pulse = settings.end_pulse;
  content.print_area = settings.print_area;
  content.buzzer = settings.buzzer, content.trim_top = settings.trim_top, content.cut_pages = settings.cut_pages;
  content.media_type = settings.media_type;
  content.media = data.media_ready[0].size_name;
  content.xdpi = data.x_default, content.ydpi = data.y_default;
  if (!test_page::WritePng(test_page::Draw(test_page::TestPage(content)), buffer)) {
    unlink(buffer);
    return nullptr;
  }
  return buffer;
}
