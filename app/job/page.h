// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The page as rastertotarkel gets it from the application: the print area
// of PAPPL's raster, with the page header that the driver's PPD gives a
// CUPS queue.
#pragma once

#include <cstdint>

#include "app.h"
#include "driver_facts.h"
#include "driver/settings.h"

// Copies count dots of a 1-bit line from dot offset on into out, which
// holds (count + 7) / 8 bytes; dots beyond the line's line_dots are white.
void CopyDots(const uint8_t* line, unsigned line_dots, unsigned offset, unsigned count, uint8_t* out);

// rastertotarkel's page header for a page of PAPPL's: the print area's
// width (tarkel::HeadDots), the resolution, PAPPL's page length, and what
// the PPD gives any page (cupsRowCount, the margins of HWMargins) and the
// job's media type.
cups_page_header2_t FilterHeader(const cups_page_header2_t& pappl, const JobSettings& settings);
