// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Black-box harness for the filter, for the tests and the benches (without
// GoogleTest): writes CUPS raster streams with libcups's own writer, writes
// PPD fixtures, and runs the built filter the way the scheduler does.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/raster.h>

namespace harness {

// A page of a raster stream: its header and its lines, each written as it
// stands (a shorter line is padded with 00 to cupsBytesPerLine).
struct Page {
  cups_page_header_t header;
  std::vector<std::string> lines;
};

// A 1-bit black page header of the printer: 180 x 180 dpi, bytes_per_line
// bytes a line, height lines.
cups_page_header_t MakeHeader(unsigned height, unsigned bytes_per_line = 64);

// A page of height lines, all of them the given line.
Page UniformPage(unsigned height, const std::string& line, unsigned bytes_per_line = 64);

// A receipt's page of height 64-byte lines: text-like ink in runs of 20
// lines with 20 blank lines after every two runs, or ink on every line.
Page ReceiptPage(unsigned height, bool ink_on_every_line = false);

// The raster stream of the pages, as libcups writes it (version 1, no
// compression; or, with CUPS_RASTER_WRITE_PWG or CUPS_RASTER_WRITE_APPLE,
// PWG raster or Apple raster, as phones send).  A line that is shorter
// than cupsBytesPerLine is padded.
std::string WriteRaster(const std::vector<Page>& pages, cups_mode_t mode = CUPS_RASTER_WRITE);

// A receipt as a phone draws it for the driver's queue: the whole 80 mm
// roll, 567 dots a line at 180 dpi, height lines, 1-bit black (bits 1) or
// 8-bit grey (bits 8, 255 white) with text-like ink, and in grey a bar of
// every shade under it.
Page PhonePage(unsigned height, unsigned bits);

// The same stream written byte by byte, without libcups: the sync word, the
// header as given (any field values, text fields need no terminator) and
// the lines exactly as they stand, however long.
std::string RawRaster(const std::vector<Page>& pages);

// One PPD option whose choices are the given names.
struct PpdOption {
  std::string keyword;
  std::string default_choice;
  std::vector<std::string> choices;
};

// The six job options with these defaults, each offering choices 0 to 5.
std::vector<PpdOption> JobOptions(int start_cd, int start_pulse, int end_cd,
                                  int end_pulse, int print_area, int beep);

// PPD text with the given NickName (none when empty), model number and
// options.
std::string PpdText(const std::string& nickname, int model_number,
                    const std::vector<PpdOption>& options);

// A check of the helpers that failed (a filter, the printer application
// or the virtual printer did not do what a run of them needs): a test
// failure in the tests, which set the handler (helper_failures.h), and
// otherwise the message on standard error and exit status 1, for the
// benches.
using FailureHandler = void (*)(const std::string& message);
void SetFailureHandler(FailureHandler handler);
void Fail(const std::string& message);

// A temporary folder that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// How to run the filter.
struct Run {
  std::string options = {};                 // argv[5]
  std::optional<std::string> ppd = {};      // the PPD variable; unset when empty
  std::string input = {};                   // raster on standard input
  std::optional<std::string> file = {};     // argv[6], the raster file
  std::optional<std::vector<std::string>> args = {};  // all arguments after argv[0]
  std::optional<std::string> program = {};  // another program to run than the filter
  size_t address_space_mib = 0;             // a limit on its memory, 0 for none
  std::vector<int> closed = {};             // standard descriptors it starts without
  bool write_only_input = false;            // standard input open for writing only
  // Standard output on this file instead of a pipe (Result::out stays
  // empty), opened for writing, or for reading only when output_read_only.
  std::optional<std::string> output_file = {};
  bool output_read_only = false;
  // Descriptors 3 and 4 as the scheduler gives the filters of a queue
  // without a backend (file:): a pipe and a local socket whose other ends
  // are closed.
  bool closed_channels = false;
};

struct Result {
  std::string out;                     // standard output, the printer bytes
  std::vector<std::string> err;        // standard-error lines, newline kept
  int status = -1;                     // exit status, or -1 when signalled
  int signal = 0;                      // the signal that ended it, if any
  double seconds = 0;                  // wall time
  long max_rss_kb = 0;                 // peak resident memory
  std::string Err() const;             // standard error as one string
};

// The programs under test: this build's, or, where the variable named
// beside each is set, the same program built for another architecture and
// run under emulation (tests/emulated.sh sets them).
std::string ProgramUnderTest(const char* variable, const char* built);
// rastertotarkel (TARKEL_FILTER).
std::string FilterPath();
// The filters that the PPDs name: rastertotarkel, imagetotarkel
// (TARKEL_IMAGE_FILTER), texttotarkel (TARKEL_TEXT_FILTER),
// bannertotarkel (TARKEL_BANNER_FILTER) and pwgtotarkel
// (TARKEL_PWG_FILTER).
std::vector<std::string> DriverFilters();
// receipt-preview (TARKEL_PREVIEW).
std::string PreviewPath();

// Runs the filter (or run.program) to its end.
Result RunFilter(const Run& run);

// A filter started with its standard input on a pipe that stays open until
// CloseInput, for tests that act while the job is under way.
class FilterRun {
 public:
  explicit FilterRun(const Run& run);
  ~FilterRun();
  FilterRun(const FilterRun&) = delete;
  FilterRun& operator=(const FilterRun&) = delete;

  // Writes raster bytes to the filter's standard input.
  void Feed(const std::string& bytes);
  // Closes the filter's standard input.
  void CloseInput();
  // Waits until standard error holds a line that begins with prefix, at most
  // timeout seconds; false when it did not come.
  bool WaitForLine(const std::string& prefix, double timeout = 10);
  // Waits until standard output holds at least count bytes.
  bool WaitForOutput(size_t count, double timeout = 10);
  void Signal(int sig);
  // Waits for the filter to end, at most timeout seconds (then kills it).
  Result Wait(double timeout = 10);
  pid_t pid() const { return pid_; }

 private:
  void Pump(int timeout_ms);
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, messages_ = -1;
  std::string output_data_, messages_data_;
  double started_ = 0;
};

// Makes dir a CUPS server-bin folder with the system's programs, the built
// filters and, when given, a backend, and writes dir/cups-files.conf naming
// it, so that cupsfilter and cupsd run this build before it is installed.
Result MakeServerBin(const std::string& dir, const std::string& backend = "",
                     const std::vector<std::string>& filters = DriverFilters());

// The text of the PPD at path without its lines for PWG raster and Apple
// raster: a queue of it prints them the way it prints a PDF (rastertopdf,
// pdftopdf, gstoraster, rastertotarkel), as the driver's queues did.
std::string PdfWayPpd(const std::string& path);

// Runs cupsfilter from file to the printer's bytes with the PPD and job
// options, through the server-bin folder that MakeServerBin made in dir.
Result RunCupsfilter(const std::string& dir, const std::string& ppd, const std::string& file,
                     const std::vector<std::string>& options, int copies = 1);

// The lines of text of the test page that bannertotarkel printed in the
// run, from its "test page:" messages.
std::vector<std::string> TestPageLines(const Result& run);

// One write(2) or writev(2) to standard output in an strace log made with
// -xx (-f: of any process): the bytes it was given, and what it returned,
// -1 for a failure.  With a file, the log is made with -y too, and only
// the writes of standard outputs open on that file count.
struct OutputWrite {
  std::string bytes;
  long result;
};
std::vector<OutputWrite> WritesToStandardOutput(const std::string& strace_log, const std::string& file = "");

// A command that runs a program in a network namespace of its own, whose
// loopback device has address too: a server there sees clients from that
// address as another machine.  Empty, with the reason in why, where this
// machine cannot make a network namespace.
std::vector<std::string> SecondAddressLauncher(const std::string& address, std::string& why);

// What the Debian package's version says of this machine's release, as
// scripts/package.sh gives it ("+deb12", "+deb13"); "" for a release the
// package is not built for.
std::string PackageReleaseSuffix();

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
bool StartsWith(const std::string& s, const std::string& prefix);
bool EndsWith(const std::string& s, const std::string& suffix);

// Helpers for byte strings.
std::string Bytes(std::initializer_list<int> bytes);
std::string Repeat(int byte, size_t count);
std::string Hex(const std::string& bytes);

// Whether a child process has ended, with how in info.  It is left
// unreaped, so that its process id, and the process group of what it
// started, cannot be another process's until it is reaped.
bool ProcessEnded(pid_t pid, siginfo_t* info = nullptr);
// Stops a server that leads its own process group: SIGTERM, up to seconds
// for it to end, then SIGKILL for the group and the server, and the reap.
// The seconds it took to end.
double StopProcess(pid_t pid, double seconds);
// SIGKILL, as a crash, for a server that leads its own process group and
// what it started, and the reap.
void KillProcess(pid_t pid);

}  // namespace harness
