// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PDF, PostScript and plain text jobs: for each one the application runs
// the filters that a queue of the driver's PPD runs for the same document
// (CUPS's gstopdf or texttopdf, pdftopdf and gstoraster, then
// rastertotarkel), with the printer's PPD and the job's settings as the
// filters' options, so that the receipt comes out as the CUPS queue prints
// it: text at 42 columns, an 80 mm PDF at its own size.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filter_run.h"
#include "settings.h"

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
  if (!papplJobGetAttribute(job, "printer-resolution")) return "180dpi";
  const unsigned x = header.HWResolution[0], y = header.HWResolution[1];
  return x == y ? std::to_string(x) + "dpi" : std::to_string(x) + "x" + std::to_string(y) + "dpi";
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

}  // namespace

bool PrintDocument(pappl_job_t* job, pappl_device_t* device, void* data) {
  const App& app = *static_cast<const App*>(data);
  pappl_printer_t* printer = papplJobGetPrinter(job);
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, false);
  const std::string ppd = PpdPath(app, printer);
  const std::string cups_filters = CupsFilterFolder();
  const std::string filter_options = SettingsOf(job, options).FilterOptions() +
                                     " PageSize=" + PageSizeChoice(ppd, options->media) +
                                     " Resolution=" + ResolutionChoice(job, options->header);
  const char* user = papplJobGetUsername(job);
  const char* title = papplJobGetName(job);
  const std::vector<filter_chain::Stage> stages = filter_chain::DocumentStages(
      papplJobGetFormat(job), cups_filters, app.filter_dir,
      {std::to_string(papplJobGetID(job)), user ? user : "guest", title ? title : "Untitled",
       std::to_string(options->copies > 0 ? options->copies : 1), filter_options},
      papplJobGetFilename(job));
  papplJobDeletePrintOptions(options);
  if (stages.empty()) {
    papplJobSetMessage(job, "Unable to print %s documents.", papplJobGetFormat(job));
    return false;
  }
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Printing %s with the options \"%s\".", papplJobGetFormat(job),
              filter_options.c_str());

  FilterRun run(job, device, stages, FilterEnvironment(job, ppd, cups_filters));
  // A cancel reaches the filters as the scheduler sends it: SIGTERM to
  // each, and rastertotarkel ends a page it is in with its flush and reset.
  while (run.Running()) {
    if (papplJobIsCanceled(job)) {
      run.CancelChain();
      break;
    }
    usleep(20000);
  }
  return run.Finish();
}
