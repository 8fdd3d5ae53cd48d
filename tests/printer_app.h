// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer application under test: started on a free port of 127.0.0.1
// with its spool folder, log, local socket and saved state in a temporary
// folder of the test's own, driven with ipptool, and stopped again by its
// process id.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
// port does, or -1.
int ListenOnLoopback(int port);

// A printer on a socket:// port of 127.0.0.1, of the test's own: it
// takes a connection at a time and reads it slowly, as a printer's
// buffer fills, until the application closes it.
class SocketPrinter {
 public:
  explicit SocketPrinter(int port, int chunk = 1024, int pause_ms = 5);
  ~SocketPrinter();
  std::string Received();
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
  int connections() const { return connections_; }

 private:
  void Serve();
  int chunk_, pause_ms_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// One page of 1-bit pixels: width dots a line, lines top first, each
// (width + 7) / 8 bytes.
struct PixelPage {
  unsigned width = 0, xdpi = 180, ydpi = 180;
  std::vector<std::string> lines;
};

// The pages as a PWG raster stream (black_1), as a driverless client sends
// them.
std::string PwgRaster(const std::vector<PixelPage>& pages);

// A Print-Job request for a PWG raster document of rows 180-dpi rows on
// the 80 mm roll, from user to printer on the application at port.
ipp_t* PwgPrintJobRequest(int port, const std::string& printer, const std::string& user, unsigned rows);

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

  // Starts the server with these -o options besides the test's own.
  void Start(const std::vector<std::string>& options = {});
  // Starts the server as a user starts it by hand, "server -o
  // log-file=-" (its log into Log()), with its state folder (SNAP_COMMON)
  // at state and these -o options, on a free port of 127.0.0.1 with the
  // build's PPDs and filters.
  void StartByHand(const std::string& state, const std::vector<std::string>& options = {});
  void Stop();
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

  // The bytes that a file:// printer of the folder (under out/) got for
  // its one job, once they end with the printer's reset (at most 10 s).
  std::string PrintedInto(const std::string& folder) const;

  // The server's log.
  std::string Log() const;

  harness::TempDir dir;
  std::string state_dir;  // the local socket and the saved state
  int port = 0;
  pid_t pid = -1;
  // The address the server listens on, and a command it runs under (such
  // as one that gives it a network of its own); set before Start.
  std::string address = "127.0.0.1";
  std::vector<std::string> launcher;

 private:
  void Launch(std::vector<std::string> args, bool log_to_stderr);
};

// A test with the server started on a free port of 127.0.0.1.
class PrinterAppTest : public ::testing::Test, public AppServer {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override;
};

// The integer after "NAME (integer) = " in ipptool's output, or 0.
int IntegerAttribute(const std::string& ipptool_output, const std::string& name);
