// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "job/printer_link.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/printer_state.h"
#include "device/socket_device.h"
#include "job/print_queue.h"
#include "system/server_stop.h"
#include "printer_status.h"

namespace {

bool IsSocketJob(pappl_job_t* job) {
  const char* uri = papplPrinterGetDeviceURI(papplJobGetPrinter(job));
  return uri && strncmp(uri, "socket:", 7) == 0;
}

}  // namespace

PrinterLink::PrinterLink(pappl_job_t* job, pappl_device_t* device)
    : job_(job), device_(device), socket_(IsSocketJob(job) && ConnectionOf(device)) {}

bool PrinterLink::WaitForPrinter() {
  taken_ = 0;
  failure_.clear();
  if (!socket_) return true;
  watch_.reset();
  Readiness ready;
  do {
    if (!Reach()) return false;
    if ((ready = WaitUntilReady(job_, device_)) == Readiness::kStopped) return false;
  } while (ready == Readiness::kLost);
  Connection& c = *ConnectionOf(device_);
  if (ready == Readiness::kReady) {
    const auto& on = printer_status::kAutomaticStatusOn;
    const int fd = fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && papplDeviceWrite(device_, on, sizeof on) == ssize_t(sizeof on)) {
      papplDeviceFlush(device_);
      watch_ = std::make_unique<StatusWatch>(job_, fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  // What went before (the questions) is no part of the job.
  c.acked = c.written;
  return true;
}

// The connection ends with the last job that waits for the printer, as a
// CUPS socket backend's ends with its job: a receipt printer takes one
// connection at a time, and another till or a CUPS queue on another
// machine waits until this one is closed.  What the printer sent (late
// answers) is read first, so that the close is an orderly one.
PrinterLink::~PrinterLink() {
  watch_.reset();
  if (!socket_ || JobWaitsFor(papplJobGetPrinter(job_), papplJobGetID(job_))) return;
  Connection* c = ConnectionOf(device_);
  if (!c || c->fd < 0) return;
  char unread[256];
  while (recv(c->fd, unread, sizeof unread, MSG_DONTWAIT) > 0) {
  }
  Disconnect(*c);
  papplLogJob(job_, PAPPL_LOGLEVEL_DEBUG, "No other job waits for the printer: its connection is closed.");
}

bool PrinterLink::Reach() {
  Connection& c = *ConnectionOf(device_);
  pappl_printer_t* printer = papplJobGetPrinter(job_);
  bool waited = false;
  for (;;) {
    if (Alive(c)) break;
    if (c.fd >= 0) {
      papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer's connection was lost (%s): opening a new one.",
                  c.error ? ConnectionErrorText(c.error).c_str() : "closed by the printer");
      Disconnect(c);
    }
    std::string why;
    if (Connect(c, why)) break;
    if (!waited) {
      papplLogJob(job_, PAPPL_LOGLEVEL_WARN, "Unable to connect to the printer at %s:%d: %s; waiting for it.",
                  c.host.c_str(), c.port, why.c_str());
      papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
      waited = true;
    }
    papplJobSetMessage(job_, "Waiting for the printer at %s:%d: %s", c.host.c_str(), c.port, why.c_str());
    // Once a second, as long as the job and the server go on.
    for (int tenth = 0; tenth < 10; tenth++) {
      if (papplJobIsCanceled(job_) || ServerStopping()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (papplPrinterGetReasons(printer) & PAPPL_PREASON_OFFLINE)
    papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
  if (waited) {
    papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer at %s:%d is back.", c.host.c_str(), c.port);
    papplJobSetMessage(job_, "Printing.");
  }
  return true;
}

void PrinterLink::NoteWriteFailure(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

namespace {

// The printer has the job's bytes: waits until it says it has printed
// them (its answer to GS r), as long as the connection lasts, the job is
// not canceled and the server does not stop.  A connection that ends
// first fails: the printer may have lost what it had not printed yet.
void WaitUntilPrinted(pappl_job_t* job, StatusWatch& watch, Connection& c) {
  for (;;) {
    switch (watch.JobEnd()) {
      case StatusWatch::End::kPrinted: return;
      case StatusWatch::End::kSilent:
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "The printer gives GS r no answer: the job is taken as printed.");
        return;
      case StatusWatch::End::kLost:
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The printer's connection ended before it said the job was printed.");
        Fail(c, ECONNRESET);
        return;
      case StatusWatch::End::kPrinting: break;
    }
    if (papplJobIsCanceled(job) || !StillSending(c)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool PrinterLink::Delivered() {
  if (watch_) {
    // Behind the job: GS r, which the printer answers once it has printed
    // everything before it, the real-time queries, whose answers bring the
    // acknowledgement of the job's last bytes at once (a printer's TCP may
    // hold it back a while after it has sent anything), and automatic
    // status back off, so that a paper end on the receipt's last stretch
    // still shows.
    watch_->AskedBehindJob();
    const auto& after = printer_status::kAskAfterPrinting;
    const auto& ask = printer_status::kAskRealTimeStatus;
    const auto& off = printer_status::kAutomaticStatusOff;
    papplDeviceWrite(device_, after, sizeof after);
    papplDeviceWrite(device_, ask, sizeof ask);
    papplDeviceWrite(device_, off, sizeof off);
  }
  papplDeviceFlush(device_);
  if (!socket_) return failure_.empty();
  Connection& c = *ConnectionOf(device_);
  // What the kernel still holds for the printer, unacknowledged; the
  // printer has the job once that is nothing.
  for (;;) {
    if (c.fd < 0 || c.error) break;
    int unacknowledged = 0;
    if (ioctl(c.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) break;
    if (!StillSending(c)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (c.fd >= 0) {
    const size_t acked = BytesAcked(c);
    taken_ = acked > c.acked ? acked - c.acked : 0;
  }
  if (watch_ && !c.error) WaitUntilPrinted(job_, *watch_, c);
  watch_.reset();
  if (!c.error) return failure_.empty();
  if (failure_.empty()) failure_ = ConnectionErrorText(c.error);
  return false;
}

PrinterLink::Taken PrinterLink::TakenBytes() const {
  if (!socket_) return Taken::kUnknown;
  return taken_ ? Taken::kSome : Taken::kNone;
}

namespace {

// Why a write to the device failed, in words for the job's message: the
// connection's own error on a socket device, else errno's when it has one.
std::string WriteFailure(pappl_device_t* device, int error) {
  if (Connection* c = ConnectionOf(device); c && c->error) return ConnectionErrorText(c->error);
  if (error) return strerror(error);
  return "the printer took no more data";
}

size_t BytesWritten(pappl_device_t* device) {
  pappl_devmetrics_t metrics;
  return papplDeviceGetMetrics(device, &metrics)->write_bytes;
}

}  // namespace

DeviceWriter::DeviceWriter(pappl_device_t* device) : device_(device), taken_before_(BytesWritten(device)) {}

bool DeviceWriter::Write(const void* bytes, size_t count) {
  if (!failure_.empty()) return false;
  errno = 0;
  if (papplDeviceWrite(device_, bytes, count) != ssize_t(count)) {
    failure_ = WriteFailure(device_, errno);
    return false;
  }
  given_ += count;
  errno = 0;
  papplDeviceFlush(device_);
  const int error = errno;
  if (BytesWritten(device_) - taken_before_ < given_) {
    failure_ = WriteFailure(device_, error);
    return false;
  }
  return true;
}
