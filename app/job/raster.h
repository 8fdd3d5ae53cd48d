// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A raster job on its way through rastertotarkel: the print area of every
// line of PAPPL's pages, with the page header the PPD gives, and the pages
// again for each further copy (PAPPL makes no copies of a raster
// document).  PAPPL's raster callbacks (a document it streams) and the
// spooled raster filter both drive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "job/filter_run.h"
#include "driver/settings.h"

class RasterPages {
 public:
  // Starts the filter for the job with its settings; copies from options.
  RasterPages(pappl_job_t* job, const pappl_pr_options_t* options, pappl_device_t* device);
  bool Started() const { return run_.Started(); }
  const JobSettings& Settings() const { return settings_; }

  // Starts a page of PAPPL's page header in options, then takes its lines
  // of PAPPL's 1-bit raster.  A cancel is seen here: inside a page the
  // filter ends it, between pages the filter is ended after the last page.
  bool StartPage(const pappl_pr_options_t* options);
  bool WriteLine(const unsigned char* line);

  // Ends the job: the copies after the first, or the cancel's end; then the
  // filter's end.  False when the filter or the printer failed (the job's
  // message says why).
  bool Finish();
  const std::string& DeviceFailure() const { return run_.DeviceFailure(); }

 private:
  pappl_job_t* job_;
  JobSettings settings_;
  FilterRun run_;
  unsigned line_dots_ = 0, offset_ = 0;  // PAPPL's line, and where the print area starts in it
  std::vector<uint8_t> area_;            // the print area of one line
  int copies_ = 1;
  std::vector<FilterPage> pages_;  // the pages as the filter got them, for the copies after the first
};
