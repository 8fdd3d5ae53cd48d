// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The test page as a job.  PAPPL prints it as a job of its own (the
// printer page's Print Test Page button, for anyone, as printing is), from
// the file that MakeTestPage writes; that job never opens a cash drawer
// nor plays the buzzer, whatever the printer's defaults say, as the CUPS
// banner pages do (StartCD=0 EndCD=0, no Beep).
#pragma once

#include "app.h"

// The test page's file in the spool folder, opened as mode asks (the
// printer's test page writes it, "w"); its path goes into buffer.
int OpenTestPageFile(pappl_printer_t* printer, char* buffer, size_t bufsize, const char* mode);

// True for the job that prints the printer's test page: its document is
// the test page's own file, which no client's job has.
bool IsTestPage(pappl_job_t* job);
