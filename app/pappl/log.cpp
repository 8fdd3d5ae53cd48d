// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The server's log lines, whole on every glibc.  PAPPL 1.3.1 formats its
// log lines itself (write_log in pappl/log.c) and hands snprintf a
// negative size, wrapped to a huge one, for every number: glibc 2.36
// (Debian 12) writes the number, glibc 2.41 (Debian 13) writes nothing, so
// there the lines lose their numbers ("job-impressions-completed=.",
// "HTTP/. (en)").  PAPPL calls its four log functions through the dynamic
// linker, so the definitions here stand in for them, for the
// application's lines and PAPPL's own: the message is formatted here, its
// control characters written as PAPPL writes those of its %s values, each
// '%' doubled, and PAPPL's own function gets the result as a format
// without arguments, which it copies as it is.
//
// Quotes and backslashes stay as they are: PAPPL escapes them only in %s
// values, which cannot be told apart from the format's own text once the
// line is formatted, and escaping them everywhere would put a backslash
// before the quotes of every format ("printer '%s'").  A quote or a
// backslash cannot start a line of its own; a control character could.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "pappl/symbols.h"

namespace {

// The message formatted, as a format for PAPPL that writes it as it is.
std::string PapplFormat(const char* message, va_list ap) {
  char text[2048];  // PAPPL's own line buffer
  vsnprintf(text, sizeof text, message, ap);
  std::string format;
  for (const char* p = text; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%') {
      format += "%%";
    } else if (c == '\n') {
      format += "\\n";
    } else if (c == '\r') {
      format += "\\r";
    } else if (c == '\t') {
      format += "\\t";
    } else if (c < ' ' || c == 0x7F) {
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", c);
      format += octal;
    } else {
      format += char(c);
    }
  }
  return format;
}

// True when the system logs messages of the level: below it, nothing is
// formatted.
bool Logs(pappl_system_t* system, pappl_loglevel_t level) {
  return !system || level >= papplSystemGetLogLevel(system);
}

// Hands the formatted message to PAPPL's own log function of the symbol,
// for the object (system, client, job or printer) it logs for.
template <typename Object>
void Forward(PapplSymbol symbol, Object* object, pappl_loglevel_t level, const char* message, va_list ap) {
  using Log = void (*)(Object*, pappl_loglevel_t, const char*, ...);
  const std::string format = PapplFormat(message, ap);
  if (const Log log = PapplFunction<Log>(symbol)) log(object, level, format.c_str());
}

}  // namespace

extern "C" void papplLog(pappl_system_t* system, pappl_loglevel_t level, const char* message, ...) {
  if (!message || !Logs(system, level)) return;
  va_list ap;
  va_start(ap, message);
  Forward(PapplSymbol::kLog, system, level, message, ap);
  va_end(ap);
}

extern "C" void papplLogClient(pappl_client_t* client, pappl_loglevel_t level, const char* message, ...) {
  if (!client || !message || !Logs(papplClientGetSystem(client), level)) return;
  va_list ap;
  va_start(ap, message);
  Forward(PapplSymbol::kLogClient, client, level, message, ap);
  va_end(ap);
}

extern "C" void papplLogJob(pappl_job_t* job, pappl_loglevel_t level, const char* message, ...) {
  if (!job || !message || !Logs(papplPrinterGetSystem(papplJobGetPrinter(job)), level)) return;
  va_list ap;
  va_start(ap, message);
  Forward(PapplSymbol::kLogJob, job, level, message, ap);
  va_end(ap);
}

extern "C" void papplLogPrinter(pappl_printer_t* printer, pappl_loglevel_t level, const char* message, ...) {
  if (!printer || !message || !Logs(papplPrinterGetSystem(printer), level)) return;
  va_list ap;
  va_start(ap, message);
  Forward(PapplSymbol::kLogPrinter, printer, level, message, ap);
  va_end(ap);
}
