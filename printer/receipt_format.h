// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// printf into a string, for the printer model's events.
#pragma once

#include <cstdio>
#include <string>

namespace receipt_format {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[512];
  snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

}  // namespace receipt_format
