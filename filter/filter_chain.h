// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A chain of CUPS filters run the way the scheduler runs one: each
// program's standard output feeds the next one's standard input, the last
// one writes this program's standard output (the printer), all of them
// write their messages to this program's standard error, and a SIGTERM for
// this program goes to every one of them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace filter_chain {

// One program of the chain: its path, its arguments after argv[0], and the
// CONTENT_TYPE it reads (unchanged when empty).
struct Stage {
  std::string path;
  std::vector<std::string> args;
  std::string content_type = "";
};

// Where CUPS keeps its filters: $CUPS_SERVERBIN/filter, as the scheduler and
// cupsfilter set it, else the folder that holds this program.
std::string FilterFolder();

class Chain {
 public:
  // Starts the stages.  The first one reads input, or, when input is -1, a
  // pipe whose write end Input() returns.
  Chain(const std::vector<Stage>& stages, int input);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // The write end of the first stage's input pipe, or -1.  Close it with
  // CloseInput when all is written.
  int Input() const { return input_; }
  void CloseInput();

  // Waits for every stage and returns the exit status for the whole chain:
  // the last stage's when it failed, else 1 when an earlier stage failed
  // (said in an "ERROR:" line), else 0.  A stage ended by the SIGTERM that
  // this program passed on has not failed.
  int Wait();

 private:
  std::vector<Stage> stages_;
  std::vector<pid_t> pids_;
  int input_ = -1;
};

}  // namespace filter_chain
