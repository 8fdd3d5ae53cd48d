// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "filter_chain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "start_program.h"

// Starts a list of programs joined by pipes and turns their wait statuses into one exit status.
// The constructor starts the stages in order and records each process. The owner then writes to
// the input pipe, if the chain made one, and Wait closes that pipe, reaps the stages and judges
// them from last to first. Without a host the processes are also kept in file-wide variables that
// the SIGTERM handler reads, so these serve one such chain at a time.
extern char** environ;

namespace filter_chain {

namespace {

// The running stages, for the SIGTERM handler, which only passes the signal on.
constexpr int kMaxStages = 8;
volatile sig_atomic_t RunningCount = 0;
pid_t RunningPids[kMaxStages];
volatile sig_atomic_t GotSigterm = 0;

void PassSigterm(int) {
  GotSigterm = 1;
  for (int i = 0; i < RunningCount; i++) kill(RunningPids[i], SIGTERM);
}

std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A stage's environment: the base one with the stage's CONTENT_TYPE.
std::vector<std::string> StageEnvironment(const std::vector<std::string>& base, const Stage& stage) {
  std::vector<std::string> env;
  // The 13 characters compared include the equals sign, so a variable whose name merely starts
  // with CONTENT_TYPE is kept.
  for (const std::string& var : base)
    if (stage.content_type.empty() || var.compare(0, 13, "CONTENT_TYPE=") != 0) env.push_back(var);
  if (!stage.content_type.empty()) env.push_back("CONTENT_TYPE=" + stage.content_type);
  return env;
}

}  // namespace

const char kTextDefaults[] = "cpi=17 lpi=8 page-left=24 page-right=11 page-top=0 page-bottom=0";

std::string FilterFolder() {
  if (const char* serverbin = getenv("CUPS_SERVERBIN"); serverbin && *serverbin)
    return std::string(serverbin) + "/filter";
  char self[PATH_MAX];
  // readlink adds no terminating null, so the path is built from the length it returns.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  std::string path(self, size_t(length));
  return path.substr(0, path.rfind('/'));
}

std::vector<Stage> DocumentStages(const std::string& content_type, const std::string& cups_folder,
                                  const std::string& driver_folder, std::vector<std::string> job,
                                  const std::string& file) {
  std::vector<Stage> stages;
  if (content_type == "text/plain") {
    // With the options "cpi=10" the string becomes "cpi=17 lpi=8 ... cpi=10", where the job's
    // later value wins. job is this function's own copy, and the later stages get the changed
    // options too.
    if (job.size() == 5) job[4] = std::string(kTextDefaults) + " " + job[4];
    stages.push_back({cups_folder + "/texttopdf", job, "text/plain"});
  } else if (content_type == "application/postscript") {
    stages.push_back({cups_folder + "/gstopdf", job, "application/postscript"});
  } else if (content_type != "application/pdf") {
    return stages;
  }
  stages.push_back({cups_folder + "/pdftopdf", job, "application/pdf"});
  stages.push_back({cups_folder + "/gstoraster", job, "application/vnd.cups-pdf"});
  stages.push_back({driver_folder + "/rastertotarkel", job, "application/vnd.cups-raster"});
  // Added only once the list is complete, so it lands on whichever program came first; the others
  // read their pipe.
  if (!file.empty()) stages.front().args.push_back(file);
  return stages;
}

Chain::Chain(const std::vector<Stage>& stages, int input, const Host* host) : stages_(stages) {
  hosted_ = host != nullptr;
  if (host) {
    messages_ = host->messages;
  } else {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = PassSigterm;
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    // A stage that stops reading must not end this program.
    signal(SIGPIPE, SIG_IGN);
  }
  std::vector<std::string> base;
  if (host) base = host->environment;
  else
    for (char** var = environ; *var; var++) base.push_back(*var);

  int next_input = input;
  if (input < 0) {
    int ends[2];
    // O_CLOEXEC keeps stray copies of the pipe ends out of the programs run; a leftover write end
    // would keep a reader from seeing end of file.
    if (pipe2(ends, O_CLOEXEC) != 0) {
      Say(std::string("ERROR: Unable to create a pipe: ") + strerror(errno));
      return;
    }
    next_input = ends[0];
    input_ = ends[1];
  }
  for (size_t i = 0; i < stages_.size() && i < size_t(kMaxStages); i++) {
    int ends[2] = {-1, -1};
    const bool last = i + 1 == stages_.size();
    if (!last && pipe2(ends, O_CLOEXEC) != 0) {
      Say(std::string("ERROR: Unable to create a pipe: ") + strerror(errno));
      break;
    }
    const Stage& stage = stages_[i];
    ProgramStart start = {.path = stage.path,
                          .args = {stage.path},
                          .environment = StageEnvironment(base, stage),
                          .input = next_input,
                          .output = last && host ? host->output : ends[1],
                          .messages = host ? host->messages : -1,
                          .close_others = host != nullptr,
                          .exec_failure = "ERROR: Unable to run " + stage.path + ": "};
    start.args.insert(start.args.end(), stage.args.begin(), stage.args.end());
    const pid_t pid = StartProgram(start);
    if (pid < 0) Say(std::string("ERROR: Unable to start a filter: ") + strerror(errno));
    // Closes only pipe ends the chain made: a descriptor the caller passed as input stays open and
    // remains the caller's.
    if (next_input != input) close(next_input);
    // The next stage sees end of file only when no process holds this write end, so the parent
    // gives up its copy.
    if (!last) close(ends[1]);
    next_input = ends[0];
    if (pid < 0) break;
    pids_.push_back(pid);
    statuses_.push_back(-1);
    if (!host) {
      // The slot is filled before the count grows, so the handler never reads an unset pid.
      RunningPids[RunningCount] = pid;
      RunningCount = RunningCount + 1;
    }
  }
  // After a full run this is -1. When the loop stopped early it is the read end that no stage
  // took.
  if (next_input >= 0 && next_input != input) close(next_input);
}

// Neither waits for the stages nor signals them; reaping them is left to Wait.
Chain::~Chain() { CloseInput(); }

void Chain::CloseInput() {
  if (input_ >= 0) close(input_);
  // Makes a second call harmless, as when the destructor follows Wait: the old number may by then
  // belong to another descriptor.
  input_ = -1;
}

void Chain::Say(const std::string& line) const {
  const std::string text = line + "\n";
  WriteAll(messages_, text.data(), text.size());
}

void Chain::Terminate() {
  // Lets Wait tell a stage ended by this SIGTERM from one that failed.
  terminated_ = true;
  for (size_t i = 0; i < pids_.size(); i++)
    if (statuses_[i] < 0) kill(pids_[i], SIGTERM);
}

// Reports only a signal to this process; a call to Terminate does not show here.
bool Chain::Terminated() const { return GotSigterm != 0; }

int Chain::Wait() {
  // Must come before the waiting: a first stage reading the pipe would otherwise never reach its
  // end, and Wait would hang.
  CloseInput();
  for (size_t i = 0; i < pids_.size(); i++)
    while (statuses_[i] < 0 && waitpid(pids_[i], &statuses_[i], 0) < 0 && errno == EINTR) {
    }
  if (!hosted_) RunningCount = 0;

  const size_t count = pids_.size();
  std::vector<bool> failed(count), follows(count);
  bool later_failed = false;
  // Runs backwards so that later_failed already covers every stage after i. For SIGPIPE, exit 1,
  // exit 0, the middle stage fails and the first merely follows it, so only the middle one gets an
  // ERROR line and the result is 1.
  for (size_t i = count; i-- > 0;) {
    const int status = statuses_[i];
    failed[i] = WIFEXITED(status) ? WEXITSTATUS(status) != 0
                                  : !(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM && (terminated_ || GotSigterm));
    // A stage that a broken pipe ended wrote on after a later stage had
    // stopped: that stage's own failure says why.
    follows[i] = later_failed && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
    later_failed = later_failed || failed[i];
  }
  // Fewer processes than stages means that the chain was not fully started, which is a failure
  // even if all that ran succeeded.
  int result = count == stages_.size() ? 0 : 1;
  for (size_t i = 0; i < count; i++) {
    if (!failed[i]) continue;
    const int status = statuses_[i];
    const std::string name = Basename(stages_[i].path);
    if (i + 1 == stages_.size()) {
      // Reached last in the loop, so the final stage's own status replaces a 1 set for an earlier
      // one.
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } else if (follows[i]) {
      Say("DEBUG: " + name + " stopped: the filter after it took no more");
    } else {
      if (WIFEXITED(status))
        Say("ERROR: " + name + " failed with status " + std::to_string(WEXITSTATUS(status)));
      else
        Say("ERROR: " + name + " ended by signal " + std::to_string(WTERMSIG(status)));
      if (result == 0) result = 1;
    }
  }
  return result;
}

}  // namespace filter_chain
