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

#include "filter_run.h"
#include "page.h"
#include "receipt_image.h"
#include "settings.h"

namespace {

bool ReadFile(const char* path, std::string& bytes) {
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  char buffer[65536];
  for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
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
  std::string bytes;
  if (!ReadFile(papplJobGetFilename(job), bytes)) {
    papplJobSetMessage(job, "Unable to read the picture: %s", strerror(errno));
    return false;
  }
  receipt_image::Picture picture;
  try {
    picture = receipt_image::Decode(bytes);
  } catch (const std::exception& e) {
    return Refuse(job, e.what());
  }
  bytes.clear();

  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, false);
  const JobSettings settings = SettingsOf(job, options);
  // PAPPL takes the middle resolution for a job of normal quality that
  // names none; a picture prints at the printer's own 180 dpi then.
  if (!papplJobGetAttribute(job, "printer-resolution"))
    options->header.HWResolution[0] = options->header.HWResolution[1] = 180;
  cups_page_header2_t header = FilterHeader(options->header, settings);
  receipt_image::Placement place;
  try {
    place = receipt_image::Place(picture, int(header.cupsWidth), int(header.HWResolution[0]),
                                 int(header.HWResolution[1]));
  } catch (const std::exception& e) {
    papplJobDeletePrintOptions(options);
    return Refuse(job, e.what());
  }
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "%d x %d pixels (%.0f x %.0f dpi) printed as %d x %d dots from dot %d, %d copies.",
              picture.width, picture.height, picture.dpi_x, picture.dpi_y, place.width, place.height, place.left,
              options->copies);
  const std::vector<uint8_t> lines =
      receipt_image::Render(picture, place, int(header.cupsWidth), int(header.cupsBytesPerLine));
  header.cupsHeight = unsigned(place.height);
  header.PageSize[1] = (header.cupsHeight * 72 + header.HWResolution[1] - 1) / header.HWResolution[1];
  const int copies = options->copies > 0 ? options->copies : 1;
  papplJobSetImpressions(job, copies);

  pappl_printer_t* printer = papplJobGetPrinter(job);
  FilterRun run(app, job, device, PpdPath(app, printer), settings.FilterOptions());
  // Each copy is a page of its own, cut off from the next as the PPD's
  // CutPages does it.
  for (int copy = 0; copy < copies && run.Started(); copy++) {
    if (papplJobIsCanceled(job)) {
      run.CancelBetweenPages();
      break;
    }
    bool written = run.StartPage(header);
    for (unsigned y = 0; written && y < header.cupsHeight; y++) {
      if (papplJobIsCanceled(job)) {
        run.CancelInPage();
        break;
      }
      written = run.WriteLine(&lines[size_t(y) * header.cupsBytesPerLine]);
    }
    if (!written || papplJobIsCanceled(job)) break;
    papplJobSetImpressionsCompleted(job, 1);
  }
  const bool ok = run.Finish();
  papplJobDeletePrintOptions(options);
  return ok;
}
