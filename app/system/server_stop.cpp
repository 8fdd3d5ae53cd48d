// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "system/server_stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A job that is printing gets this long to end once the server stops; the
// stop ends the process this long after the signal whatever is left.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);
constexpr auto kStopLimit = std::chrono::milliseconds(3000);

std::atomic<bool> stopping{false};
std::mutex stop_mutex;  // stop_time
Clock::time_point stop_time;

// The stop: SIGTERM or SIGINT, blocked in every thread, arrive here.
void Stopper(pappl_system_t* system, StopJobs stop_jobs, SaveState save_state) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  papplLog(system, PAPPL_LOGLEVEL_INFO, "Stopping on %s: a job that is printing gets %.1f s to end.",
           strsignal(signal_number), std::chrono::duration<double>(kStopGrace).count());
  Clock::time_point since;
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    since = stop_time = Clock::now();
    stopping = true;
  }
  const int parked = stop_jobs(since + kStopLimit);
  papplLog(system, PAPPL_LOGLEVEL_INFO, "Saving the state: %d job(s) stay as they are for the next start.", parked);
  save_state(system);
  papplLog(system, PAPPL_LOGLEVEL_INFO, "Stopped.");
  _exit(0);
}

}  // namespace

void StartStopper(pappl_system_t* system, StopJobs stop_jobs, SaveState save_state) {
  std::thread(Stopper, system, stop_jobs, save_state).detach();
}

bool ServerStopping() { return stopping; }

bool StopGraceOver() {
  std::lock_guard<std::mutex> lock(stop_mutex);
  return stopping && Clock::now() - stop_time > kStopGrace;
}
