// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printers' queues.  PAPPL 1.3.1 starts a pending job from whichever
// thread notices it first, so two submissions or a submission and a job's
// end in the same instant start one job twice, its bytes mixed with the
// other's; it starts the newest pending job first; and it refuses PWG and
// Apple raster while it prints.  So the application holds each job it is
// sent until its turn, lets PAPPL start one job at a time per printer, the
// oldest first, spools raster as PAPPL spools pictures, and guards the
// printer so that a job's bytes never mix with another's even when PAPPL
// does start a job twice.
#pragma once

#include <chrono>

#include "app.h"

// The job-hold-until keyword of the jobs that wait for their turn.
extern const char kQueuedHold[];
// The document-format-detected of a PWG or Apple raster document that is
// spooled (spooled_raster.cpp prints it).
extern const char kSpooledRaster[];

// For an IPP request from the network, before PAPPL handles it: a new
// job waits for its turn.  Every request
// first lets a printer that is free take its next job, so that no client
// sees a job wait that could print (a printer with a job is left to the
// dispatcher).  A document that the spool folder has
// no room for is refused: PAPPL would take it and fail in the middle of
// writing it, with a message that cannot say why.  Print-Job then finds
// the printers not accepting jobs, their state saying spool-area-full
// until there is room again; Send-Document, which PAPPL takes whatever the
// printer's state, gets 503 Service Unavailable, returned here.
http_status_t QueueRequest(pappl_client_t* client);

// For a Print-Job or Send-Document from the network whose document PAPPL
// takes: a PWG or Apple raster document is spooled whole before it prints,
// as kSpooledRaster, not handed over line by line as it comes.  Called once
// the request has passed the checks of its attributes, which refuse a
// document-format-detected that a client sets.
void SpoolRasterDocument(pappl_client_t* client);

// A new job (PAPPL's event): one held for its turn joins its queue.
void NoteJobCreated(pappl_job_t* job);

// While keep is true, the queue does not let the job go: its attributes
// are being written, which a release would change under the writer.
void KeepHeld(pappl_job_t* job, bool keep);

// Whether the job is held for its turn at the printer.  Reads no more of
// the job than its id: PAPPL may hold its lock.
bool WaitsForItsTurn(pappl_job_t* job);

// A job's state changed (PAPPL's event): one that its client has held
// (Hold-Job) is no longer the queue's to release.
void NoteJobStateChanged(pappl_job_t* job);

// The jobs that the last run left waiting: held for their turn, in order.
// Called once the saved state is loaded, before the server runs.
void QueueLoadedJobs(pappl_system_t* system);

// Starts the thread that gives each free printer its next job, the
// dispatcher.  It also watches the spool folder's room for jobs from the
// local socket, which the authentication callback does not see, and calls
// after_look (the saved state's save when it is due) after each look.
void StartQueues(pappl_system_t* system, const App& app, void (*after_look)(pappl_system_t*));

// The server stops (server_stop.h): every job's turn ends, or waits for
// the process to end, by the deadline at the latest.  The number of jobs
// that wait so.
int StopQueues(std::chrono::steady_clock::time_point deadline);

// Wakes the dispatcher: a job was created or ended (PAPPL's events).
void WakeQueues();

// Whether a job other than job_id waits for the printer: pending, or held
// for its turn with its document in.  A job created without its document
// yet, or held by its client, does not.
bool JobWaitsFor(pappl_printer_t* printer, int job_id);

// A job's turn at its printer, held by the code that sends the job, from
// its first byte to its last: one job at a time per printer, each once.
// When PAPPL has started a job twice, the second thread waits for the
// first and then ends; one that comes after the job was printed gets its
// outcome instead of printing it again.
class JobTurn {
 public:
  // thread_of_its_own: the job runs in a thread that PAPPL made for it,
  // which ends with the job (not a client's, as for streamed raster).
  JobTurn(pappl_job_t* job, bool thread_of_its_own);
  ~JobTurn();
  JobTurn(const JobTurn&) = delete;
  JobTurn& operator=(const JobTurn&) = delete;

  // The job was printed already (PAPPL started it again afterwards).
  bool AlreadyPrinted() const { return already_printed_; }
  bool Outcome() const { return outcome_; }

  // Notes how the job ended; the printer then takes its next job.
  bool Done(bool ok);

  // Waits for the process to end while the server stops: the job stays as
  // it stands in the saved state for the next start.
  [[noreturn]] void Park();

 private:
  pappl_job_t* job_;
  pappl_printer_t* printer_;
  int printer_id_, job_id_;
  bool already_printed_ = false, outcome_ = false, done_ = false;
};
