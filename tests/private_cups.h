// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A CUPS scheduler of the test's own: its configuration, spool, logs and
// server-bin folder (the system's programs, this build's filters and the
// capture backend) in a temporary folder, listening only on a local socket
// there, stopped again by its process id.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cups/cups.h>

#include "harness.h"
#include "helper_failures.h"

class PrivateCups : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool Connectable();

  // Runs a CUPS command (lp, lpadmin, cancel, lpinfo...) against this
  // scheduler; a failure is a test failure.
  harness::Result Cups(const std::string& command, std::vector<std::string> args);

  // Makes queue name, enabled, printing to uri with the PPD (by default the
  // build's tr80.ppd).
  void AddQueue(const std::string& uri, const std::string& ppd = PPD_DIR "/tr80.ppd",
                const std::string& name = "tarkel");

  // Makes queue name an -m everywhere queue of the IPP printer at uri and
  // waits until it has its PPD; false when it did not come.
  bool AddEverywhereQueue(const std::string& uri, const std::string& name);

  // Sends a file to the queue with lp and returns the job's id, 0 when it
  // was refused.
  int Submit(const std::string& file, const std::vector<std::string>& options,
             const std::string& queue = "tarkel", int copies = 1);

  // Waits until the queue has its PPD (it then offers media): for an
  // -m everywhere queue the scheduler asks the printer for it after
  // lpadmin returns, and until then the queue is raw ("Local Raw Printer")
  // and sends documents unconverted.
  bool WaitForQueuePpd(const std::string& queue, double seconds = 60);

  // The job's state as the scheduler reports it, 0 for a job it does not
  // list.
  ipp_jstate_t JobState(int id);
  // Waits at most seconds for the job to end and returns its state; a job
  // that did not end in time, or that the scheduler does not list, is a
  // failure that says so.
  ipp_jstate_t WaitForJobEnd(int id, double seconds = 60);

  harness::TempDir dir;
  std::string data_dir_;  // CUPS's data folder, when not the system's
  std::vector<std::string> filters_ = harness::DriverFilters();  // the driver's filters it runs
  // Set before SetUp: lines added to cupsd.conf (more Listen lines, a
  // policy), and a command that cupsd runs under, its own arguments
  // following (e.g. unshare into a network namespace of the test's own).
  std::string extra_conf_;
  std::vector<std::string> launcher_;
  std::string socket_;
  pid_t cupsd_ = -1;
};
