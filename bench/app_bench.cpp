// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-app-bench: what the printer application costs.
//
// Starts the application on a free port of 127.0.0.1 with a socket://
// printer of its own that reads as fast as it can, sends a receipt (2 000
// rows) and a 5 m roll (35 433 rows) as PWG raster, and prints the time from
// Print-Job to the last byte at the printer, and the application's own CPU
// per raster line beside rastertotarkel's on the same raster: 20 x RUNS
// receipts and 2 x RUNS rolls.  Then 4 clients send 25 receipts each at
// once, each client a job after the other: the jobs printed per second,
// and the spread of the times from each Print-Job to its last byte at the
// printer.
//
// Usage: tarkel-app-bench [RUNS]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <cups/cups.h>

#include "app_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A printer on a socket:// port that reads everything at once and notes
// when each connection's last byte came, and, while it records, every
// byte and when each read that brought it ended.
class FastPrinter {
 public:
  explicit FastPrinter(int port) {
    listener_ = ListenOnLoopback(port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FastPrinter() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  // Waits for the next connection to end; its bytes and its last byte's time.
  std::pair<size_t, Clock::time_point> NextJob() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return jobs_ > taken_; });
    taken_++;
    return {bytes_, last_};
  }
  void Record() {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = true;
  }
  // Waits until the recorded stream holds size bytes.
  bool WaitForStream(size_t size, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stream_.size() >= size; });
  }
  std::string Stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
  }
  // When the recorded stream's byte at offset came.
  Clock::time_point TimeOf(size_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::lower_bound(reads_.begin(), reads_.end(), std::make_pair(offset + 1, Clock::time_point{}))->second;
  }

 private:
  void Serve() {
    for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
      size_t bytes = 0;
      Clock::time_point last = Clock::now();
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        bytes += size_t(n), last = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (recording_) {
          stream_.append(buffer, size_t(n));
          reads_.emplace_back(stream_.size(), last);
          done_.notify_all();
        }
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ = bytes, last_ = last, jobs_++;
      done_.notify_all();
    }
  }
  int listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  int jobs_ = 0, taken_ = 0;
  size_t bytes_ = 0;
  Clock::time_point last_;
  bool recording_ = false;
  std::string stream_;
  std::vector<std::pair<size_t, Clock::time_point>> reads_;  // the stream's size after each read, and when
};

// A receipt-like page: runs of text-sized ink and blank gaps, the 80 mm
// roll's 566 dots wide at 180 dpi; each seed's differs.
PixelPage Page(unsigned rows, unsigned seed = 0) {
  PixelPage page;
  page.width = 566;
  for (unsigned y = 0; y < rows; y++) {
    std::string line(71, '\0');
    if (y % 30 < 20)
      for (size_t i = 3; i < 68; i++) line[i] = char(((y * 31 + i * 7 + seed) % 5 == 0) ? 0x5A : 0);
    page.lines.push_back(line);
  }
  if (seed) page.lines[0][3] = char(seed);  // the first line tells them apart
  return page;
}

// The application process's own CPU seconds so far (all its threads, the
// ended ones too, not its children), in clock ticks: the benchmark counts
// many jobs at a time.
double ProcessCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::vector<std::string> fields;
  for (size_t at = text.rfind(')') + 2; at < text.size();) {
    size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // utime and stime are fields 14 and 15, the 12th and 13th after ')'.
  return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

// rastertotarkel's CPU seconds on the CUPS raster that the application
// gives it for the page.
double FilterCpu(const PixelPage& page, const std::string& dir) {
  const std::string input = dir + "/filter.ras";
  std::ofstream(input, std::ios::binary) << CupsRaster({page});
  pid_t pid = fork();
  if (pid == 0) {
    setenv("PPD", PPD_DIR "/tr80.ppd", 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1), dup2(null, 2);
    const std::string filter = harness::FilterPath();
    execl(filter.c_str(), "rastertotarkel", "1", "bench", "bench", "1", "", input.c_str(), nullptr);
    _exit(127);
  }
  int status;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sends a Print-Job of the PWG document and returns when it was sent off.
Clock::time_point PrintJob(int port, const std::string& document, unsigned rows) {
  const Clock::time_point start = Clock::now();
  Submit(port, PwgPrintJobRequest(port, "bench", "bench", rows), document);
  return start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The value at fraction of the way through the sorted values.
double Quantile(std::vector<double> v, double fraction) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(fraction * double(v.size())))];
}

// Clients sending jobs receipts each at once, each a job after the other:
// the jobs per second from the first Print-Job to the last byte, and the
// spread of each job's Print-Job to last byte.
void Clients(int port, FastPrinter& printer, int clients, int jobs) {
  std::vector<std::string> documents, receipts;
  for (int i = 0; i < clients * jobs; i++) {
    const PixelPage page = Page(2000, unsigned(i + 1));
    documents.push_back(PwgRaster({page}));
    receipts.push_back(FilterBytes({page}));
  }
  size_t total = 0;
  for (const std::string& receipt : receipts) total += receipt.size();
  printer.Record();
  std::vector<Clock::time_point> sent(documents.size());
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; client++)
    threads.emplace_back([&, client] {
      for (int k = 0; k < jobs; k++) {
        const size_t i = size_t(client * jobs + k);
        sent[i] = PrintJob(port, documents[i], 2000);
      }
    });
  for (std::thread& thread : threads) thread.join();
  if (!printer.WaitForStream(total, 120)) {
    printf("%d clients x %d receipts: the printer got %zu of %zu bytes\n", clients, jobs, printer.Stream().size(), total);
    return;
  }
  const std::string stream = printer.Stream();
  std::vector<double> latency;
  Clock::time_point last = sent.front();
  size_t at = 0;
  for (int number : SplitReceipts(stream, receipts)) {
    if (number < 0) {
      printf("%d clients x %d receipts: receipt %zu is not whole\n", clients, jobs, latency.size() + 1);
      return;
    }
    at += receipts[size_t(number)].size();
    const Clock::time_point done = printer.TimeOf(at - 1);
    latency.push_back(std::chrono::duration<double>(done - sent[size_t(number)]).count() * 1e3);
    last = std::max(last, done);
  }
  const double seconds = std::chrono::duration<double>(last - *std::min_element(sent.begin(), sent.end())).count();
  printf("%d clients x %d receipts (2 000 rows): %.1f jobs/s; Print-Job to last byte: min %.1f ms, median %.1f ms, "
         "p90 %.1f ms, max %.1f ms\n",
         clients, jobs, double(latency.size()) / seconds, Quantile(latency, 0), Median(latency),
         Quantile(latency, 0.9), Quantile(latency, 1));
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  AppServer app;
  app.Start({"log-level=warn"});
  const int device_port = FreePort();
  FastPrinter printer(device_port);
  if (!app.AddPrinter("bench", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port))) return 1;

  printf("%d receipts and %d rolls; Print-Job to last byte: the median; CPU: the mean; %ld cores\n", 20 * runs,
         2 * runs, sysconf(_SC_NPROCESSORS_ONLN));
  printf("%-10s %7s %11s %22s %12s %12s %15s\n", "job", "rows", "bytes out", "Print-Job to last byte", "app ns/line",
         "filter ns/line", "app/filter CPU");
  for (const auto& [name, rows] : std::vector<std::pair<const char*, unsigned>>{{"receipt", 2000}, {"5 m roll", 35433}}) {
    const PixelPage page = Page(rows);
    const std::string document = PwgRaster({page});
    std::vector<double> latency;
    size_t bytes = 0;
    // The application's CPU over all the runs, less its children's: the
    // filter's runs, counted on their own below.
    const int jobs = runs * (rows < 10000 ? 20 : 2);
    const double cpu_before = ProcessCpu(app.pid);
    for (int run = 0; run < jobs; run++) {
      const Clock::time_point start = PrintJob(app.port, document, rows);
      auto [count, last] = printer.NextJob();
      latency.push_back(std::chrono::duration<double>(last - start).count());
      bytes = count;
    }
    const double app_cpu = ProcessCpu(app.pid) - cpu_before;
    double filter_cpu = 0;
    for (int run = 0; run < jobs; run++) filter_cpu += FilterCpu(page, app.dir.path());
    const double app_ns = app_cpu / jobs / rows * 1e9, filter_ns = filter_cpu / jobs / rows * 1e9;
    printf("%-10s %7u %11zu %19.1f ms %12.0f %12.0f %15.2f\n", name, rows, bytes, Median(latency) * 1e3, app_ns,
           filter_ns, filter_ns > 0 ? app_ns / filter_ns : 0.0);
    fflush(stdout);
  }
  Clients(app.port, printer, 4, 25);
  return 0;
}
