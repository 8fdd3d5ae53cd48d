// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PAPPL's raster callbacks, for a raster document that PAPPL streams
// (one from the local socket; the network's are spooled), and raw ESC/POS
// jobs, which go to the printer untouched.
#include "job/raster.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job/job_send.h"
#include "job/page.h"
#include "job/print_queue.h"

RasterPages::RasterPages(pappl_job_t* job, const pappl_pr_options_t* options, pappl_device_t* device)
    : job_(job),
      settings_(SettingsOf(job, options)),
      run_(AppOf(papplJobGetPrinter(job)), job, device, PpdPath(AppOf(papplJobGetPrinter(job)), papplJobGetPrinter(job)),
           settings_.FilterOptions()),
      copies_(options->copies > 1 ? options->copies : 1) {}

bool RasterPages::StartPage(const pappl_pr_options_t* options) {
  if (papplJobIsCanceled(job_)) {
    run_.Cancel();
    return false;
  }
  const cups_page_header2_t header = FilterHeader(options->header, settings_);
  line_dots_ = options->header.cupsWidth;
  offset_ = tarkel::PrintAreaOffset(line_dots_, header.cupsWidth, settings_.print_area);
  area_.assign(header.cupsBytesPerLine, 0);
  if (copies_ > 1) pages_.push_back({header, {}});
  return run_.StartPage(header);
}

bool RasterPages::WriteLine(const unsigned char* line) {
  if (papplJobIsCanceled(job_)) {
    // PAPPL goes on with white lines to the page's end; the filter has
    // ended the page already.
    run_.Cancel();
    return true;
  }
  CopyDots(line, line_dots_, offset_, unsigned(area_.size() * 8), area_.data());
  if (copies_ > 1) pages_.back().lines.insert(pages_.back().lines.end(), area_.begin(), area_.end());
  return run_.WriteLine(area_.data());
}

bool RasterPages::Finish() {
  // The copies after the first, each page cut off from the next as the
  // PPD's CutPages does it.
  if (!papplJobIsCanceled(job_)) SendCopies(job_, run_, pages_, copies_ - 1);
  if (papplJobIsCanceled(job_)) run_.Cancel();
  return run_.Finish();
}

namespace {

// A raster job that PAPPL streams from its client: the job's turn at the
// printer, held from the first callback to the last, and its pages.
struct StreamedRaster {
  StreamedRaster(pappl_job_t* job, pappl_device_t* device) : turn(job, false), link(job, device) {}
  JobTurn turn;
  PrinterLink link;
  std::unique_ptr<RasterPages> pages;
};

StreamedRaster* JobOf(pappl_job_t* job) { return static_cast<StreamedRaster*>(papplJobGetData(job)); }

}  // namespace

bool StartRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  auto raster = std::make_unique<StreamedRaster>(job, device);
  if (raster->turn.AlreadyPrinted() || !raster->link.WaitForPrinter()) return false;
  raster->pages = std::make_unique<RasterPages>(job, options, device);
  if (!raster->pages->Started()) {
    raster->pages->Finish();  // says why in the job's message
    return false;
  }
  papplJobSetData(job, raster.release());
  return true;
}

bool StartRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned) {
  StreamedRaster* raster = JobOf(job);
  return raster && raster->pages->StartPage(options);
}

bool WriteRasterLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned, const unsigned char* line) {
  StreamedRaster* raster = JobOf(job);
  return raster && raster->pages->WriteLine(line);
}

bool EndRasterPage(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*, unsigned) { return true; }

// The streamed document is gone once read: a printer that fails it ends it
// with the reason, as nothing is left to send again.
bool EndRasterJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
  std::unique_ptr<StreamedRaster> raster(JobOf(job));
  if (!raster) return false;
  papplJobSetData(job, nullptr);
  bool ok = raster->pages->Finish();
  if (!raster->pages->DeviceFailure().empty()) raster->link.NoteWriteFailure(raster->pages->DeviceFailure());
  if (!raster->link.Delivered() && !papplJobIsCanceled(job)) {
    papplJobSetMessage(job, "Unable to send print data to the printer: %s", raster->link.Failure().c_str());
    ok = false;
  }
  return raster->turn.Done(ok);
}

// A raw ESC/POS job: the file's bytes, as they are.
bool PrintRawFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  const char* path = papplJobGetFilename(job);
  return SendWhole(job, device, true, [&](PrinterLink& link) {
    Attempt attempt;
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
      const std::string why = path ? strerror(errno) : "the job has no document";
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the job's file: %s", why.c_str());
      papplJobSetMessage(job, "Unable to open the job's file: %s", why.c_str());
      return attempt;
    }
    char buffer[16384];
    DeviceWriter writer(device);
    attempt.ok = true;
    for (ssize_t count; attempt.ok && !papplJobIsCanceled(job) && (count = read(fd, buffer, sizeof buffer)) != 0;) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        papplJobSetMessage(job, "Unable to read the job's file: %s", strerror(errno));
        attempt.ok = false;
        break;
      }
      if (!writer.Write(buffer, size_t(count))) {
        link.NoteWriteFailure(writer.Failure());
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to send print data to the printer: %s", writer.Failure().c_str());
        papplJobSetMessage(job, "Unable to send print data to the printer: %s", writer.Failure().c_str());
        attempt.ok = false;
        attempt.printer_failed = true;
      }
    }
    close(fd);
    return attempt;
  });
}
