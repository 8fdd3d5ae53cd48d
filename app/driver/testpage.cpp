// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What the printer shows of itself: Identify plays the buzzer, and the
// test page, the driver's own (common/test_page), shows the model, the
// printer's settings in the words of its web pages and of the driver's
// PPD, a ruler of the print area, a grey ramp and a line of text, as a
// picture that prints dot for dot.  It prints as a job that opens no
// drawer and plays no buzzer (test_page_job.h).
#include "driver/test_page_job.h"

#include <unistd.h>

#include <cstring>

#include "driver/labels.h"
#include "driver/settings.h"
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
  int fd = OpenTestPageFile(printer, buffer, bufsize, "w");
  if (fd < 0) return nullptr;
  close(fd);

  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  test_page::Content content;
  content.model = data.make_and_model;
  content.printer = papplPrinterGetName(printer);
  content.driver = papplPrinterGetDriverName(printer);
  // Each setting as its label and its value's, by the PPD option's keyword.
  auto show = [&](const std::string& option, const std::string& attribute, const std::string& value) {
    content.settings[option] = {Label(printer, attribute), Label(printer, attribute, value)};
  };
  for (const SettingKeywords& setting : PrinterSettings(printer).Keywords())
    show(setting.option, setting.attribute, setting.value);
  // The size loaded: PAPPL's media-size-name, whose values are "media" ones.
  content.settings["PageSize"] = {Label(printer, "media-size-name"),
                                  Label(printer, "media", data.media_ready[0].size_name)};
  show("Resolution", "printer-resolution", ResolutionKeyword(data.x_default, data.y_default));
  const test_page::Sheet sheet = test_page::TestPage(content);
  for (const std::string& line : sheet.lines)
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Test page: %s", line.c_str());
  if (!test_page::WritePng(test_page::Draw(sheet), buffer)) {
    unlink(buffer);
    return nullptr;
  }
  return buffer;
}
