// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PNG and JPEG jobs: the application's own way for pictures, so that a
// logo prints upright at its own size (one dot a pixel at 180 dpi),
// centred, scaled down only when wider than the print area, on a page as
// long as the picture, as the driver's CUPS filter prints it.  PAPPL's own
// image path would scale it to the media and pad it to the media's length.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "job/filter_run.h"
#include "job/job_send.h"
#include "job/page.h"
#include "picture_page.h"
#include "receipt_image.h"
#include "driver/settings.h"

namespace {

// The whole file, or false with the reason in why.
bool ReadFile(const char* path, std::string& bytes, std::string& why) {
  if (!path) {
    why = "the job has no document";
    return false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return false;
  }
  char buffer[65536];
  for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      why = strerror(errno);
      close(fd);
      return false;
    }
    bytes.append(buffer, size_t(count));
  }
  close(fd);
  return true;
}

// Fails the job with the reason the picture cannot be printed.
bool Refuse(pappl_job_t* job, const char* why) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to print the picture: %s", why);
  papplJobSetMessage(job, "Unable to print the picture: %s", why);
  return false;
}

}  // namespace

bool PrintPicture(pappl_job_t* job, pappl_device_t* device, void* data) {
  const App& app = *static_cast<const App*>(data);
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, false);
  const JobSettings settings = SettingsOf(job, options);
  // PAPPL takes the middle resolution for a job of normal quality that
  // names none; a picture prints at the printer's own 180 dpi then.
  if (!papplJobGetAttribute(job, "printer-resolution"))
    options->header.HWResolution[0] = options->header.HWResolution[1] = tarkel::kHeadDpi;
  const int copies = options->copies > 0 ? options->copies : 1;
  const bool ok = SendWhole(job, device, settings.OpensDrawer(), [&](PrinterLink& link) {
    Attempt attempt;
    std::string bytes, why;
    if (!ReadFile(papplJobGetFilename(job), bytes, why)) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to read the picture: %s", why.c_str());
      papplJobSetMessage(job, "Unable to read the picture: %s", why.c_str());
      return attempt;
    }
    receipt_image::Picture picture;
    receipt_image::PicturePage page;
    try {
      picture = receipt_image::Decode(bytes);
      page = receipt_image::MakePicturePage(picture, FilterHeader(options->header, settings));
    } catch (const std::exception& e) {
      Refuse(job, e.what());
      return attempt;
    }
    bytes.clear();
    const receipt_image::Placement& place = page.place;
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG,
                "%d x %d pixels (%.0f x %.0f dpi) printed as %d x %d dots from dot %d, %d copies.", picture.width,
                picture.height, picture.dpi_x, picture.dpi_y, place.width, place.height, place.left, copies);
    papplJobSetImpressions(job, copies);

    pappl_printer_t* printer = papplJobGetPrinter(job);
    FilterRun run(app, job, device, PpdPath(app, printer), settings.FilterOptions());
    // Each copy is a page of its own.
    attempt.impressions = SendCopies(job, run, {{page.header, std::move(page.lines)}}, copies);
    if (papplJobIsCanceled(job)) run.Cancel();
    attempt.ok = run.Finish();
    if (!run.DeviceFailure().empty()) link.NoteWriteFailure(run.DeviceFailure());
    attempt.printer_failed = !run.DeviceFailure().empty();
    return attempt;
  });
  papplJobDeletePrintOptions(options);
  return ok;
}
