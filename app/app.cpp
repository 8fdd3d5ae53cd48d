// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include <strings.h>

#include "app.h"

// Gathers IPP attributes and printer ids into vectors first, so that callers can work through the
// result, and even delete the attributes in it, without upsetting the iteration of libcups or
// PAPPL.
std::vector<ipp_attribute_t*> AttributesNamed(ipp_t* ipp, const char* name) {
  std::vector<ipp_attribute_t*> found;
  // Separators between groups have no name, hence the null check.
  for (ipp_attribute_t* attr = ippFirstAttribute(ipp); attr; attr = ippNextAttribute(ipp))
    if (ippGetName(attr) && strcasecmp(ippGetName(attr), name) == 0) found.push_back(attr);
  return found;
}

std::vector<int> PrinterIds(pappl_system_t* system) {
  std::vector<int> ids;
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t* printer, void* ids) {
        static_cast<std::vector<int>*>(ids)->push_back(papplPrinterGetID(printer));
      },
      &ids);
  return ids;
}
