// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A chain of CUPS filters run the way the scheduler runs one: each
// program's standard output feeds the next one's standard input, the last
// one writes this program's standard output (the printer), all of them
// write their messages to this program's standard error, and a SIGTERM for
// this program goes to every one of them.
//
// A host that is no CUPS filter itself (the printer application) runs a
// chain for each job: it names the descriptors for the chain's output and
// for the messages and the stages' whole environment, and ends the chain
// with Terminate where the scheduler would send SIGTERM.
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

// Options that the driver's text filter puts before the job's own, which
// override them: 17 characters to the inch fit 42 columns in the 72 mm
// print width, at 8 lines to the inch.
extern const char kTextDefaults[];

// The programs that make the printer's bytes of a document, as a queue of
// the driver's PPD runs them: for PDF pdftopdf, gstoraster, rastertotarkel;
// for PostScript gstopdf first; for plain text texttopdf first, with
// kTextDefaults before the job's options.  CUPS's converters come from
// cups_folder and rastertotarkel from driver_folder.  job holds the job's
// five arguments (job-id, user, title, copies, options); the first program
// reads file, or its standard input when file is empty.  Empty for a type
// that takes no such chain.  (The printer application runs all but the
// last and hands their raster to rastertotarkel a page at a time.)
std::vector<Stage> DocumentStages(const std::string& content_type, const std::string& cups_folder,
                                  const std::string& driver_folder, std::vector<std::string> job,
                                  const std::string& file);

// Where a host's chain writes and what its programs see.
struct Host {
  int output = -1;    // the last stage's standard output
  int messages = -1;  // every stage's standard error, and the chain's own messages
  std::vector<std::string> environment;  // NAME=VALUE, without CONTENT_TYPE
};

class Chain {
 public:
  // Starts the stages.  The first one reads input, or, when input is -1, a
  // pipe whose write end Input() returns.  Without a host the stages
  // inherit this program's environment and descriptors, and its SIGTERM
  // goes on to them.
  Chain(const std::vector<Stage>& stages, int input, const Host* host = nullptr);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // The write end of the first stage's input pipe, or -1.  Close it with
  // CloseInput when all is written.
  int Input() const { return input_; }
  void CloseInput();

  // Sends SIGTERM to every stage still running, as the scheduler does for a
  // cancelled job.
  void Terminate();
  // True once this program got a SIGTERM that it passed on to the stages:
  // the scheduler cancelled the job, and nothing more should go to them.
  bool Terminated() const;

  // Waits for every stage and returns the exit status for the whole chain:
  // the last stage's when it failed, else 1 when an earlier stage failed
  // (said in an "ERROR:" line), else 0.  A stage ended by the SIGTERM that
  // this program passed on has not failed.
  int Wait();

 private:
  // Writes a message line where the stages write theirs.
  void Say(const std::string& line) const;

  std::vector<Stage> stages_;
  std::vector<pid_t> pids_;
  std::vector<int> statuses_;  // each stage's wait status, -1 while it runs
  int input_ = -1;
  int messages_ = 2;
  bool hosted_ = false;
  bool terminated_ = false;
};

}  // namespace filter_chain
