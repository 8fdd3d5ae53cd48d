// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What a phone's receipt costs on the driver's CUPS queue: the CPU time of
// every process that the scheduler starts for the job's document (user and
// system, all filters), run as the scheduler runs them (the job's
// arguments, the spool file, PPD and CONTENT_TYPE), for
//   - the same receipt as CUPS raster straight to rastertotarkel,
//   - PWG raster and Apple raster through pwgtotarkel (the PPD's way now),
//   - PWG raster the way of a PDF (rastertopdf, pdftopdf, gstoraster,
//     rastertotarkel), the PPD's way before.
// The scheduler's and the backend's own work is the same for all of them
// and is left out.  Prints the median of the runs and the goal: at most
// 30 ms a job above the CUPS raster one.
//
// With --write DIR it writes the receipt into DIR as receipt.pwg,
// receipt.urf and receipt.ras (the CUPS raster that the queue makes of it)
// and ends, for bench/cups_raster_bench.sh.
//
// Usage: tarkel-phone-raster-bench [runs]
//        tarkel-phone-raster-bench --write DIR
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filter_chain.h"
#include "harness.h"

namespace {

// 100 mm of a receipt in grey, drawn on the 200 mm paper a phone chose.
constexpr unsigned kLines = 1417;
const std::vector<std::string> kJob = {"1", "phone", "receipt", "1", "PageSize=80x200mm"};

double ChildrenCpuMs() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs the stages with the first reading file, the last writing to
// /dev/null (or to output), and returns the CPU milliseconds of them all.
double RunChain(std::vector<filter_chain::Stage> stages, const std::string& file, const std::string& type,
                const std::string& output = "/dev/null") {
  stages.front().args.push_back(file);
  if (stages.front().content_type.empty()) stages.front().content_type = type;
  const int out = dup(1);
  FILE* sink = freopen(output.c_str(), "w", stdout);
  const double before = ChildrenCpuMs();
  filter_chain::Chain chain(stages, 0);
  const int status = chain.Wait();
  const double spent = ChildrenCpuMs() - before;
  fflush(stdout);
  dup2(out, 1);
  close(out);
  (void)sink;
  if (status != 0) harness::Fail("a chain failed with status " + std::to_string(status));
  return spent;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool write_only = argc == 3 && std::string(argv[1]) == "--write";
  const int runs = argc > 1 && !write_only ? std::max(1, atoi(argv[1])) : 15;
  harness::TempDir dir;
  if (harness::MakeServerBin(dir.path()).status != 0) harness::Fail("no server-bin folder");
  const std::string filters = dir.path() + "/serverbin/filter";
  const std::string ppd = PPD_DIR "/tr80.ppd";
  setenv("PPD", ppd.c_str(), 1);
  setenv("CUPS_SERVERBIN", (dir.path() + "/serverbin").c_str(), 1);
  // The filters' messages are not the figure.
  const int err = dup(2);
  const std::string pwg = dir.Write("receipt.pwg", harness::WriteRaster({harness::PhonePage(kLines, 8)}, CUPS_RASTER_WRITE_PWG));
  const std::string urf = dir.Write("receipt.urf", harness::WriteRaster({harness::PhonePage(kLines, 8)}, CUPS_RASTER_WRITE_APPLE));

  std::vector<filter_chain::Stage> pdf_way = {{filters + "/rastertopdf", kJob}};
  for (const filter_chain::Stage& stage : filter_chain::DocumentStages("application/pdf", filters, filters, kJob, ""))
    pdf_way.push_back(stage);
  // The CUPS raster that the queue makes of the receipt, for the filter alone.
  std::vector<filter_chain::Stage> to_raster(pdf_way.begin(), pdf_way.end() - 1);
  const std::string raster = dir.path() + "/receipt.ras";
  freopen("/dev/null", "w", stderr);
  RunChain(to_raster, pwg, "image/pwg-raster", raster);
  if (write_only) {
    dup2(err, 2);
    for (const std::string& file : {pwg, urf, raster})
      if (!std::filesystem::copy_file(file, std::string(argv[2]) + "/" + std::filesystem::path(file).filename().string(),
                                      std::filesystem::copy_options::overwrite_existing))
        harness::Fail("could not write " + file);
    return 0;
  }

  struct Way {
    const char* name;
    std::vector<filter_chain::Stage> stages;
    std::string file, type;
    std::vector<double> ms;
  };
  std::vector<Way> ways = {
      {"CUPS raster, rastertotarkel alone", {{filters + "/rastertotarkel", kJob}}, raster,
       "application/vnd.cups-raster", {}},
      {"PWG raster, pwgtotarkel", {{filters + "/pwgtotarkel", kJob}}, pwg, "image/pwg-raster", {}},
      {"Apple raster, pwgtotarkel", {{filters + "/pwgtotarkel", kJob}}, urf, "image/urf", {}},
      {"PWG raster, the PDF way (4 filters)", pdf_way, pwg, "image/pwg-raster", {}},
  };
  for (int run = 0; run < runs; run++)
    for (Way& way : ways) way.ms.push_back(RunChain(way.stages, way.file, way.type));
  dup2(err, 2);

  printf("CPU a job, all the job's filters, median of %d runs; a %u-line grey receipt on 80 x 200 mm at 180 dpi\n",
         runs, kLines);
  const double base = Median(ways[0].ms);
  for (const Way& way : ways) {
    const double ms = Median(way.ms);
    printf("  %-38s %7.1f ms  (%+.1f ms)\n", way.name, ms, ms - base);
  }
  const double worst = std::max(Median(ways[1].ms), Median(ways[2].ms)) - base;
  printf("goal: phone raster at most 30 ms above CUPS raster: %+.1f ms, %s\n", worst, worst <= 30 ? "met" : "NOT met");
  return 0;
}
