// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PWG and Apple raster from the network, spooled: PAPPL 1.3.1 would stream
// such a document while its client sends it, and refuse it with
// server-error-busy while another job prints, so the application has
// PAPPL spool it as a picture is spooled (print_queue.cpp), and prints the
// file here.  Each page's lines go to rastertotarkel as PAPPL hands over
// those of a streamed document: as many as the job's media is long, lines
// beyond dropped and missing ones white, 8-bit lines dithered as PAPPL
// dithers them.  So the printer gets the same bytes either way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "job/job_send.h"
#include "job/raster.h"

namespace {

// Does the page hold raster that the printer can print, as PAPPL checks it.
bool Printable(pappl_job_t* job, const cups_page_header2_t& page) {
  if (page.cupsWidth == 0 || page.cupsHeight == 0 || (page.cupsBitsPerColor != 1 && page.cupsBitsPerColor != 8) ||
      page.cupsColorOrder != CUPS_ORDER_CHUNKED ||
      page.cupsBytesPerLine != (page.cupsWidth * page.cupsBitsPerPixel + 7) / 8) {
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
    papplJobSetMessage(job, "Bad raster data: a page header that is not a raster page's.");
    return false;
  }
  if (page.cupsBitsPerPixel > 8) {
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, PAPPL_JREASON_NONE);
    papplJobSetMessage(job, "Unsupported raster data: color pages (%u bits a pixel).", page.cupsBitsPerPixel);
    return false;
  }
  return true;
}

// An 8-bit line as a 1-bit one with the job's dither matrix: black where a
// black's value, or a grey's darkness, passes the threshold.
void Dither(const cups_page_header2_t& page, const unsigned char* pixels, const unsigned char* threshold,
            unsigned char* line, size_t line_bytes) {
  memset(line, 0, line_bytes);
  const bool black = page.cupsColorSpace == CUPS_CSPACE_K;
  for (unsigned x = 0; x < page.cupsWidth && x / 8 < line_bytes; x++)
    if (black ? pixels[x] > threshold[x & 15] : pixels[x] <= threshold[x & 15]) line[x / 8] |= uint8_t(0x80 >> (x % 8));
}

// One page of the file to the filter; false when the file ends in it.
bool SendPage(pappl_job_t* job, cups_raster_t* ras, const cups_page_header2_t& page, const pappl_pr_options_t* options,
              RasterPages& pages, unsigned number) {
  const unsigned length = options->header.cupsHeight, out_bytes = options->header.cupsBytesPerLine;
  std::vector<unsigned char> pixels(std::max(out_bytes, page.cupsBytesPerLine), 0), line(out_bytes, 0);
  const bool dither = page.cupsBitsPerPixel == 8 && options->header.cupsBitsPerPixel == 1;
  unsigned y = 0;
  for (; y < page.cupsHeight && y < length && !papplJobIsCanceled(job); y++) {
    if (!cupsRasterReadPixels(ras, pixels.data(), page.cupsBytesPerLine)) {
      papplJobSetMessage(job, "The raster document ends in page %u, at line %u of %u.", number, y, page.cupsHeight);
      return false;
    }
    if (dither) Dither(page, pixels.data(), options->dither[y & 15], line.data(), line.size());
    if (!pages.WriteLine(dither ? line.data() : pixels.data())) return true;  // Finish says why
  }
  if (papplJobIsCanceled(job)) return true;
  // Lines beyond the media's length are read and dropped; missing ones
  // are white.
  for (; y < page.cupsHeight; y++)
    if (!cupsRasterReadPixels(ras, pixels.data(), page.cupsBytesPerLine)) {
      papplJobSetMessage(job, "The raster document ends in page %u, at line %u of %u.", number, y, page.cupsHeight);
      return false;
    }
  std::fill(pixels.begin(), pixels.end(), 0);
  std::fill(line.begin(), line.end(), 0);
  for (; y < length && !papplJobIsCanceled(job); y++)
    if (!pages.WriteLine(dither ? line.data() : pixels.data())) break;
  return true;
}

}  // namespace

bool PrintSpooledRaster(pappl_job_t* job, pappl_device_t* device, void*) {
  const char* path = papplJobGetFilename(job);
  pappl_pr_options_t* job_options = papplJobCreatePrintOptions(job, 0, false);
  const bool opens_drawer = SettingsOf(job, job_options).OpensDrawer();
  papplJobDeletePrintOptions(job_options);
  return SendWhole(job, device, opens_drawer, [&](PrinterLink& link) {
    Attempt attempt;
    const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
      const std::string why = path ? strerror(errno) : "the job has no document";
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the job's file: %s", why.c_str());
      papplJobSetMessage(job, "Unable to open the job's file: %s", why.c_str());
      return attempt;
    }
    cups_raster_t* ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
    cups_page_header2_t page;
    if (!ras || !cupsRasterReadHeader2(ras, &page)) {
      // libcups's own words for what is wrong with the stream.
      const char* why = cupsRasterErrorString();
      papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
      papplJobSetMessage(job, "Unable to read the raster document: %s",
                         why && *why ? why : "it is not PWG or Apple raster");
      if (ras) cupsRasterClose(ras);
      close(fd);
      return attempt;
    }
    const unsigned counted = page.cupsInteger[CUPS_RASTER_PWG_TotalPageCount];
    if (counted) papplJobSetImpressions(job, int(counted));
    std::unique_ptr<pappl_pr_options_t, decltype(&papplJobDeletePrintOptions)> options(
        papplJobCreatePrintOptions(job, counted, false), papplJobDeletePrintOptions);
    RasterPages pages(job, options.get(), device);
    bool whole = pages.Started();
    unsigned number = 0;
    while (whole && !papplJobIsCanceled(job)) {
      // Each page with the options PAPPL gives a page of the job.
      options.reset(papplJobCreatePrintOptions(job, counted, false));
      whole = Printable(job, page) && pages.StartPage(options.get()) &&
              SendPage(job, ras, page, options.get(), pages, ++number);
      if (whole) attempt.impressions++;
      if (!whole || !cupsRasterReadHeader2(ras, &page)) break;
    }
    cupsRasterClose(ras);
    close(fd);
    if (!counted) papplJobSetImpressions(job, int(number));
    attempt.ok = pages.Finish() && whole;
    if (!pages.DeviceFailure().empty()) link.NoteWriteFailure(pages.DeviceFailure());
    attempt.printer_failed = !pages.DeviceFailure().empty();
    return attempt;
  });
}
