// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A network printer's own state as its printer-state-reasons: paper out
// (media-empty), near its end (media-low), the cover open (cover-open),
// offline for another cause (offline) and an error (other).  The
// application asks the printer (DLE EOT) on the job's connection before
// each job's first byte, and holds the job, with the reasons set, until
// the printer can print it whole; while the job's bytes go, the printer
// tells its changes by itself (automatic status back, GS a), such as the
// paper running out in the middle; for an idle printer the application
// asks when a client wants the printer's state (PAPPL's status callback),
// at most once a second.  It never asks while a job's bytes go to the
// printer: before a job it is the job's own thread that asks, and an idle
// printer is asked only on a device that PAPPL lends for it, which no job
// then has.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app.h"
#include "printer_status.h"

// How the wait for a printer that can print ended.
enum class Readiness {
  kReady,     // it said it is ready: the job goes
  kUnknown,   // it answers no status query: the job goes, as without the question
  kStopped,   // the job was canceled or the server stops
  kLost,      // the connection broke: it must be opened again
};

// Before a job's first byte, on the job's open connection to a socket://
// printer: asks the printer's state and, while it cannot print, sets the
// printer's reasons and the job's message ("Waiting for paper") and asks
// again every 2 s.  A printer that answers nothing within 1 s is taken as
// ready, unless it has answered before: then it is busy with another
// connection, or still cannot print, and the job waits for its answer.
Readiness WaitUntilReady(pappl_job_t* job, pappl_device_t* device);

// While a job's bytes go to a printer that answered: the blocks that
// automatic status back sends (the caller turns it on before the job and
// off after it), read on a descriptor of the connection of its own, set
// the printer's reasons and the job's message as they change; the printer
// stops reading while it cannot print, so this is how a paper end in the
// middle of a job shows.  Behind the job's last byte the caller asks GS r,
// which the printer answers only once it has printed everything before
// it: that answer, not the bytes reaching the printer's socket, says the
// receipt is on paper.  The destructor stops reading and closes fd.
class StatusWatch {
 public:
  StatusWatch(pappl_job_t* job, int fd);
  ~StatusWatch();
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;

  // The caller writes GS r and the real-time queries behind the job now.
  void AskedBehindJob();

  // What the printer has said of the job's end so far.
  enum class End {
    kPrinting,  // no answer to GS r yet
    kPrinted,   // it answered GS r: everything before it is printed
    kSilent,    // it is ready and has answered the queries, and gives GS r
                // no answer within 5 s (one that never has): taken as printed
    kLost,      // the printer closed or broke the connection first
  };
  End JobEnd();

 private:
  void Run();

  pappl_job_t* job_;
  int fd_;
  int wake_;  // an eventfd that ends the wait for the printer's bytes
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // reader_, lost_ and ready_since_
  printer_status::Reader reader_;
  bool asked_behind_ = false, lost_ = false;
  std::chrono::steady_clock::time_point ready_since_{};
  std::thread thread_;
};

// PAPPL's status callback: the state of an idle socket:// printer, asked
// at most once a second however many clients ask.
bool UpdatePrinterState(pappl_printer_t* printer);
