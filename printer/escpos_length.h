// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// How many bytes each ESC/POS command takes, so that the printer model
// takes every command whole: counted parameters, NUL-terminated lists, and
// the forms whose length comes in pL pH (16 bits) or p1..p4 (32 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace escpos {

// The command's length is not known yet: s ends before the bytes that
// tell it.
inline constexpr uint64_t kMore = ~uint64_t(0);
// Not a command of ESC/POS as this model knows it.
inline constexpr uint64_t kUnknown = 0;

// The length of the ESC, FS, GS or DLE command at pos of s, counted from
// its first byte: it may reach past the end of s.
uint64_t CommandLength(std::string_view s, size_t pos);

// "ESC a", "GS ( k", "DLE EOT": the command's name for messages, from as
// many of its bytes as s has.
std::string Name(std::string_view s, size_t pos);

}  // namespace escpos
