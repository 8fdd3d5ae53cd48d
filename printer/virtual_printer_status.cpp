// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The virtual printer's state and what an ESC/POS printer answers about
// it.  The printer is offline, and prints nothing, while its paper is out
// or its cover open; it has no errors, no paper feed button and no
// recovery to wait for, so those bits stay clear.

#include "virtual_printer.h"

#include <algorithm>

namespace virtual_printer {

const char* PaperName(Paper paper) {
  switch (paper) {
    case Paper::kNearEnd: return "near-end";
    case Paper::kOut: return "out";
    default: return "ok";
  }
}

std::optional<Paper> ParsePaper(const std::string& name) {
  for (Paper paper : {Paper::kOk, Paper::kNearEnd, Paper::kOut})
    if (name == PaperName(paper)) return paper;
  return std::nullopt;
}

// A roll is near its end for its last tenth and out at nothing.
void LoadRoll(State& state, long dots, Paper paper) {
  state.roll_dots = dots;
  state.roll_length_dots = dots < 0 ? 0 : dots;
  state.paper = paper;
  UseRoll(state, 0);
}

void UseRoll(State& state, long dots) {
  if (state.roll_dots < 0) return;
  state.roll_dots = std::max(0L, state.roll_dots - dots);
  state.paper = state.roll_dots == 0                              ? Paper::kOut
                : state.roll_dots * 10 <= state.roll_length_dots ? Paper::kNearEnd
                                                                  : Paper::kOk;
}

bool Ready(const State& state) { return state.paper != Paper::kOut && !state.cover_open; }

std::string Describe(const State& state) {
  if (!state.online) return "switched off";
  std::string text;
  if (state.cover_open) text = "stopped: cover open";
  if (state.paper == Paper::kOut) text += text.empty() ? "stopped: paper out" : ", paper out";
  if (text.empty()) text = state.paper == Paper::kNearEnd ? "ready, paper near its end" : "ready";
  return text + (state.drawer_open ? "; drawer open" : "; drawer closed");
}

// Every real-time status byte has the form 0xx1xx10.
uint8_t RealTimeStatus(const State& state, int n) {
  uint8_t status = 0x12;
  switch (n) {
    case 1:  // printer: bit 2 the drawer switch, bit 3 offline
      if (state.drawer_open) status |= 0x04;
      if (!Ready(state)) status |= 0x08;
      break;
    case 2:  // why offline: bit 2 cover open, bit 5 stopped at the paper end
      if (state.cover_open) status |= 0x04;
      if (state.paper == Paper::kOut) status |= 0x20;
      break;
    case 4:  // paper roll sensor: bits 2 and 3 near its end, bits 5 and 6 out
      if (state.paper == Paper::kNearEnd) status |= 0x0C;
      if (state.paper == Paper::kOut) status |= 0x60;
      break;
    default:  // 3, errors: none
      break;
  }
  return status;
}

// Transmitted status has bit 4 clear: paper sensor, bits 0 and 1 near its
// end, bits 2 and 3 out; drawer, bit 0 its switch.
uint8_t TransmitStatus(const State& state, int n) {
  if (n == 2 || n == 50) return state.drawer_open ? 0x01 : 0x00;
  return (state.paper == Paper::kNearEnd ? 0x03 : 0x00) | (state.paper == Paper::kOut ? 0x0C : 0x00);
}

// Byte 1 (0xx1xx00): bit 2 the drawer switch, bit 3 offline, bit 5 cover
// open.  Byte 2: errors, none.  Byte 3: bits 0 and 1 paper near its end,
// bits 2 and 3 paper out.  Byte 4: nothing to tell.
std::array<uint8_t, 4> AutomaticStatus(const State& state) {
  uint8_t first = 0x10;
  if (state.drawer_open) first |= 0x04;
  if (!Ready(state)) first |= 0x08;
  if (state.cover_open) first |= 0x20;
  return {first, 0x00, TransmitStatus(state, 1), 0x00};
}

// GS a n: bit 0 the drawer, bit 1 online and offline (the cover with it),
// bit 2 errors, bit 3 the paper sensor.
bool AutomaticStatusChanged(const State& a, const State& b, int n) {
  const std::array<uint8_t, 4> before = AutomaticStatus(a), after = AutomaticStatus(b);
  return ((n & 1) && (before[0] & 0x04) != (after[0] & 0x04)) ||
         ((n & 2) && (before[0] & 0x28) != (after[0] & 0x28)) || ((n & 4) && before[1] != after[1]) ||
         ((n & 8) && before[2] != after[2]);
}

}  // namespace virtual_printer
