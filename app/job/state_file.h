// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The server's saved state: PAPPL's state file, which the application
// loads and saves itself, and a note beside it of the job whose bytes are
// on their way to each printer.  PAPPL loads a job that was printing when
// the server died as printing, and nothing ever starts it again; the
// application loads it as pending instead, and the note says whether the
// printer may have taken part of it.  PAPPL also reads a waiting job's
// saved attributes into the ones it makes for the job anew, which doubled
// its id, URIs and UUID at every start; the saved ones take their place.
#pragma once

#include <string>

#include "app.h"

// Loads the state that the last run saved, where PAPPL's main loop keeps
// it, with the jobs that were printing made pending again and what the
// journal holds since, removes the files of jobs that are no more from
// the spool folder, and has PAPPL save it there.
void LoadServerState(pappl_system_t* system, const std::string& spool);

// Saves the state now (the stop does), and once a second at most after
// PAPPL's state changed (SaveStateWhenDue, from the dispatcher): a job
// taken or ended goes into the journal at once, so the whole state need
// not be written for each.
void SaveServerState(pappl_system_t* system);
void SaveStateWhenDue(pappl_system_t* system);

// For the journal: the attributes of a job that PAPPL makes from a
// request, noted as PAPPL copies them (job_state_shown.cpp), are the
// next job created on this thread's (PAPPL's event); a job's end.
void NoteNewJobAttributes(ipp_t* attributes);
void NoteJobCreatedForJournal(pappl_job_t* job);
void NoteJobEnded(pappl_job_t* job);

// The job's bytes go to the printer now; they are all there, or the job
// ended.
void NoteSending(pappl_job_t* job);
void NoteSent(pappl_job_t* job);

// True when the job's bytes were on their way to the printer when the
// last run ended: the printer may have taken part of it.
bool WasCutShort(pappl_job_t* job);
