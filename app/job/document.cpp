// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PDF, PostScript and plain text jobs: for each one the application runs
// the filters that a queue of the driver's PPD runs for the same document
// (CUPS's gstopdf or texttopdf, pdftopdf and gstoraster, then
// rastertotarkel, which gets their raster a page at a time from the
// application), with the printer's PPD and the job's settings as the
// filters' options, so that the receipt comes out as the CUPS queue prints
// it: text at 42 columns, an 80 mm PDF at its own size.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filter_chain.h"
#include "job/filter_run.h"
#include "job/job_send.h"
#include "driver/settings.h"

// The CUPS 1.2 PPD interfaces are deprecated in today's headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>
#pragma GCC diagnostic pop

namespace {

// CUPS's own filters: $CUPS_SERVERBIN/filter, as CUPS's programs take it,
// else the folder of the CUPS this was built for.
std::string CupsFilterFolder() {
  const char* serverbin = getenv("CUPS_SERVERBIN");
  return serverbin && *serverbin ? std::string(serverbin) + "/filter" : std::string(TARKEL_CUPS_FILTER_DIR);
}

// The PPD's PageSize for the job's media, as the scheduler chooses it: the
// size of that name ("om_80x200mm_80x200mm" is "80x200mm"), else a custom
// size of the roll's width and the media's length.
std::string PageSizeChoice(const std::string& ppd_path, const pappl_media_col_t& media) {
  const std::string name = media.size_name;
  if (name.compare(0, 3, "om_") == 0) {
    const std::string choice = name.substr(3, name.find('_', 3) - 3);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ppd_file_t* ppd = ppdOpenFile(ppd_path.c_str());
    const bool named = ppd && ppdPageSize(ppd, choice.c_str());
    ppdClose(ppd);
#pragma GCC diagnostic pop
    if (named) return choice;
  }
  char custom[64];
  snprintf(custom, sizeof custom, "Custom.80x%gmm", media.size_length / 100.0);
  return custom;
}

// The PPD's Resolution choice: "180dpi", "90x180dpi", ...  A job that
// names no resolution prints at the printer's own 180 dpi, whatever
// resolution PAPPL picked for its print-quality.
std::string ResolutionChoice(pappl_job_t* job, const cups_page_header2_t& header) {
  if (!papplJobGetAttribute(job, "printer-resolution")) return ResolutionKeyword(tarkel::kHeadDpi, tarkel::kHeadDpi);
  return ResolutionKeyword(int(header.HWResolution[0]), int(header.HWResolution[1]));
}

// What the scheduler gives every filter of a job, with this job's PPD.
std::vector<std::string> FilterEnvironment(pappl_job_t* job, const std::string& ppd, const std::string& cups_filters) {
  const std::string temp = papplGetTempDir();
  const char* user = papplJobGetUsername(job);
  return {"PPD=" + ppd,
          "PRINTER=" + std::string(papplPrinterGetName(papplJobGetPrinter(job))),
          "FINAL_CONTENT_TYPE=application/vnd.cups-raster",
          "CUPS_SERVERBIN=" + cups_filters.substr(0, cups_filters.rfind('/')),
          "CUPS_DATADIR=" TARKEL_CUPS_DATADIR,
          "CHARSET=utf-8",
          "LANG=C",
          "PATH=" + cups_filters + ":/usr/bin:/bin",
          "TMPDIR=" + temp,
          "HOME=" + temp,
          "USER=" + std::string(user ? user : "guest")};
}

// Ends the converters once the job is cancelled, so that a read of their
// raster never waits for them.
class CancelWatch {
 public:
  CancelWatch(pappl_job_t* job, filter_chain::Chain& converters)
      : thread_([this, job, &converters] {
          while (!done_ && !papplJobIsCanceled(job)) usleep(20000);
          if (!done_) converters.Terminate();
        }) {}
  ~CancelWatch() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// The converters' raster goes to rastertotarkel a page at a time, as
// PAPPL's lines go for a raster job, so that a cancel is a raster job's:
// inside a page the filter's own, between pages the reset alone.  True
// when the raster ended; false when the filter took no more or the job was
// cancelled.  pages counts the pages sent whole.
bool SendPages(pappl_job_t* job, int raster_fd, FilterRun& run, int& pages) {
  cups_raster_t* raster = cupsRasterOpen(raster_fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  std::vector<unsigned char> line;
  bool written = true;
  while (written && raster && !papplJobIsCanceled(job) && cupsRasterReadHeader2(raster, &header)) {
    line.resize(header.cupsBytesPerLine);
    written = run.StartPage(header);
    for (unsigned y = 0; written && y < header.cupsHeight && !papplJobIsCanceled(job); y++)
      written = cupsRasterReadPixels(raster, line.data(), header.cupsBytesPerLine) == header.cupsBytesPerLine &&
                run.WriteLine(line.data());
    if (written) pages++;
  }
  if (raster) cupsRasterClose(raster);
  if (papplJobIsCanceled(job)) {
    run.Cancel();
    return false;
  }
  return written && raster != nullptr;
}

}  // namespace

bool PrintDocument(pappl_job_t* job, pappl_device_t* device, void* data) {
  const App& app = *static_cast<const App*>(data);
  pappl_printer_t* printer = papplJobGetPrinter(job);
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, false);
  const std::string ppd = PpdPath(app, printer);
  const std::string cups_filters = CupsFilterFolder();
  const JobSettings settings = SettingsOf(job, options);
  const std::string converter_options = settings.FilterOptions() + " PageSize=" +
                                        PageSizeChoice(ppd, options->media) +
                                        " Resolution=" + ResolutionChoice(job, options->header);
  const char* user = papplJobGetUsername(job);
  const char* title = papplJobGetName(job);
  // The PPD queue's filters but the last: the application hands the
  // raster to rastertotarkel itself.
  std::vector<filter_chain::Stage> stages = filter_chain::DocumentStages(
      papplJobGetFormat(job), cups_filters, app.filter_dir,
      {std::to_string(papplJobGetID(job)), user ? user : "guest", title ? title : "Untitled",
       std::to_string(options->copies > 0 ? options->copies : 1), converter_options},
      papplJobGetFilename(job));
  papplJobDeletePrintOptions(options);
  const bool printable = !stages.empty();
  if (printable) stages.pop_back();
  return SendWhole(job, device, settings.OpensDrawer(), [&](PrinterLink& link) {
    Attempt attempt;
    if (!printable) {
      papplJobSetMessage(job, "Unable to print %s documents.", papplJobGetFormat(job));
      return attempt;
    }
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Converting %s with the options \"%s\".", papplJobGetFormat(job),
                converter_options.c_str());

    FilterRun run(app, job, device, ppd, settings.FilterOptions());
    int raster[2];
    if (pipe2(raster, O_CLOEXEC) != 0) {
      papplJobSetMessage(job, "Unable to create the filters' pipe: %s", strerror(errno));
      run.Finish();
      return attempt;
    }
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the first reads the job's file
    const filter_chain::Host host = {raster[1], run.ConverterMessages(), FilterEnvironment(job, ppd, cups_filters)};
    filter_chain::Chain converters(stages, nothing, &host);
    close(nothing);
    close(raster[1]);
    bool ended;
    {
      CancelWatch watch(job, converters);
      ended = SendPages(job, raster[0], run, attempt.impressions);
    }
    // What is left of the raster is not wanted: the converters are ended
    // (before their pipe is, so that SIGTERM ends them, not a broken pipe).
    if (!ended) converters.Terminate();
    close(raster[0]);
    const int converted = converters.Wait();
    close(host.messages);
    const bool printed = run.Finish();
    if (!run.DeviceFailure().empty()) link.NoteWriteFailure(run.DeviceFailure());
    attempt.printer_failed = !run.DeviceFailure().empty();
    if (converted == 0 || papplJobIsCanceled(job)) {
      attempt.ok = printed;
      return attempt;
    }
    // A converter that fails says why; what the filter says then ("No pages
    // found!") follows from it.
    const std::string why = run.FirstError();
    papplJobSetMessage(job, "%s", why.empty() ? "Unable to convert the document." : why.c_str());
    return attempt;
  });
}
