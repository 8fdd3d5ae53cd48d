// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A network printer's own state as its printer-state-reasons: paper out
// (media-empty), near its end (media-low), the cover open (cover-open),
// offline for another cause (offline) and an error (other).  The
// application asks the printer (DLE EOT) on the job's connection before
// each job's first byte, and holds the job, with the reasons set, until
// the printer can print it whole; for an idle printer it asks when a
// client wants the printer's state (PAPPL's status callback), at most once
// a second.  It never asks while a job's bytes go to the printer: before a
// job it is the job's own thread that asks, and an idle printer is asked
// only on a device that PAPPL lends for it, which no job then has.
#pragma once

#include "app.h"

// How the wait for a printer that can print ended.
enum class Readiness {
  kReady,     // ready, or it answers no status query: the job goes
  kStopped,   // the job was canceled or the server stops
  kLost,      // the connection broke: it must be opened again
};

// Before a job's first byte, on the job's open connection to a socket://
// printer: asks the printer's state and, while it cannot print, sets the
// printer's reasons and the job's message ("Waiting for paper") and asks
// again every 2 s.  A printer that answers nothing within 1 s is taken as
// ready.
Readiness WaitUntilReady(pappl_job_t* job, pappl_device_t* device);

// PAPPL's status callback: the state of an idle socket:// printer, asked
// at most once a second however many clients ask.
bool UpdatePrinterState(pappl_printer_t* printer);
