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

namespace filter_chain {

namespace {

// The running stages, for the SIGTERM handler, which only passes the signal on.
constexpr int kMaxStages = 8;
volatile sig_atomic_t RunningCount = 0;
pid_t Running[kMaxStages];
volatile sig_atomic_t Terminated = 0;

void PassSigterm(int) {
  Terminated = 1;
  for (int i = 0; i < RunningCount; i++) kill(Running[i], SIGTERM);
}

std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FilterFolder() {
  if (const char* serverbin = getenv("CUPS_SERVERBIN"); serverbin && *serverbin)
    return std::string(serverbin) + "/filter";
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  std::string path(self, size_t(length));
  return path.substr(0, path.rfind('/'));
}

Chain::Chain(const std::vector<Stage>& stages, int input) : stages_(stages) {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = PassSigterm;
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  // A stage that stops reading must not end this program.
  signal(SIGPIPE, SIG_IGN);

  int next_input = input;
  if (input < 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      perror("ERROR: Unable to create a pipe");
      return;
    }
    next_input = ends[0];
    input_ = ends[1];
  }
  for (size_t i = 0; i < stages_.size() && i < size_t(kMaxStages); i++) {
    int ends[2] = {-1, -1};
    const bool last = i + 1 == stages_.size();
    if (!last && pipe2(ends, O_CLOEXEC) != 0) {
      perror("ERROR: Unable to create a pipe");
      break;
    }
    const Stage& stage = stages_[i];
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGTERM, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      if (next_input != 0) dup2(next_input, 0);
      if (!last) dup2(ends[1], 1);
      if (!stage.content_type.empty()) setenv("CONTENT_TYPE", stage.content_type.c_str(), 1);
      std::vector<std::string> args = {stage.path};
      args.insert(args.end(), stage.args.begin(), stage.args.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(stage.path.c_str(), argv.data());
      fprintf(stderr, "ERROR: Unable to run %s: %s\n", stage.path.c_str(), strerror(errno));
      _exit(127);
    }
    if (pid < 0) perror("ERROR: Unable to start a filter");
    if (next_input != input) close(next_input);
    if (!last) close(ends[1]);
    next_input = ends[0];
    if (pid < 0) break;
    Running[RunningCount] = pid;
    pids_.push_back(pid);
    RunningCount = RunningCount + 1;
  }
  if (next_input >= 0 && next_input != input) close(next_input);
}

Chain::~Chain() { CloseInput(); }

void Chain::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

int Chain::Wait() {
  CloseInput();
  std::vector<int> statuses(pids_.size(), 0);
  for (size_t i = 0; i < pids_.size(); i++)
    while (waitpid(pids_[i], &statuses[i], 0) < 0 && errno == EINTR) {
    }
  RunningCount = 0;

  const size_t count = pids_.size();
  std::vector<bool> failed(count), follows(count);
  bool later_failed = false;
  for (size_t i = count; i-- > 0;) {
    const int status = statuses[i];
    failed[i] = WIFEXITED(status) ? WEXITSTATUS(status) != 0
                                  : !(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM && Terminated);
    // A stage that a broken pipe ended wrote on after a later stage had
    // stopped: that stage's own failure says why.
    follows[i] = later_failed && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
    later_failed = later_failed || failed[i];
  }
  int result = count == stages_.size() ? 0 : 1;
  for (size_t i = 0; i < count; i++) {
    if (!failed[i]) continue;
    const int status = statuses[i];
    const std::string name = Basename(stages_[i].path);
    if (i + 1 == stages_.size()) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } else if (follows[i]) {
      fprintf(stderr, "DEBUG: %s stopped: the filter after it took no more\n", name.c_str());
    } else {
      if (WIFEXITED(status))
        fprintf(stderr, "ERROR: %s failed with status %d\n", name.c_str(), WEXITSTATUS(status));
      else
        fprintf(stderr, "ERROR: %s ended by signal %d\n", name.c_str(), WTERMSIG(status));
      if (result == 0) result = 1;
    }
  }
  return result;
}

}  // namespace filter_chain
