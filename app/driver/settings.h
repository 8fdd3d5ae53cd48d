// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The driver's settings as IPP attributes: the vendor attributes for the
// cash drawers, the print area, the buzzer, the top trim and the cut after
// every page, and media-type for the end of the receipt.  Each becomes the
// rastertotarkel option of the same meaning.
#pragma once

#include <string>
#include <vector>

#include "app.h"
#include "driver_facts.h"

// One of a job's settings by its names: the rastertotarkel option, the IPP
// attribute, and the keyword of its value ("true" or "false" for a
// boolean).
struct SettingKeywords {
  std::string option, attribute, value;
};

// The job's settings, each as the number of the filter option's choice.
struct JobSettings {
  int start_drawer = 0, start_pulse = 0, end_drawer = 0, end_pulse = 0;
  int print_area = tarkel::kPrintAreaCentre;
  int buzzer = 0, trim_top = 1, cut_pages = 1;
  int media_type = 0;  // cupsMediaType: tarkel::kMediaTypeKeywords
  // As rastertotarkel's job options.
  std::string FilterOptions() const;
  // The job kicks a cash drawer, before or after printing.
  bool OpensDrawer() const { return start_drawer != 0 || end_drawer != 0; }
  // Every setting by its names, in the order of the filter's options, the
  // media type last.
  std::vector<SettingKeywords> Keywords() const;
};

// The vendor attributes of the driver (their names for PAPPL), and their
// -supported and -default attributes with the driver's defaults.
int SettingNames(const char* names[], int max);
void AddSettingAttributes(ipp_t* attrs);

// The PPD's MediaType choice of a cupsMediaType (tarkel::kMediaTypeChoices;
// Cut for one out of range).
const char* MediaTypeChoice(int media_type);

// A resolution's keyword, the PPD's Resolution choice and the value's name
// in the labels: "180dpi", "90x180dpi".
std::string ResolutionKeyword(int x, int y);

// The settings of a job: what the job asks for, else the printer's
// defaults, else the driver's.
JobSettings SettingsOf(pappl_job_t* job, const pappl_pr_options_t* options);
// The printer's own settings: its defaults, else the driver's, and the
// media type of the media loaded.
JobSettings PrinterSettings(pappl_printer_t* printer);

// What a job request asks of the cash drawers, read as PAPPL reads it: a
// cash-drawer-* attribute (or its -default, which PAPPL takes for a job
// that names no value) in the job group, after those of the job that the
// request adds to.
struct DrawerRequest {
  bool kick = false;  // a drawer may open: the request needs this machine or a login
  std::string fault;  // why the request is refused, whoever sends it; empty when it is sound
};
// A request is sound when it names each drawer attribute at most once,
// counting the job's own, and in the job group, as one keyword.
DrawerRequest AsksForDrawerKick(ipp_t* request, pappl_job_t* job);
