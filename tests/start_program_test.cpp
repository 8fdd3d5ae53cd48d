// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// How a program started by StartProgram finds itself: its descriptors,
// its signals and its memory limit as the caller asked, and the message
// and status of one that cannot be run.  The program is a shell that says
// what it got, or grep for its signals.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "start_program.h"
#include "wait_until.h"

using namespace harness;

namespace {

// A shell line that lists which of the low descriptors and of the test's
// (41 to 43) the shell has, with its builtins only: a pipe or a listing of
// the folder would open descriptors of its own while it looks.
const char kDescriptors[] =
    "for n in 0 1 2 3 4 5 6 7 8 9 10 41 42 43; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; :";

// Opens file at number, close-on-exec when asked.
void OpenAt(const std::string& file, int number, bool cloexec) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(dup3(fd, number, cloexec ? O_CLOEXEC : 0), number);
  close(fd);
}

// This program's SIGTERM and SIGPIPE ignored and SIGTERM blocked, as long
// as it lives, for programs that must not keep them.
struct SignalsToReset {
  struct sigaction term, pipe;
  sigset_t mask;
  SignalsToReset() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &term);
    sigaction(SIGPIPE, &ignore, &pipe);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &mask);
  }
  ~SignalsToReset() {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTERM, &term, nullptr);
    sigaction(SIGPIPE, &pipe, nullptr);
  }
};

}  // namespace

TEST(StartProgram, TheProgramGetsTheDescriptorsSignalsAndLimitAskedFor) {
  TempDir dir;
  const std::string a = dir.Write("a", ""), b = dir.Write("b", "");
  // Sources each at the number where the other goes, and a descriptor that
  // this program leaves open without close-on-exec.
  OpenAt(a, 41, true);
  OpenAt(b, 42, true);
  OpenAt(a, 43, false);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const SignalsToReset signals;

  struct Case {
    const char* name;
    ProgramStart start;
    std::string out, err;
    int status;
  };
  auto shell = [](const std::string& line) { return std::vector<std::string>{"sh", "-c", line}; };
  // Not through the shell, which sets its own signals.
  const std::vector<std::string> signals_shown = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  const std::vector<Case> cases = {
      {"only the three and the placed ones, closing the others",
       {.path = "/bin/sh", .args = shell(kDescriptors), .placed = {{41, 5}}, .close_others = true},
       "0 1 2 5 ", "", 0},
      {"the others left open", {.path = "/bin/sh", .args = shell("test -e /proc/$$/fd/43 && echo open; :")},
       "open\n", "", 0},
      {"a standard descriptor closed",
       {.path = "/bin/sh", .args = shell(kDescriptors), .closed = {0}, .close_others = true}, "1 2 ", "", 0},
      {"each source placed before another takes its number",
       {.path = "/bin/sh",
        .args = shell("readlink /proc/$$/fd/41 /proc/$$/fd/42; :"),
        .placed = {{41, 42}, {42, 41}}},
       b + "\n" + a + "\n", "", 0},
      {"SIGTERM ignored, SIGPIPE at its default, none blocked",
       {.path = "/bin/grep", .args = signals_shown, .ignore_sigterm = true},
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000004000\n", "", 0},
      {"SIGTERM at its default", {.path = "/bin/grep", .args = signals_shown},
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", "", 0},
      {"an address-space limit", {.path = "/bin/sh", .args = shell("ulimit -v"), .address_space = 512 << 20},
       "524288\n", "", 0},
      {"a name looked up on PATH", {.path = "sh", .args = shell("echo ran"), .search_path = true}, "ran\n", "", 0},
      {"a name not looked up", {.path = "sh", .args = shell("echo ran")}, "", "", 127},
      {"a program that cannot be run, said",
       {.path = dir.path() + "/missing", .exec_failure = "ERROR: Unable to run missing: "}, "",
       "ERROR: Unable to run missing: No such file or directory\n", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramStart start = c.start;
    start.input = null;
    start.output = open(dir.Write("out", "").c_str(), O_WRONLY | O_CLOEXEC);
    start.messages = open(dir.Write("err", "").c_str(), O_WRONLY | O_CLOEXEC);
    const pid_t pid = StartProgram(start);
    close(start.output);
    close(start.messages);
    ASSERT_GT(pid, 0);
    if (WaitUntil([&] { return ProcessEnded(pid); }, 10) < 0) kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(ReadFile(dir.path() + "/out"), c.out);
    EXPECT_EQ(ReadFile(dir.path() + "/err"), c.err);
  }
  for (int fd : {41, 42, 43, null}) close(fd);
}
