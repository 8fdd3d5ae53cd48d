// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A spooled job's way to its printer, once and whole.  The job waits for
// its turn and for the printer; it counts as printed only when the printer
// has taken every byte.  When the printer goes away in the middle (it was
// switched off, restarted, or the network dropped):
// - a job of which the printer took nothing is sent again whole once the
//   printer is back;
// - a receipt of which it took part is printed again whole once it is
//   back (a receipt twice is harmless, a lost one is not), at most three
//   times;
// - a job that opens a cash drawer, or raw ESC/POS (which may), is not
//   sent again once the printer took part of it: the drawer may have
//   opened already, and must never open twice.  It ends aborted, saying
//   how much the printer took and why it stopped, for a person to decide.
// A job on its way to the printer when the server died counts as one the
// printer took part of.
#pragma once

#include <functional>

#include "app.h"
#include "job/printer_link.h"

// One attempt at sending the job's bytes: whether they all went, whether
// the printer (rather than the job's document or the filter) failed, and
// the impressions that the attempt printed.
struct Attempt {
  bool ok = false;
  bool printer_failed = false;
  int impressions = 0;
};

// Sends the job with attempt, again as the rules above say; true when it
// printed.  opens_drawer: the job kicks a cash drawer or is raw.
bool SendWhole(pappl_job_t* job, pappl_device_t* device, bool opens_drawer,
               const std::function<Attempt(PrinterLink&)>& attempt);
