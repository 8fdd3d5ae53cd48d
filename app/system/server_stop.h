// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The server's stop.  SIGTERM or SIGINT stop the server within seconds,
// not PAPPL's handler, which waits up to a minute for the jobs: a job that
// is printing gets a moment to end, then the state is saved as it stands
// and the process ends; what was not printed prints after the next start.
#pragma once

#include <chrono>

#include "app.h"

// What the stop asks of the jobs: every job's turn at its printer ends or
// waits for the process to end, by the deadline at the latest.  Returns
// the number of jobs that wait so (they stay in the saved state).
using StopJobs = int (*)(std::chrono::steady_clock::time_point deadline);
// Then the state is saved as it stands.
using SaveState = void (*)(pappl_system_t* system);

// Starts the thread that stops the server.  Both signals must be blocked
// in every thread before the server starts.
void StartStopper(pappl_system_t* system, StopJobs stop_jobs, SaveState save_state);

// True once the server stops, and once the moment that a job printing
// then gets to end is over.
bool ServerStopping();
bool StopGraceOver();
