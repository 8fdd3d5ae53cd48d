// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "start_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The child's signals: SIGTERM as asked, SIGPIPE at its default, none
// blocked.  First of all, so that a SIGTERM meanwhile never runs this
// program's handler in the child.
void ResetSignals(bool ignore_sigterm) {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = ignore_sigterm ? SIG_IGN : SIG_DFL;
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Each placed descriptor goes first to a copy above all the numbers, so
// that no source is overwritten before it is placed.
void Place(const std::vector<PlacedDescriptor>& placed, std::vector<int>& copies) {
  int above = 3;
  for (const PlacedDescriptor& p : placed)
    if (p.number >= above) above = p.number + 1;
  for (size_t i = 0; i < placed.size(); i++) copies[i] = fcntl(placed[i].source, F_DUPFD, above);
  for (size_t i = 0; i < placed.size(); i++) {
    dup2(copies[i], placed[i].number);
    close(copies[i]);
  }
}

// Closes every descriptor from 3 up but the placed ones.
void CloseOthers(const std::vector<PlacedDescriptor>& placed) {
  unsigned from = 3;
  for (;;) {
    unsigned next = ~0u;  // the lowest placed number from `from` up
    for (const PlacedDescriptor& p : placed)
      if (p.number >= 0 && unsigned(p.number) >= from && unsigned(p.number) < next) next = unsigned(p.number);
    if (next > from) syscall(SYS_close_range, from, next == ~0u ? ~0u : next - 1, 0u);
    if (next == ~0u) return;
    from = next + 1;
  }
}

[[noreturn]] void RunChild(const ProgramStart& start, char* const* argv, char* const* envp,
                           std::vector<int>& copies) {
  ResetSignals(start.ignore_sigterm);
  const int standard[3] = {start.input, start.output, start.messages};
  for (int number = 0; number < 3; number++)
    if (standard[number] >= 0 && standard[number] != number) dup2(standard[number], number);
  for (int fd : start.closed) close(fd);
  Place(start.placed, copies);
  if (start.close_others) CloseOthers(start.placed);
  if (start.address_space) {
    struct rlimit limit = {start.address_space, start.address_space};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (start.search_path) execvpe(start.path.c_str(), argv, envp);
  else execve(start.path.c_str(), argv, envp);
  if (!start.exec_failure.empty()) {
    const char* why = strerror(errno);
    WriteAll(2, start.exec_failure.data(), start.exec_failure.size());
    WriteAll(2, why, strlen(why));
    WriteAll(2, "\n", 1);
  }
  _exit(127);
}

}  // namespace

pid_t StartProgram(const ProgramStart& start) {
  std::vector<char*> argv = Pointers(start.args), envp = Pointers(start.environment);
  std::vector<int> copies(start.placed.size(), -1);
  const pid_t pid = fork();
  if (pid == 0) RunChild(start, argv.data(), envp.data(), copies);
  return pid;  // free keeps errno as fork left it
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written, length -= size_t(written);
  }
}
