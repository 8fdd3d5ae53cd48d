// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-queue-bench: what taking a job costs the printer application as
// its queue grows, and how fast it answers Print-Job while it prints.
//
// First the application's printer is offline (its socket:// port takes no
// connection), and JOBS receipts are sent one after the other: the time
// each Print-Job takes to be answered, as the median of each tenth of
// them, so that the last tenth's (a long queue) reads beside the first's.
// Then 4 clients send 25 receipts each at once to a printer that takes
// them as fast as it can: the median and the 99th percentile of the
// answer times; with --cups, the same to a CUPS queue on the scheduler's
// local socket, beside them (bench/cups_raster_bench.sh starts one).
//
// Usage: tarkel-queue-bench [JOBS] [--cups SOCKET QUEUE]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Quantile(std::vector<double> v, double fraction) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(fraction * double(v.size())))];
}

// The milliseconds a Print-Job of the document took to be answered.
double Answered(int port, const std::string& printer, const std::string& document, unsigned rows) {
  const Clock::time_point start = Clock::now();
  const Submission s = Submit(port, PwgPrintJobRequest(port, printer, "bench", rows), document);
  if (s.job_id <= 0) fprintf(stderr, "Print-Job refused: %s %s\n", s.status.c_str(), s.message.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count() * 1e3;
}

// The milliseconds a CUPS queue on the scheduler's local socket took to
// answer a Print-Job of the document.
double AnsweredByCups(const std::string& socket, const std::string& queue, const std::string& document) {
  const Clock::time_point start = Clock::now();
  http_t* http = httpConnect2(socket.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  if (!http) return -1;
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  const std::string uri = "ipp://localhost/printers/" + queue, resource = "/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "image/pwg-raster");
  ipp_t* response = nullptr;
  if (cupsSendRequest(http, request, resource.c_str(), ippLength(request) + document.size()) == HTTP_STATUS_CONTINUE &&
      cupsWriteRequestData(http, document.data(), document.size()) == HTTP_STATUS_CONTINUE)
    response = cupsGetResponse(http, resource.c_str());
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) fprintf(stderr, "CUPS refused: %s\n", cupsLastErrorString());
  ippDelete(response);
  ippDelete(request);
  httpClose(http);
  return std::chrono::duration<double>(Clock::now() - start).count() * 1e3;
}

// 4 clients sending 25 receipts each at once: the answer times.
std::vector<double> FourClients(const std::function<double()>& answer) {
  std::mutex mutex;
  std::vector<double> answers;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++)
    clients.emplace_back([&] {
      for (int k = 0; k < 25; k++) {
        const double ms = answer();
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(ms);
      }
    });
  for (std::thread& c : clients) c.join();
  return answers;
}

// A printer that reads and drops everything, a connection at a time.
void Drain(int listener, std::atomic<bool>& stop) {
  while (!stop) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  int jobs = 1000;
  std::string cups_socket, cups_queue;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--cups") == 0 && i + 2 < argc) cups_socket = argv[++i], cups_queue = argv[++i];
    else jobs = std::max(10, atoi(argv[i]));
  }
  const unsigned rows = 200;
  const std::string document = PwgRaster({TestPage(180, 180, rows, 1)});
  AppServer app;
  app.Start({"log-level=warn"});
  if (!app.AddPrinter("offline", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(FreePort()))) return 1;

  printf("%d receipts (%u rows) to an offline printer, one after the other; %ld cores\n", jobs, rows,
         sysconf(_SC_NPROCESSORS_ONLN));
  printf("%-16s %22s\n", "jobs in queue", "Print-Job answer, median");
  std::vector<double> times;
  for (int n = 0; n < jobs; n++) times.push_back(Answered(app.port, "offline", document, rows));
  const int tenth = jobs / 10;
  for (int part = 0; part < 10; part++) {
    const std::vector<double> these(times.begin() + part * tenth, times.begin() + (part + 1) * tenth);
    printf("%6d to %-6d %19.2f ms\n", part * tenth, (part + 1) * tenth - 1, Quantile(these, 0.5));
  }
  const std::vector<double> first(times.begin(), times.begin() + 10), last(times.end() - 10, times.end());
  printf("jobs 1-10: %.2f ms, jobs %d-%d: %.2f ms (medians): the last costs %.2fx the first\n", Quantile(first, 0.5),
         jobs - 9, jobs, Quantile(last, 0.5), Quantile(last, 0.5) / Quantile(first, 0.5));

  const int device_port = FreePort();
  const int listener = ListenOnLoopback(device_port);
  std::atomic<bool> stop{false};
  std::thread printer(Drain, listener, std::ref(stop));
  if (!app.AddPrinter("fast", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port))) return 1;
  const std::vector<double> answers = FourClients([&] { return Answered(app.port, "fast", document, rows); });
  printf("4 clients x 25 receipts while it prints: Print-Job answer median %.1f ms (goal 15), p99 %.1f ms (goal 50)\n",
         Quantile(answers, 0.5), Quantile(answers, 0.99));
  if (!cups_socket.empty()) {
    const std::vector<double> cups =
        FourClients([&] { return AnsweredByCups(cups_socket, cups_queue, document); });
    printf("the same to CUPS (queue %s of the driver's PPD):    Print-Job answer median %.1f ms, p99 %.1f ms\n",
           cups_queue.c_str(), Quantile(cups, 0.5), Quantile(cups, 0.99));
  }
  stop = true;
  shutdown(listener, SHUT_RDWR);
  close(listener);
  printer.join();
  app.Stop();
  return 0;
}
