// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-status-bench: the time that asking and following the printer's
// status adds to a job on a printer that answers.
//
// Starts tarkel-virtual-printer (--speed 0) on a free port of 127.0.0.1
// and prints receipts to it through rastertotarkel and CUPS's own socket
// backend, wired as the scheduler wires them (the filter's output on the
// backend's input, the back channel on descriptor 3, the side channel on
// 4), with PrinterStatus off and on in turn.  A job lasts from the start
// of the two programs until both have ended: the backend ends once the
// printer has printed everything and closed the connection.  It prints
// the medians of RUNS jobs each way, and of the time a job with status
// took beyond the one without it just before it, with the 90th
// percentile of that.
//
// Usage: tarkel-status-bench [RUNS]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "virtual_printer_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The value that share of the values lie below: 0.5 the median.
double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(share * values.size()))];
}

// Starts program with the descriptors as the scheduler gives them: 0 the
// input, 1 the output, 2 to /dev/null, 3 the back channel, 4 the side
// channel.
pid_t Start(const std::vector<std::string>& args, int in, int out, int back, int side,
            const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    // Out of the way of 0 to 4 first.
    const int fds[5] = {fcntl(in, F_DUPFD, 10), fcntl(out, F_DUPFD, 10), fcntl(null, F_DUPFD, 10),
                        fcntl(back, F_DUPFD, 10), fcntl(side, F_DUPFD, 10)};
    for (int fd = 0; fd < 5; fd++) dup2(fds[fd], fd);
    closefrom(5);
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// One job through the filter and the socket backend to the printer; its
// seconds, or -1 when a program failed.
double Job(const std::string& raster_file, int port, bool status) {
  int data[2], back[2], side[2];
  if (pipe(data) || pipe(back) || socketpair(AF_UNIX, SOCK_STREAM, 0, side)) return -1;
  for (int fd : {back[0], back[1], side[0], side[1]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int raster = open(raster_file.c_str(), O_RDONLY);
  const std::string uri = "socket://127.0.0.1:" + std::to_string(port) + "/?snmp=false";
  const std::vector<std::string> env = {"PPD=" PPD_DIR "/tr80.ppd", "DEVICE_URI=" + uri, "PATH=/usr/bin:/bin"};
  const std::string options = status ? "PrinterStatus=True" : "PrinterStatus=False";
  const int null = open("/dev/null", O_WRONLY);
  const auto start = Clock::now();
  const pid_t filter = Start({harness::FilterPath(), "1", "user", "title", "1", options}, raster, data[1], back[0], side[0], env);
  const pid_t backend = Start({SOCKET_BACKEND_PATH, "1", "user", "title", "1", options}, data[0], null, back[1],
                              side[1], env);
  for (int fd : {data[0], data[1], back[0], back[1], side[0], side[1], raster, null}) close(fd);
  int filter_status = 0, backend_status = 0;
  waitpid(filter, &filter_status, 0);
  waitpid(backend, &backend_status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return filter_status == 0 && backend_status == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
  VirtualPrinterProcess printer;
  printer.Start();
  harness::TempDir dir;
  printf("%-32s %10s %10s %10s %10s\n", "job", "status off", "status on", "added", "90 %");
  for (unsigned rows : {300u, 3000u}) {
    const std::string raster = dir.Write("job.ras", harness::WriteRaster({harness::ReceiptPage(rows)}));
    std::vector<double> off, on, added;
    for (int run = 0; run < runs; run++) {
      for (bool status : {false, true}) {
        const double seconds = Job(raster, printer.port, status);
        if (seconds < 0) {
          fprintf(stderr, "the filter or the backend failed\n");
          return 1;
        }
        (status ? on : off).push_back(seconds);
      }
      added.push_back(on.back() - off.back());
    }
    char name[64];
    snprintf(name, sizeof name, "receipt of %u rows (%.0f mm)", rows, rows * 25.4 / 180);
    printf("%-32s %7.1f ms %7.1f ms %7.1f ms %7.1f ms\n", name, Percentile(off, 0.5) * 1e3,
           Percentile(on, 0.5) * 1e3, Percentile(added, 0.5) * 1e3, Percentile(added, 0.9) * 1e3);
  }
  return 0;
}
