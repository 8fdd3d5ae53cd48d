// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Waiting in a test for what a server or a printer shows: how long it
// took, for the tests that say how soon something must show.
#pragma once

#include <chrono>
#include <thread>

// The seconds since start.
inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Asks done every step_ms until it says true: the seconds that took, or -1
// when it did not within seconds.
template <typename Done>
double WaitUntil(Done done, double seconds, int step_ms = 20) {
  const auto start = std::chrono::steady_clock::now();
  while (!done())
    if (Since(start) > seconds) return -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  return Since(start);
}
