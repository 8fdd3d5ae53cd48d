// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The two drivers, the normal TR80 and the TELVANE model mounted upside
// down: what PAPPL advertises of them, and which PPD their filter runs with.
#include <cstring>

#include "app.h"
#include "driver_facts.h"
#include "device/printer_state.h"
#include "driver/settings.h"

const char kRawFormat[] = "application/vnd.escpos";

pappl_pr_driver_t TarkelDrivers[2] = {
    {"tarkel_tr80", "Tarkel TR80 Receipt Printer", "MFG:Tarkel;MDL:TR80;CMD:ESCPOS;", nullptr},
    {"tarkel_tr80_telvane", "Tarkel TR80 TELVANE Upside Down Receipt Printer",
     "MFG:Tarkel;MDL:TR80 TELVANE;CMD:ESCPOS;", nullptr},
};

namespace {

// A roll 80 mm wide, which also takes CUPS's 79.72 mm (226 points), from
// the PPD's shortest custom length to its longest, and its named lengths.
const char* const kMedia[] = {
    "roll_max_80x5000mm",     "roll_min_79x12.7mm",     "om_80x80mm_80x80mm",     "om_80x100mm_80x100mm",
    "om_80x150mm_80x150mm",   "om_80x200mm_80x200mm",   "om_80x297mm_80x297mm",   "om_80x500mm_80x500mm",
    "om_80x1000mm_80x1000mm", "om_80x5000mm_80x5000mm",
};

bool IsTelvane(const char* driver_name) { return strcmp(driver_name, TarkelDrivers[1].name) == 0; }

}  // namespace

const App& AppOf(pappl_printer_t* printer) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  return *static_cast<const App*>(data.extension);
}

std::string PpdPath(const App& app, pappl_printer_t* printer) {
  return app.ppd_dir + (IsTelvane(papplPrinterGetDriverName(printer)) ? "/tr80tel.ppd" : "/tr80.ppd");
}

bool TarkelDriverCallback(pappl_system_t*, const char* driver_name, const char*, const char*,
                          pappl_pr_driver_data_t* data, ipp_t** attrs, void* app) {
  const pappl_pr_driver_t* driver = &TarkelDrivers[IsTelvane(driver_name) ? 1 : 0];
  if (strcmp(driver_name, driver->name) != 0) return false;
  data->extension = app;
  strncpy(data->make_and_model, driver->description, sizeof data->make_and_model - 1);
  data->ppm = 30;

  data->rstartjob_cb = StartRasterJob;
  data->rstartpage_cb = StartRasterPage;
  data->rwriteline_cb = WriteRasterLine;
  data->rendpage_cb = EndRasterPage;
  data->rendjob_cb = EndRasterJob;
  data->printfile_cb = PrintRawFile;
  data->identify_cb = IdentifyPrinter;
  data->testpage_cb = MakeTestPage;
  data->status_cb = UpdatePrinterState;
  data->format = kRawFormat;  // raw jobs, passed through

  data->kind = PAPPL_KIND_RECEIPT | PAPPL_KIND_ROLL;
  data->orient_default = IPP_ORIENT_PORTRAIT;
  data->color_supported = PAPPL_COLOR_MODE_MONOCHROME;
  data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  data->content_default = PAPPL_CONTENT_AUTO;
  data->quality_default = IPP_QUALITY_HIGH;  // the printer's 180 dpi: see the resolutions
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  data->force_raster_type = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  data->duplex = PAPPL_DUPLEX_NONE;
  data->sides_supported = data->sides_default = PAPPL_SIDES_ONE_SIDED;
  data->identify_supported = data->identify_default = PAPPL_IDENTIFY_ACTIONS_SOUND;

  // The printer's own 180 dpi, and the PPD's double-width and -height
  // modes.  For a job that names no resolution PAPPL takes the first for
  // draft, the middle one for normal and the last for high quality, the
  // default: 180 dpi.  A job from the network that names none gets 180 dpi
  // whatever its quality (security.cpp adds it); PAPPL shows no request
  // from its local socket to the application.
  constexpr int full = tarkel::kHeadDpi, half = tarkel::kHeadDpi / 2;
  const int resolutions[4][2] = {{half, half}, {half, full}, {full, half}, {full, full}};
  data->num_resolution = 4;
  for (int i = 0; i < 4; i++) data->x_resolution[i] = resolutions[i][0], data->y_resolution[i] = resolutions[i][1];
  data->x_default = data->y_default = full;

  // The margins of the 512 dots on the 80 mm roll: the PPD's HWMargins.
  data->left_right = tarkel::kSideMarginHundredthsMm;
  data->bottom_top = 0;
  data->num_media = int(sizeof kMedia / sizeof kMedia[0]);
  for (int i = 0; i < data->num_media; i++) data->media[i] = kMedia[i];
  data->num_source = 1;
  data->source[0] = "main-roll";
  pappl_media_col_t& media = data->media_default;
  strncpy(media.size_name, "om_80x5000mm_80x5000mm", sizeof media.size_name - 1);
  media.size_width = 8000;
  media.size_length = 500000;
  media.left_margin = media.right_margin = tarkel::kSideMarginHundredthsMm;
  strncpy(media.source, "main-roll", sizeof media.source - 1);
  strncpy(media.type, tarkel::kMediaTypeKeywords[0], sizeof media.type - 1);
  data->media_ready[0] = media;
  data->num_type = tarkel::kMediaTypeCount;
  for (int i = 0; i < tarkel::kMediaTypeCount; i++) data->type[i] = tarkel::kMediaTypeKeywords[i];
  data->num_bin = 1;
  data->bin[0] = "face-up";

  data->num_vendor = SettingNames(data->vendor, PAPPL_MAX_VENDOR);
  if (!*attrs) *attrs = ippNew();
  AddSettingAttributes(*attrs);
  return true;
}
