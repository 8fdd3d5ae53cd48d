// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "job/job_send.h"

#include <chrono>
#include <string>
#include <thread>

#include "job/print_queue.h"
#include "system/server_stop.h"
#include "job/state_file.h"

namespace {

// A receipt that the printer lost part of is printed again at most so many
// times.
constexpr int kReprints = 3;

// An amount of bytes as a person reads it.
std::string Amount(size_t bytes) {
  char text[32];
  if (bytes >= 1000000) snprintf(text, sizeof text, "%.2f MB", bytes / 1e6);
  else if (bytes >= 1000) snprintf(text, sizeof text, "%.0f KB", bytes / 1e3);
  else snprintf(text, sizeof text, "%zu bytes", bytes);
  return text;
}

// Ends the job that must not be sent again: aborted, with what happened.
bool Refuse(pappl_job_t* job, JobTurn& turn, const std::string& what) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", what.c_str());
  papplJobSetMessage(job, "%s", what.c_str());
  NoteSent(job);
  return turn.Done(false);
}

}  // namespace

bool SendWhole(pappl_job_t* job, pappl_device_t* device, bool opens_drawer,
               const std::function<Attempt(PrinterLink&)>& attempt) {
  JobTurn turn(job, true);
  if (turn.AlreadyPrinted()) return turn.Outcome();
  const char* kept = "it opens the cash drawer, so it is not sent again: print it again if it is needed";
  if (WasCutShort(job)) {
    if (opens_drawer)
      return Refuse(job, turn,
                    std::string("The printer application stopped while this job was on its way to the printer; ") + kept +
                        ".");
    papplLogJob(job, PAPPL_LOGLEVEL_WARN,
                "The printer application stopped while this job was on its way to the printer: printing it again "
                "whole.");
  }
  PrinterLink link(job, device);
  for (int reprints = 0;;) {
    if (!link.WaitForPrinter()) {
      // Nothing of it went: a stop leaves it for the next start.
      if (ServerStopping()) turn.Park();
      return turn.Done(false);
    }
    NoteSending(job);
    const Attempt sent = attempt(link);
    const bool delivered = link.Delivered();
    if (papplJobIsCanceled(job) || (sent.ok && delivered)) {
      if (sent.ok && delivered) papplJobSetImpressionsCompleted(job, sent.impressions);
      NoteSent(job);
      return turn.Done(true);
    }
    // A stop that cut the job short leaves it, noted as on its way, for the
    // next start.
    if (ServerStopping() && (sent.printer_failed || !delivered)) turn.Park();
    if (!sent.printer_failed && delivered) {
      NoteSent(job);
      return turn.Done(false);  // the document or the filter: the message says why
    }
    const std::string why = link.Failure().empty() ? "the printer took no more data" : link.Failure();
    switch (link.TakenBytes()) {
      case PrinterLink::Taken::kNone:
        papplLogJob(job, PAPPL_LOGLEVEL_WARN,
                    "The printer took none of the job before its connection was lost (%s): sending it again whole.",
                    why.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      case PrinterLink::Taken::kUnknown:
        return Refuse(job, turn, "Unable to send print data to the printer: " + why);
      case PrinterLink::Taken::kSome:
        break;
    }
    const std::string lost = "The printer took " + Amount(link.BytesTaken()) +
                             " of the job and then its connection was lost (" + why + ")";
    if (opens_drawer) return Refuse(job, turn, lost + "; " + kept + ".");
    if (++reprints > kReprints)
      return Refuse(job, turn, lost + ", " + std::to_string(kReprints + 1) + " times: the job is not sent again.");
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "%s: printing it again whole.", lost.c_str());
    papplJobSetMessage(job, "%s: printing it again whole.", lost.c_str());
  }
}
