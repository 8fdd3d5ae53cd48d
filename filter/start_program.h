// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// How the driver's programs start another one: the printer application
// starts rastertotarkel for a job, a chain of CUPS filters starts each of
// its stages, and the tests start the filters as CUPS would.  Everything is
// made before fork; between fork and exec the child only calls what is safe
// there in a threaded program.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// A descriptor of this program that the child gets at another number.
struct PlacedDescriptor {
  int source;
  int number;
};

// A program to start and what it starts with: the descriptors and signals
// that a CUPS filter gets from the scheduler, or that a test asks for.
struct ProgramStart {
  std::string path = "";
  std::vector<std::string> args = {};         // argv, argv[0] first
  std::vector<std::string> environment = {};  // NAME=VALUE, all of it
  // The descriptors put at 0, 1 and 2, each where -1 keeps this program's.
  int input = -1, output = -1, messages = -1;
  // Standard descriptors (0, 1, 2) the program starts without, closed once
  // the three are in place.
  std::vector<int> closed = {};
  // Put in place after those, each in turn; a source at one of the numbers
  // does no harm.  Sources are best close-on-exec: they stay open too.
  std::vector<PlacedDescriptor> placed = {};
  // SIGTERM ignored (a filter that arms its own cancel once a page starts)
  // or at its default.  SIGPIPE is at its default, and no signal blocked.
  bool ignore_sigterm = false;
  // Closes every descriptor from 3 up but the placed ones, whatever this
  // program left open without close-on-exec.
  bool close_others = false;
  bool search_path = false;   // path is a name to look up on PATH
  rlim_t address_space = 0;   // a limit in bytes on its memory, 0 for none
  // Written to standard error before the system's reason and a newline
  // when the program cannot be run; nothing when empty.  The child then
  // exits with status 127, as a shell does.
  std::string exec_failure = "";
};

// Forks and runs the program; its process id, or -1 with errno set when
// fork failed.
pid_t StartProgram(const ProgramStart& start);

// Writes all of text to fd, or as much as it takes; safe between fork and
// exec.
void WriteAll(int fd, const char* text, size_t length);
