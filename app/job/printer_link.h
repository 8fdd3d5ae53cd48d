// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's side of a job.  On a network printer's raw port (the
// application's own socket device, socket_device.h) a job counts as
// printed only once the printer has taken every byte and said it printed
// them, a connection that the printer dropped is opened again before the
// next job, the printer shows offline while it cannot be reached, and
// every failure says why.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app.h"

class StatusWatch;

// The printer's side of one attempt at a job.
class PrinterLink {
 public:
  PrinterLink(pappl_job_t* job, pappl_device_t* device);
  ~PrinterLink();

  // Waits until the printer takes a connection: a connection found dead is
  // opened again, and while the printer cannot be reached its state shows
  // offline and the job's message says why.  Then, until the printer says
  // it can print (printer_state.h); a printer that said so tells its
  // changes by itself while the job's bytes go (automatic status back, on
  // until Delivered).  False when the job was canceled or the server stops
  // first.
  bool WaitForPrinter();

  // After the job's bytes were written: flushes them and waits until the
  // printer has taken every one.  False when the printer went away first.
  bool Delivered();

  // How much of this attempt's bytes the printer took: none, some, or not
  // known (a device that cannot tell).
  enum class Taken { kNone, kSome, kUnknown };
  Taken TakenBytes() const;
  size_t BytesTaken() const { return taken_; }

  // Why the printer took no more ("Connection reset by peer"), or "".
  const std::string& Failure() const { return failure_; }

  // A write to the device failed in the middle of the job, for why.
  void NoteWriteFailure(const std::string& why);

 private:
  // Connects, as long as the job and the server go on.
  bool Reach();

  pappl_job_t* job_;
  pappl_device_t* device_;
  bool socket_;       // the application's own socket device
  size_t taken_ = 0;  // bytes of this attempt the printer acknowledged
  std::string failure_;
  std::unique_ptr<StatusWatch> watch_;
};

// Writes to a device and knows when the device took less than it was
// given: papplDeviceWrite keeps small writes in a buffer, and
// papplDeviceFlush says nothing when the write under it fails, so what
// the device took (PAPPL's metrics) is counted against what it was given.
class DeviceWriter {
 public:
  explicit DeviceWriter(pappl_device_t* device);
  // Writes and flushes; false once the device took less, with why.
  bool Write(const void* bytes, size_t count);
  const std::string& Failure() const { return failure_; }

 private:
  pappl_device_t* device_;
  size_t given_ = 0, taken_before_ = 0;
  std::string failure_;
};
