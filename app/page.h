// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The page as rastertotarkel gets it from the application: the print area
// of PAPPL's raster, with the page header that the driver's PPD gives a
// CUPS queue.
#pragma once

#include <cstdint>

#include "app.h"
#include "settings.h"

// The 512 dots of the print head at the horizontal resolution: 512 at
// 180 dpi, 256 at 90.
unsigned PrintAreaDots(unsigned xdpi);

// Where the print area begins in a line of line_dots dots: at the left, in
// the centre or at the right, as print-area-position says.
unsigned PrintAreaOffset(unsigned line_dots, unsigned area_dots, int print_area);

// Copies count dots of a 1-bit line from dot offset on into out, which
// holds (count + 7) / 8 bytes; dots beyond the line's line_dots are white.
void CopyDots(const uint8_t* line, unsigned line_dots, unsigned offset, unsigned count, uint8_t* out);

// rastertotarkel's page header for a page of PAPPL's: the print area's
// width, the resolution, PAPPL's page length, and what the PPD gives any
// page (cupsRowCount 24, the margins of HWMargins) and the job's media type.
cups_page_header2_t FilterHeader(const cups_page_header2_t& pappl, const JobSettings& settings);
