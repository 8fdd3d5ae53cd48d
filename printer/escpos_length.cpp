// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "escpos_length.h"

#include <cstdio>
#include <cstring>

namespace escpos {

namespace {

// Commands of a fixed length, by their lead byte and letter.
struct Fixed {
  unsigned char lead;
  const char* letters;
  int length;
};
constexpr Fixed kFixed[] = {
    {0x1B, "2<@LSimv", 2},
    {0x1B, " !%-3=?EGJKMRTUVabdertu{", 3},
    {0x1B, "$\\cB", 4},
    {0x1B, "p", 5},
    {0x1B, "W", 10},
    {0x1C, "&.", 2},
    {0x1C, "!-CW", 3},
    {0x1C, "S?p", 4},
    {0x1D, ":c", 2},
    {0x1D, "!BEHITabfhjrw/Z", 3},
    {0x1D, "$LPW\\", 4},
    {0x1D, "^gz", 5},
};

int FixedLength(unsigned char lead, unsigned char letter) {
  for (const Fixed& f : kFixed)
    if (f.lead == lead && letter && strchr(f.letters, letter)) return f.length;
  return 0;
}

}  // namespace

uint64_t CommandLength(std::string_view s, size_t pos) {
  const size_t left = s.size() - pos;
  auto at = [&](size_t i) { return uint64_t(static_cast<unsigned char>(s[pos + i])); };
  // The byte at i must be there to go on.
#define NEED(i)                 \
  do {                          \
    if ((i) >= left) return kMore; \
  } while (0)
  NEED(1);
  const unsigned char lead = static_cast<unsigned char>(s[pos]), letter = static_cast<unsigned char>(s[pos + 1]);
  if (lead == 0x10) {
    if (letter == 0x04) {  // DLE EOT n; n 7 and 8 take one more byte
      NEED(2);
      return at(2) == 7 || at(2) == 8 ? 4 : 3;
    }
    if (letter == 0x05) return 3;  // DLE ENQ n
    if (letter == 0x14) {          // DLE DC4 fn ...
      NEED(2);
      switch (at(2)) {
        case 7: return 4;
        case 8: return 10;
        default: return 5;
      }
    }
    return kUnknown;
  }
  // The forms with a length: GS ( X pL pH, ESC ( X pL pH, FS ( X pL pH.
  if (letter == '(' && (lead == 0x1B || lead == 0x1C || lead == 0x1D)) {
    NEED(4);
    return 5 + at(3) + 256 * at(4);
  }
  if (lead == 0x1D && letter == '8') {  // GS 8 X p1 p2 p3 p4
    NEED(6);
    return 7 + (at(3) | at(4) << 8 | at(5) << 16 | at(6) << 24);
  }
  if (lead == 0x1B) {
    switch (letter) {
      case '*': {  // ESC * m nL nH: 8-dot columns (m 0, 1) or 24-dot (32, 33)
        NEED(4);
        const uint64_t columns = at(3) + 256 * at(4);
        return 5 + (at(2) >= 32 ? 3 : 1) * columns;
      }
      case 'D': {  // ESC D n1 .. nk NUL: at most 32 stops
        for (size_t i = 2; i < 2 + 33; i++) {
          NEED(i);
          if (at(i) == 0) return i + 1;
        }
        return 2 + 33;
      }
      case '&': {  // ESC & y c1 c2 [x d1 .. d(y * x)] for each of c1 .. c2
        NEED(4);
        const uint64_t y = at(2);
        const int count = int(at(4)) - int(at(3)) + 1;
        uint64_t length = 5;
        for (int c = 0; c < count; c++) {
          NEED(length);
          length += 1 + y * at(length);
        }
        return length;
      }
      case 'Z': {  // ESC Z m n k dL dH d: another family's 2D code
        NEED(6);
        return 7 + at(5) + 256 * at(6);
      }
    }
  } else if (lead == 0x1C) {
    if (letter == '2') return 4 + 72;  // FS 2 c1 c2 d1 .. d72: a user Kanji
    if (letter == 'q') {               // FS q n [xL xH yL yH d1 .. dk] ...
      NEED(2);
      uint64_t length = 3;
      for (uint64_t image = 0; image < at(2); image++) {
        NEED(length + 3);
        const uint64_t x = at(length) + 256 * at(length + 1), y = at(length + 2) + 256 * at(length + 3);
        length += 4 + x * y * 8;
      }
      return length;
    }
  } else if (lead == 0x1D) {
    switch (letter) {
      case 'V': {  // GS V m, and GS V m n for the cuts that feed first
        NEED(2);
        const uint64_t m = at(2);
        return m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104 ? 4 : 3;
      }
      case 'v': {  // GS v 0 m xL xH yL yH d1 .. dk
        NEED(7);
        return 8 + (at(4) + 256 * at(5)) * (at(6) + 256 * at(7));
      }
      case '*': {  // GS * x y d1 .. d(x * y * 8)
        NEED(3);
        return 4 + at(2) * at(3) * 8;
      }
      case 'k': {  // GS k m d1 .. dk NUL (m 0 to 6), GS k m n d1 .. dn (m 65 on)
        NEED(2);
        if (at(2) >= 65) {
          NEED(3);
          return 4 + at(3);
        }
        for (size_t i = 3; i < 3 + 256; i++) {
          NEED(i);
          if (at(i) == 0) return i + 1;
        }
        return 3 + 256;
      }
    }
  } else {
    return kUnknown;
  }
#undef NEED
  return uint64_t(FixedLength(lead, letter));
}

std::string Name(std::string_view s, size_t pos) {
  auto shown = [](unsigned char c) {
    char text[8];
    if (c >= 0x21 && c < 0x7F) snprintf(text, sizeof text, "%c", c);
    else snprintf(text, sizeof text, "%02X", c);
    return std::string(text);
  };
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  const bool more = pos + 1 < s.size();
  const unsigned char letter = more ? static_cast<unsigned char>(s[pos + 1]) : 0;
  if (lead == 0x10) {
    const char* name = letter == 0x04 ? "DLE EOT" : letter == 0x05 ? "DLE ENQ" : letter == 0x14 ? "DLE DC4" : "DLE";
    return name;
  }
  std::string name = lead == 0x1B ? "ESC" : lead == 0x1C ? "FS" : lead == 0x1D ? "GS" : shown(lead);
  if (!more) return name;
  name += " " + (letter == ' ' ? std::string("SP") : shown(letter));
  // The forms with a function letter: GS ( k, GS 8 L, GS v 0.
  if ((letter == '(' || (lead == 0x1D && (letter == '8' || letter == 'v'))) && pos + 2 < s.size())
    name += " " + shown(static_cast<unsigned char>(s[pos + 2]));
  return name;
}

}  // namespace escpos
