// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PAPPL's raster callbacks: each raster job runs rastertotarkel, which
// gets the print area of every line PAPPL hands over, and raw ESC/POS jobs
// go to the printer untouched.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "filter_run.h"
#include "page.h"
#include "settings.h"

namespace {

// A page as the filter got it, for the copies after the first.
struct KeptPage {
  cups_page_header2_t header;
  std::vector<uint8_t> lines;
};

// A raster job on its way through the filter.
struct RasterJob {
  std::unique_ptr<FilterRun> run;
  JobSettings settings;
  unsigned line_dots = 0, offset = 0;  // PAPPL's line, and where the print area starts in it
  std::vector<uint8_t> area;           // the print area of one line
  // PAPPL makes no copies of a raster document: the job's pages are kept
  // and sent again for each further copy.
  int copies = 1;
  std::vector<KeptPage> pages;
};

// Sends the kept pages again for each copy after the first, each page cut
// off from the next as the PPD's CutPages does it.
void SendCopies(pappl_job_t* job, RasterJob& raster) {
  for (int copy = 1; copy < raster.copies; copy++)
    for (const KeptPage& page : raster.pages) {
      if (papplJobIsCanceled(job)) return raster.run->CancelBetweenPages();
      bool written = raster.run->StartPage(page.header);
      for (size_t at = 0; written && at < page.lines.size(); at += page.header.cupsBytesPerLine) {
        if (papplJobIsCanceled(job)) return raster.run->CancelInPage();
        written = raster.run->WriteLine(&page.lines[at]);
      }
      if (!written) return;
    }
}

RasterJob* JobOf(pappl_job_t* job) { return static_cast<RasterJob*>(papplJobGetData(job)); }

}  // namespace

bool StartRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  auto* raster = new RasterJob;
  raster->settings = SettingsOf(job, options);
  raster->copies = options->copies > 1 ? options->copies : 1;
  raster->run = std::make_unique<FilterRun>(AppOf(printer), job, device, PpdPath(AppOf(printer), printer),
                                            raster->settings.FilterOptions());
  if (!raster->run->Started()) {
    raster->run->Finish();  // says why in the job's message
    delete raster;
    return false;
  }
  papplJobSetData(job, raster);
  return true;
}

bool StartRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned) {
  RasterJob* raster = JobOf(job);
  if (!raster) return false;
  if (papplJobIsCanceled(job)) {
    raster->run->CancelBetweenPages();
    return false;
  }
  const cups_page_header2_t header = FilterHeader(options->header, raster->settings);
  raster->line_dots = options->header.cupsWidth;
  raster->offset = PrintAreaOffset(raster->line_dots, header.cupsWidth, raster->settings.print_area);
  raster->area.assign(header.cupsBytesPerLine, 0);
  if (raster->copies > 1) raster->pages.push_back({header, {}});
  return raster->run->StartPage(header);
}

bool WriteRasterLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned, const unsigned char* line) {
  RasterJob* raster = JobOf(job);
  if (!raster) return false;
  if (papplJobIsCanceled(job)) {
    // PAPPL goes on with white lines to the page's end; the filter has
    // ended the page already.
    if (raster->run->InPage()) raster->run->CancelInPage();
    return true;
  }
  CopyDots(line, raster->line_dots, raster->offset, unsigned(raster->area.size() * 8), raster->area.data());
  if (raster->copies > 1) raster->pages.back().lines.insert(raster->pages.back().lines.end(), raster->area.begin(),
                                                             raster->area.end());
  return raster->run->WriteLine(raster->area.data());
}

bool EndRasterPage(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*, unsigned) { return true; }

bool EndRasterJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
  RasterJob* raster = JobOf(job);
  if (!raster) return false;
  if (!papplJobIsCanceled(job)) SendCopies(job, *raster);
  if (papplJobIsCanceled(job)) {
    if (raster->run->InPage()) raster->run->CancelInPage();
    else raster->run->CancelBetweenPages();
  }
  const bool ok = raster->run->Finish();
  papplJobSetData(job, nullptr);
  delete raster;
  return ok;
}

// A raw ESC/POS job: the file's bytes, as they are.
bool PrintRawFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  const char* path = papplJobGetFilename(job);
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the job's file: %s", strerror(errno));
    return false;
  }
  char buffer[16384];
  bool ok = true;
  for (ssize_t count; ok && !papplJobIsCanceled(job) && (count = read(fd, buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    ok = count > 0 && papplDeviceWrite(device, buffer, size_t(count)) == count;
  }
  close(fd);
  papplDeviceFlush(device);
  if (!ok) papplJobSetMessage(job, "The printer stopped taking data.");
  return ok;
}
