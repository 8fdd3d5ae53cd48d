// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The line of "tarkel-printer-app status": PAPPL 1.3.1 prints the printer's
// (or the server's) reasons straight after the date of its state, with no
// space ("idle since Mon, 04 Jan 2027 09:20:41 GMTmedia-empty.").  PAPPL
// prints every line of its sub-commands through one function, which goes
// through the dynamic linker; the definition here stands in for it, puts a
// colon between the date and the reasons of that one line and prints every
// other line as PAPPL does.  PAPPL's own never reads a message catalog (its
// loading is left out in 1.3.1), so its lines are the English ones as
// given, and so are these.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pappl/symbols.h"

namespace {

// PAPPL's words for the state line: the state, the date it began, the
// reasons run together after it.
constexpr char kStateLine[] = "Running, %s since %s%s.";

}  // namespace

void _papplLocPrintf(FILE* fp, const char* message, ...) {
  va_list ap;
  va_start(ap, message);
  if (strcmp(message, kStateLine) == 0) {
    const char* state = va_arg(ap, const char*);
    const char* since = va_arg(ap, const char*);
    const char* reasons = va_arg(ap, const char*);
    if (reasons && *reasons)
      fprintf(fp, "Running, %s since %s: %s.\n", state, since, reasons);
    else
      fprintf(fp, "Running, %s since %s.\n", state, since);
  } else {
    vfprintf(fp, message, ap);
    putc('\n', fp);
  }
  va_end(ap);
}
