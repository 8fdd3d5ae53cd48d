// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Pages that the driver's own filters draw, a picture or a test page,
// printed through rastertotarkel, which makes every byte the printer gets:
// the printer's PPD with the job's options, the page header they give as
// for any CUPS raster, and the picture as CUPS raster on pages as long as
// it is.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>

#include <string>

#include "receipt_image.h"

namespace picture_pages {

// Reads all of the job's file, argv[6], or standard input when argc is 6,
// into bytes; false, with errno set, when it cannot.
bool ReadJobFile(int argc, char* argv[], std::string& bytes);

// The printer's PPD (the PPD variable) with its defaults and the job's
// options marked.  ppd is null when the PPD cannot be read.
struct JobPpd {
  ppd_file_t* ppd = nullptr;
  int num_options = 0;
  cups_option_t* options = nullptr;
};

// Opens the PPD and marks the job's options; an "ERROR:" line says so when
// the PPD cannot be read.  ClosePpd releases what OpenPpd made.
JobPpd OpenPpd(const char* job_options);
void ClosePpd(JobPpd& job);

// The page header that the PPD and the job's options give, as CUPS's own
// raster filters make it; false, said in an "ERROR:" line, when it is no
// page the printer can print.
bool PageHeader(const JobPpd& job, cups_page_header2_t& header);

// Prints the picture at its own size, centred on the print width, scaled
// down only when wider, on a page as long as the picture with header's
// settings, through rastertotarkel with the job's arguments (argv[1] to
// argv[4]) and the options given.  With manual_copies (the PPD's
// *cupsManualCopies) each copy is a page of its own.  program names the
// filter in its messages.  Returns the job's exit status.
int Print(const char* program, const receipt_image::Picture& picture, cups_page_header2_t header,
          bool manual_copies, char* argv[], const std::string& options);

}  // namespace picture_pages
