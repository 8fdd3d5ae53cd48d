// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer application under test: app_server.h's server, jobs and
// stand-in printers, with a GoogleTest fixture that starts the server for
// each test, and the helpers' failed checks as test failures.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "app_server.h"
#include "helper_failures.h"

// A test with the server started on a free port of 127.0.0.1.
class PrinterAppTest : public ::testing::Test, public AppServer {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    const std::string report = HasFailure() ? FailureReport() : "";
    Stop();
    std::cerr << report;
  }
};
