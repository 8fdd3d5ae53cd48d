// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// In a test, a failed check of the shared helpers (harness::Fail: the
// application's server, the virtual printer, a filter run for the bytes to
// expect) fails the test, which goes on, as an EXPECT does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

inline const bool kHelperFailuresFailTheTest = [] {
  harness::SetFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
  return true;
}();
