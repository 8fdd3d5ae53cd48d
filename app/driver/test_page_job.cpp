// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "driver/test_page_job.h"

#include <unistd.h>

#include <cstring>

int OpenTestPageFile(pappl_printer_t* printer, char* buffer, size_t bufsize, const char* mode) {
  return papplPrinterOpenFile(printer, buffer, bufsize, nullptr, "testpage", "png", mode);
}

bool IsTestPage(pappl_job_t* job) {
  const char* document = papplJobGetFilename(job);
  if (!document) return false;
  // Mode "r" names the file whether or not it is there.
  char path[1024];
  const int fd = OpenTestPageFile(papplJobGetPrinter(job), path, sizeof path, "r");
  if (fd >= 0) close(fd);
  return *path && strcmp(path, document) == 0;
}
