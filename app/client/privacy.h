// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What others see of a job.  Get-Jobs and Get-Job-Attributes are open to
// anyone, as in CUPS, but a job's name, its owner and where it came from
// are private, as CUPS's default policy has it (JobPrivateValues): only the
// job's owner, the admin group and this machine (PAPPL's local socket) see
// them.  The same holds for the events of a subscription (Get-Notifications)
// and for the job list of a printer's web page.
#pragma once

#include "app.h"

// Takes the private values out of what a Get-Job-Attributes request asks
// for, unless the client may see them: the owner of the job (by its login,
// else by requesting-user-name) or a login of the admin group.  For
// Get-Jobs, notes the reader: each job in the answer shows its private
// values only to whom may see them (WithholdsPrivateValues).
void WithholdPrivateJobValues(pappl_client_t* client, const App& app);

// While one lives, the thread copies a job's attributes into its answer to
// the client.
class JobAnswer {
 public:
  explicit JobAnswer(pappl_client_t* client);
  ~JobAnswer();
  JobAnswer(const JobAnswer&) = delete;
  JobAnswer& operator=(const JobAnswer&) = delete;
};

// True when the job, by its attributes, is copied into a Get-Jobs answer
// for a reader who may not see its private values.
bool WithholdsPrivateValues(ipp_t* job_attributes);

// Whether a job attribute is one of the private values.
bool IsPrivateJobValue(const char* name);

// Notes who reads with a Get-Notifications request, for PAPPL's answer to
// it: the login or requesting-user-name, and whether it is of the admin
// group.  Without this note, only this machine sees others' job names in
// the events.
void NoteNotificationReader(pappl_client_t* client, const App& app);

// While one lives, the printer's web page that PAPPL writes on this thread
// for the client shows a job's name and owner only when the client may see
// them: a login of the job's owner or of the admin group, or this machine.
class JobListViewer {
 public:
  JobListViewer(pappl_client_t* client, const App& app);
  ~JobListViewer();
  JobListViewer(const JobListViewer&) = delete;
  JobListViewer& operator=(const JobListViewer&) = delete;
};
