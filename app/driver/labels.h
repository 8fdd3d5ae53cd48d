// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The words a shop owner reads for the printer's settings: the English
// strings file (app/strings/en.strings) for PAPPL's web interface, and the
// same labels for the application's own pages.
#pragma once

#include <string>

#include "app.h"

// Adds the strings to the system, with a short script in the web pages'
// footer for what PAPPL 1.3.1's pages cannot take from strings: the labels
// of the resolutions, which it writes as their own values, and the reason
// each aborted job ended, beside it in the job lists.
void AddLabels(pappl_system_t* system);

// The English label of a setting, or of one of its values, in the words
// of the driver's PPD: the strings file's, else PAPPL's.
//   Label(printer, "cash-drawer-before")              "Open drawer before printing"
//   Label(printer, "cash-drawer-before", "drawer-1")  "Drawer 1"
//   Label(printer, "buzzer", "true")                   "Yes"
//   Label(printer, "media-size-name")                  "Media Size" (PAPPL's)
//   Label(printer, "media", "om_80x5000mm_80x5000mm")  "80 mm roll, receipts up to 5 m"
//   Label(printer, "media-type")                       "Cut or feed after printing"
//   Label(printer, "media-type", "cut")                "Feed and partial cut"
//   Label(printer, "printer-resolution", "90x180dpi")  "90 x 180 dpi (double width)"
// Keys without a label come back as they are.
std::string Label(pappl_printer_t* printer, const std::string& attribute, const std::string& value = "");
