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

#include "app.h"

// Loads the state that the last run saved, where PAPPL's main loop keeps
// it, with the jobs that were printing made pending again, and has PAPPL
// save it there.
void LoadServerState(pappl_system_t* system);

// Saves the state now (the stop does, besides PAPPL's main loop).
void SaveServerState(pappl_system_t* system);

// The job's bytes go to the printer now; they are all there, or the job
// ended.
void NoteSending(pappl_job_t* job);
void NoteSent(pappl_job_t* job);

// True when the job's bytes were on their way to the printer when the
// last run ended: the printer may have taken part of it.
bool WasCutShort(pappl_job_t* job);
