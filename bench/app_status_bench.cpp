// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-app-status-bench: the time that the printer's state adds to a
// job of the printer application, on a printer that answers: the question
// before the job, automatic status back on before it and off after it,
// the reading of the printer's reports while it goes, and the question
// behind it.
//
// Starts tarkel-virtual-printer (--speed 0) on a free port of 127.0.0.1
// and two printer applications on free ports, one with printer-status=off
// and one with it on, each with a socket:// printer on the virtual
// printer, and sends a receipt (ROWS rows of PWG raster) to each in turn,
// one job at a time, each once the virtual printer has ended the one
// before (it takes one connection at a time).  A job lasts from the start of its Print-Job to the
// moment Get-Job-Attributes first shows it completed (asked every 2 ms),
// which the application sets once the printer has acknowledged every
// byte.  It prints the medians of RUNS jobs each way, and of the time a
// job with the status took beyond the one without it just before it,
// with the 90th percentile of that and how many jobs took 20 ms or more
// longer.
//
// Usage: tarkel-app-status-bench [RUNS [ROWS]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>

#include "app_server.h"
#include "virtual_printer_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The value that share of the values lie below: 0.5 the median.
double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(share * values.size()))];
}

// The job's state as a client on 127.0.0.1 asks for it.
ipp_jstate_t JobState(http_t* http, const AppServer& app, int id) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = app.Uri("receipt");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
  ipp_t* response = cupsDoRequest(http, request, "/ipp/print/receipt");
  const auto state = ipp_jstate_t(ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0));
  ippDelete(response);
  return state;
}

// Prints the receipt on the application's printer: the seconds from
// Print-Job to completed, or -1 when it did not complete.
double PrintOne(const AppServer& app, const std::string& document, unsigned rows) {
  http_t* http = httpConnect2("127.0.0.1", app.port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return -1;
  const auto start = Clock::now();
  const Submission s = Submit(app.port, PwgPrintJobRequest(app.port, "receipt", "bench", rows), document);
  double seconds = -1;
  while (s.job_id > 0 && std::chrono::duration<double>(Clock::now() - start).count() < 30) {
    const ipp_jstate_t state = JobState(http, app, s.job_id);
    if (state == IPP_JSTATE_COMPLETED) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    if (state > IPP_JSTATE_STOPPED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  httpClose(http);
  return seconds;
}

// A receipt-like page: runs of ink and blank gaps on the 80 mm roll.
PixelPage Receipt(unsigned rows) {
  PixelPage page;
  page.width = 566;
  for (unsigned y = 0; y < rows; y++) {
    std::string line(71, '\0');
    if ((y / 24) % 3 != 2)
      for (size_t i = 8; i < 63; i++) line[i] = char((y * 7 + i * 13) % 11 < 4 ? 0xF0 : 0);
    page.lines.push_back(line);
  }
  return page;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  const unsigned rows = argc > 2 ? unsigned(std::max(1, atoi(argv[2]))) : 2000;
  VirtualPrinterProcess printer;
  printer.Start({"--speed", "0"});
  const std::string device = "socket://127.0.0.1:" + std::to_string(printer.port);
  AppServer plain, asking;
  plain.Start({"printer-status=off"});
  asking.Start({"printer-status=on"});
  for (AppServer* app : {&plain, &asking})
    if (!app->AddPrinter("receipt", "tarkel_tr80", device)) {
      fprintf(stderr, "tarkel-app-status-bench: unable to add the printer\n");
      return 1;
    }
  const std::string document = PwgRaster({Receipt(rows)});
  int jobs = 0;
  // The job on the printer, once the virtual printer has ended it.
  auto print = [&](const AppServer& app) {
    const double seconds = PrintOne(app, document, rows);
    return printer.WaitForJob(++jobs).is_object() ? seconds : -1;
  };
  // One of each first, which starts what the first job of a server starts.
  print(plain);
  print(asking);

  std::vector<double> off, on, added;
  for (int run = 0; run < runs; run++) {
    const double a = print(plain), b = print(asking);
    if (a < 0 || b < 0) {
      fprintf(stderr, "tarkel-app-status-bench: a job did not complete\n");
      return 1;
    }
    off.push_back(a), on.push_back(b), added.push_back(b - a);
  }
  printf("%d receipts of %u rows each way, through the printer application to tarkel-virtual-printer --speed 0\n",
         runs, rows);
  printf("Print-Job to completed, printer-status off: median %.1f ms\n", Percentile(off, 0.5) * 1e3);
  printf("Print-Job to completed, printer-status on:  median %.1f ms\n", Percentile(on, 0.5) * 1e3);
  printf("added by the printer's state: median %.1f ms, 90th percentile %.1f ms (goal: under 20 ms)\n",
         Percentile(added, 0.5) * 1e3, Percentile(added, 0.9) * 1e3);
  const auto over = std::count_if(added.begin(), added.end(), [](double seconds) { return seconds > 0.020; });
  printf("jobs that took 20 ms or more longer with it: %ld of %d\n", long(over), runs);
  return 0;
}
