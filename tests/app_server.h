// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer application for the tests and the benches: started on a
// free port of 127.0.0.1 with its spool folder, log, local socket and saved
// state in a temporary folder of its own, driven with ipptool, and stopped
// again by its process id; raster jobs for it, and stand-in printers on
// 127.0.0.1.  Without GoogleTest: a failed check goes to harness::Fail.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>

#include "harness.h"

// A free TCP port of 127.0.0.1.
int FreePort();

// A socket listening on port of 127.0.0.1, as a network printer's raw
// port does, or -1; receive_buffer sets its sockets' buffer (0: the
// system's).
int ListenOnLoopback(int port, int receive_buffer = 0);

// One page of 1-bit pixels: width dots a line, lines top first, each
// (width + 7) / 8 bytes.
struct PixelPage {
  unsigned width = 0, xdpi = 180, ydpi = 180;
  std::vector<std::string> lines;
};

// The pages as a PWG raster stream (black_1), as a driverless client sends
// them.
std::string PwgRaster(const std::vector<PixelPage>& pages);

// Lines of PAPPL's width at xdpi (the 80 mm roll: 566 dots at 180 dpi),
// with blank rows at the top and between runs of ink that differs in every
// byte, margins included, and from seed to seed.
PixelPage TestPage(unsigned xdpi, unsigned ydpi, unsigned rows, int seed);

// The print area that the application hands the filter for a line: 512
// dots at 180 dpi (256 at 90) from the left, the centre or the right.
std::string PrintArea(const std::string& line, unsigned width, unsigned xdpi, int position);

// The CUPS raster that a queue of the driver's PPD gives the filter for the
// same pixels: the print area, with the header the PPD gives.
std::string CupsRaster(const std::vector<PixelPage>& pages, int position = 1, int media_type = 0);

// What rastertotarkel sends with the printer's PPD and these options for
// the pages, as a CUPS queue would: the bytes the application must send.
std::string FilterBytes(const std::vector<PixelPage>& pages, const std::string& options = "");

// What the picture filter sends for a PNG or JPEG document with the PPD,
// copies and options of the job, run from the server-bin folder that
// harness::MakeServerBin made in serverbin.
struct PictureJob {
  std::string ppd = PPD_DIR "/tr80.ppd";
  std::string copies = "1";
  std::string options = "";
};
std::string PictureBytes(const std::string& serverbin, const std::string& picture, const PictureJob& job = {});

// A Print-Job request for a document of format from user to printer on
// the application at port.
ipp_t* PrintJobRequest(int port, const std::string& printer, const std::string& user, const std::string& format);

// A Print-Job request for a PWG raster document of rows 180-dpi rows on
// the 80 mm roll, from user to printer on the application at port.
ipp_t* PwgPrintJobRequest(int port, const std::string& printer, const std::string& user, unsigned rows);

// What a Print-Job got back: the new job's id (0 when refused), the
// status-code's name and the status message.
struct Submission {
  int job_id = 0;
  std::string status, message;
};

// Sends the request with the document over a connection of its own to
// 127.0.0.1:port, as a client does; takes the request.
Submission Submit(int port, ipp_t* request, const std::string& document);

// A job as Get-Jobs shows it.
struct JobInfo {
  std::string state;  // "pending", "processing", "completed", ...
  std::string reasons, message;
  int impressions_completed = 0;
};

// The printer's part of the stream that a stand-in printer received: the
// index in receipts of each whole receipt, in the order they came, or -1
// for bytes where no receipt begins (a receipt cut short or two mixed).
std::vector<int> SplitReceipts(const std::string& stream, const std::vector<std::string>& receipts);

// A printer's raw port on 127.0.0.1, of the test's own: it takes one
// connection at a time and reads it chunk bytes at a time with a pause
// after each, as a printer's buffer fills, until the application closes it.
// It can be switched off and on, stop reading (paper out), and drop a
// connection once it has read a number of bytes.
class SocketPrinter {
 public:
  explicit SocketPrinter(int port, int chunk = 1024, int pause_ms = 5, int receive_buffer = 0);
  ~SocketPrinter();
  SocketPrinter(const SocketPrinter&) = delete;
  SocketPrinter& operator=(const SocketPrinter&) = delete;

  // Every connection's bytes, one after the other, and each connection's.
  std::string Received();
  std::vector<std::string> Connections();
  int connections();

  // Waits until the received bytes satisfy done, at most seconds.
  template <typename Done>
  bool WaitFor(Done done, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done(Received())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Off: nothing listens on the port, and the connection in use ends, with
  // a reset (a printer that restarts answers the old connection with one)
  // or, when reset is false, closed in order.  On: the port listens again.
  void SwitchOff(bool reset = true);
  void SwitchOn();
  // The connection in use is reset once it has read bytes bytes.
  void DropAt(size_t bytes);
  // A stalled printer reads nothing, as one out of paper; StallAt stalls
  // it once the connection in use has read bytes bytes.
  void Stall(bool stalled);
  void StallAt(size_t bytes);

 private:
  void Serve();
  void Apply(const std::function<void()>& change);

  int port_, chunk_, pause_ms_, receive_buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool on_ = true, reset_ = true, stalled_ = false;
  size_t drop_at_ = 0, stall_at_ = 0;
  unsigned changes_ = 0, applied_ = 0;  // switch changes asked for and carried out
  std::vector<std::string> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An ipptool test of one request to $uri: the operation, the attributes
// every request has (charset, language, printer-uri), then body's lines
// (more attributes, FILE, STATUS and EXPECT).
std::string IppTest(const std::string& operation, const std::string& body);

// The application's server process, with a temporary folder of its own.
class AppServer {
 public:
  AppServer();
  ~AppServer();

  // The application to run, and where it finds the filter and the PPDs:
  // this build's, unless a test sets others before Start.
  std::string program = APP_PATH;
  std::string filter_dir;  // the folder of harness::FilterPath()
  std::string ppd_dir = PPD_DIR;

  // Starts the server with these -o options besides the test's own, on
  // the state and spool that the folder holds.
  void Start(const std::vector<std::string>& options = {});
  // Starts the server as a user starts it by hand, "server -o
  // log-file=-" (its log into Log()), with its state folder (SNAP_COMMON)
  // at state and these -o options, on a free port of 127.0.0.1 with the
  // build's PPDs and filters.
  void StartByHand(const std::string& state, const std::vector<std::string>& options = {});
  // SIGTERM, and SIGKILL when it has not ended within seconds; the seconds
  // it took to end.
  double Stop(double seconds = 5);
  // SIGKILL, as a crash.
  void Kill();
  // True while the server's process runs.
  bool Running() const;

  // The system's or a printer's URI, over TCP or the local socket.
  std::string Uri(const std::string& printer = "", bool local = false) const;

  // Runs ipptool -tv with the test text, -d variables and -f file.
  harness::Result Ipptool(const std::string& uri, const std::string& test,
                          const std::map<std::string, std::string>& vars = {}, const std::string& file = "");

  // Sends Create-Printer to the system URI (the local socket's or
  // 127.0.0.1's) and returns ipptool's run.
  harness::Result CreatePrinter(const std::string& system_uri, const std::string& name, const std::string& driver,
                                const std::string& device_uri);
  // Creates a printer on the local socket; false when it was refused.
  bool AddPrinter(const std::string& name, const std::string& driver, const std::string& device_uri);
  // Creates a TR80 that writes a file per job into the folder (under out/).
  bool AddFolderPrinter(const std::string& name, const std::string& folder);

  // ipptool's report of a printer's attributes, the requested ones
  // (comma-separated).
  std::string PrinterAttributes(const std::string& printer, const std::string& requested);
  // ipptool's report of a job's state, its reasons and message and its
  // pages; the state alone ("pending", "processing", "completed", ...),
  // and a wait for it to end.
  std::string JobAttributes(const std::string& printer, int job_id);
  std::string JobState(const std::string& printer, int job_id);
  std::string WaitForJob(const std::string& printer, int job_id, double seconds = 30);
  // Every job of the printer, by id, as Get-Jobs shows them over the local
  // socket.
  std::map<int, JobInfo> Jobs(const std::string& printer);
  // Waits until every job of the printer in ids has ended, at most seconds.
  std::map<int, JobInfo> WaitForJobs(const std::string& printer, const std::vector<int>& ids, double seconds = 45);
  // The printer's printer-state-reasons, as ipptool shows them.
  std::string PrinterReasons(const std::string& printer);

  // The bytes that a file:// printer of the folder (under out/) got for
  // its one job, once they end with the printer's reset (at most 10 s).
  std::string PrintedInto(const std::string& folder) const;

  // The page at path as headless Chromium renders it over TCP
  // (tests/web_page.py), with root's login, and a screenshot at screenshot.
  // With a script, it runs in the page once it is shown, and what it
  // returns is the last line.
  std::string RenderedPage(const std::string& path, const std::string& screenshot,
                           const std::string& script = "") const;

  // The server's log.
  std::string Log() const;
  // What a failed test shows of the server: whether it still ran (or how
  // it ended), then its log without the filters' progress lines but the
  // last of each run of them.  Called before Stop.
  std::string FailureReport();

  // PAPPL's local socket of the server: in the state folder when it runs as
  // root, else the user's own in its temporary folder (the test's folder).
  std::string LocalSocket() const;

  harness::TempDir dir;
  std::string state_dir;  // the saved state, and root's local socket
  int port = 0;
  pid_t pid = -1;
  // The address the server listens on, and a command it runs under (such
  // as one that gives it a network of its own); set before Start.
  std::string address = "127.0.0.1";
  std::vector<std::string> launcher;

 private:
  void Launch(std::vector<std::string> args, bool log_to_stderr);
};

// The integer after "NAME (integer) = " in ipptool's output, or 0.
int IntegerAttribute(const std::string& ipptool_output, const std::string& name);

// True when a line of text matches the POSIX extended regular expression
// (^ and $ at each line's ends).  POSIX's, not <regex>: GCC 12's
// libstdc++ regex warns in the sanitizers' build.
bool HasLineMatching(const std::string& text, const std::string& pattern);
