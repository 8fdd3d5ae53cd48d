// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-virtual-printer: a 512-dot ESC/POS receipt printer in a process.
// It takes jobs on a raw TCP port (one connection a job), draws each as
// receipt-preview does, keeps what it cannot print in its receive buffer,
// answers status queries from a state set on the command line, the web
// page or its JSON API, and writes NNNN.bin, NNNN.png and NNNN.json for
// every job.  SIGINT or SIGTERM ends it; the job under way ends with what
// it brought.

#include <getopt.h>
#include <malloc.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "virtual_printer.h"
#include "virtual_printer_web.h"

using namespace virtual_printer;

// The defaults and exit statuses in this text are typed by hand, so a change to an option, a
// default or an exit code has to be made here as well.
static const char kUsage[] =
    "Usage: tarkel-virtual-printer [OPTION]...\n"
    "A 512-dot ESC/POS receipt printer in a process: it takes jobs on a raw TCP\n"
    "port, one connection a job, and writes each job's bytes, paper and events into\n"
    "DIR as NNNN.bin, NNNN.png and NNNN.json.\n"
    "  --listen HOST:PORT   the raw port (default 127.0.0.1:9100)\n"
    "  --web HOST:PORT      serve the web page and the JSON API there (default off)\n"
    "  --out DIR            where the jobs go (default: the current folder)\n"
    "  --paper ok|near-end|out, --cover closed|open, --drawer closed|open\n"
    "                       the state at the start (default ok, closed, closed)\n"
    "  --roll MM            paper left on the roll: near its end for the last 10 %,\n"
    "                       out at 0 (default: a roll that does not run out)\n"
    "  --speed MM_PER_S     print at that speed (default 0: at once)\n"
    "  --buffer BYTES       the receive buffer (default 4096)\n"
    "  --no-status          answer no status query, as many printers do not\n"
    "  --no-transmit-status answer DLE EOT and send automatic status back, but\n"
    "                       leave GS r unanswered, as some printers do\n"
    "  -h, --help           show this text\n"
    "Exit status: 0 when stopped by SIGINT or SIGTERM, 1 when a port cannot be\n"
    "opened, 2 for a wrong command line.\n";

// A signal handler may safely write only a type like this one. VirtualPrinter::Run takes it by
// reference and reads it again on each turn of its loop.
static volatile sig_atomic_t Stopped = 0;

// SIGINT, SIGTERM: the printer ends its job and stops.
static void StopPrinter(int) { Stopped = 1; }

// Help that was asked for (status 0) goes to stdout, where it can be piped; after a wrong command
// line the same text goes to stderr.
[[noreturn]] static void Usage(int status) {
  fputs(kUsage, status == 0 ? stdout : stderr);
  exit(status);
}

// It never returns, so the parsers below go on only with valid values, and Either can end without
// a return after calling it.
[[noreturn]] static void Wrong(const std::string& message) {
  fprintf(stderr, "tarkel-virtual-printer: %s\n", message.c_str());
  exit(2);
}

// HOST:PORT, the host in brackets when it is an IPv6 address.
static void HostAndPort(const char* option, const std::string& text, std::string* host, int* port) {
  // The last colon splits the text, so the colons of an IPv6 address stay with the host:
  // "[::1]:9100" gives "[::1]" and 9100.
  const size_t colon = text.rfind(':');
  char* end = nullptr;
  const long number = colon == std::string::npos ? -1 : strtol(text.c_str() + colon + 1, &end, 10);
  // The missing colon is tested first because end is still null then and must not be dereferenced.
  // An empty host, an empty port and trailing characters are refused; port 0 passes. A number too
  // long for strtol comes back as the largest or smallest long and fails the range test.
  if (colon == std::string::npos || colon == 0 || end == text.c_str() + colon + 1 || *end || number < 0 ||
      number > 65535)
    Wrong(std::string(option) + " takes HOST:PORT, not " + text);
  *host = text.substr(0, colon);
  // The name lookup wants the bare address, so "[::1]" becomes "::1".
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  *port = int(number);
}

static double Number(const char* option, const char* text, double low, double high) {
  char* end = nullptr;
  const double value = strtod(text, &end);
  // The range test is written as a negation so that "nan", which strtod accepts, fails it too:
  // every comparison with NaN is false.
  if (end == text || *end || !(value >= low && value <= high)) {
    char range[64];
    snprintf(range, sizeof range, " takes a number from %g to %g, not ", low, high);
    // The parentheses make a std::string first, since option and range are both character pointers
    // and cannot be added.
    Wrong(option + (range + std::string(text)));
  }
  return value;
}

static bool Either(const char* option, const std::string& value, const char* no, const char* yes) {
  if (value == no) return false;
  if (value == yes) return true;
  Wrong(std::string(option) + " is " + no + " or " + yes + ", not " + value);
}

int main(int argc, char* argv[]) {
  Options options;
  std::string web_host;
  int web_port = -1;
  double roll_mm = 0;
  enum { kListen = 256, kWeb, kOut, kPaper, kCover, kDrawer, kRoll, kSpeed, kBuffer, kNoStatus, kNoTransmitStatus };
  static const option long_options[] = {
      {"listen", required_argument, nullptr, kListen}, {"web", required_argument, nullptr, kWeb},
      {"out", required_argument, nullptr, kOut},       {"paper", required_argument, nullptr, kPaper},
      {"cover", required_argument, nullptr, kCover},   {"drawer", required_argument, nullptr, kDrawer},
      {"roll", required_argument, nullptr, kRoll},     {"speed", required_argument, nullptr, kSpeed},
      {"buffer", required_argument, nullptr, kBuffer}, {"no-status", no_argument, nullptr, kNoStatus},
      {"no-transmit-status", no_argument, nullptr, kNoTransmitStatus},
      {"help", no_argument, nullptr, 'h'},             {nullptr, 0, nullptr, 0}};
  for (int option; (option = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
    switch (option) {
      case kListen: HostAndPort("--listen", optarg, &options.listen_host, &options.listen_port); break;
      case kWeb: HostAndPort("--web", optarg, &web_host, &web_port); break;
      case kOut: options.out_dir = optarg; break;
      case kPaper: {
        std::optional<Paper> paper = ParsePaper(optarg);
        if (!paper) Wrong(std::string("--paper is ok, near-end or out, not ") + optarg);
        options.state.paper = *paper;
        break;
      }
      case kCover: options.state.cover_open = Either("--cover", optarg, "closed", "open"); break;
      case kDrawer: options.state.drawer_open = Either("--drawer", optarg, "closed", "open"); break;
      case kRoll: roll_mm = Number("--roll", optarg, 0.1, 1e6); break;
      case kSpeed: options.speed_mm_per_s = Number("--speed", optarg, 0, 1e6); break;
      case kBuffer: options.buffer = size_t(Number("--buffer", optarg, 1, 1 << 30)); break;
      case kNoStatus: options.status = false; break;
      case kNoTransmitStatus: options.transmit_status = false; break;
      default: Usage(option == 'h' ? 0 : 2);
    }
  }
  if (optind < argc) Usage(2);
  if (roll_mm > 0) {
    options.roll_dots = std::max(1L, std::lround(roll_mm / 25.4 * ReceiptPrinter::kDpi));
    LoadRoll(options.state, options.roll_dots, options.state.paper);
  }

  std::error_code error;
  std::filesystem::create_directories(options.out_dir, error);
  if (!std::filesystem::is_directory(options.out_dir)) {
    fprintf(stderr, "tarkel-virtual-printer: %s is no folder\n", options.out_dir.c_str());
    return 1;
  }

  // The signals are taken only while the printer waits (VirtualPrinter::Run),
  // never on the web interface's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction action = {};
  action.sa_handler = StopPrinter;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The paper of a long receipt is tens of megabytes, made on the printer's
  // thread and freed on the writer's: kept in the heap rather than mapped
  // and unmapped for each job, its pages serve the next one without being
  // faulted in again.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  VirtualPrinter printer(options);
  std::string problem;
  if (!printer.Listen(&problem)) {
    fprintf(stderr, "tarkel-virtual-printer: cannot listen on %s\n", problem.c_str());
    return 1;
  }
  WebInterface web(printer);
  if (web_port >= 0) {
    if (!web.Listen(web_host, web_port, &problem)) {
      fprintf(stderr, "tarkel-virtual-printer: web interface: %s\n", problem.c_str());
      return 1;
    }
    web.Start();
  }
  fprintf(stderr, "tarkel-virtual-printer: jobs on %s:%d into %s%s\n", options.listen_host.c_str(),
          options.listen_port, options.out_dir.c_str(),
          web_port >= 0 ? (", web page on http://" + web_host + ":" + std::to_string(web_port) + "/").c_str() : "");
  printer.Run(Stopped);
  web.Stop();
  return 0;
}
