// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A job's message, changed and read one thread at a time (job_message.cpp
// stands in for PAPPL's papplJobSetMessage and its copy of a job's
// attributes into a response).
#pragma once

#include <pappl/pappl.h>

#include <string>

// A copy of the job's message, "" when it has none.
std::string JobMessage(pappl_job_t* job);
