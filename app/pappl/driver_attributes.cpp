// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PAPPL hands out a printer's driver attributes only as a copy of them all
// (papplPrinterGetDriverAttributes), made under the printer's read lock,
// so while other threads copy them too.  libcups shares a copied
// collection (media-col-database, media-col-ready, ...) by counting its
// users without a lock: two copies or deletes at once can lose a count
// and free the collection twice, which AddressSanitizer saw with many
// clients printing.  The application wants a few plain values of them
// for every job.  libcups's ippCopyAttributes goes through the dynamic
// linker, so the definition here stands in for it: while this thread asks
// for some names, the copy takes only those; every other copy is
// libcups's own.
#include "pappl/driver_attributes.h"

#include <dlfcn.h>

#include <algorithm>

namespace {

thread_local const std::vector<std::string>* wanted = nullptr;

int Wanted(void* names, ipp_t*, ipp_attribute_t* attr) {
  const auto& list = *static_cast<const std::vector<std::string>*>(names);
  const char* name = ippGetName(attr);
  return name && ippGetValueTag(attr) != IPP_TAG_BEGIN_COLLECTION && std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

extern "C" int ippCopyAttributes(ipp_t* dst, ipp_t* src, int quickcopy, ipp_copycb_t cb, void* context) {
  using Copy = int (*)(ipp_t*, ipp_t*, int, ipp_copycb_t, void*);
  static const Copy cups_copy = reinterpret_cast<Copy>(dlsym(RTLD_NEXT, "ippCopyAttributes"));
  if (!cups_copy) return 0;
  if (!wanted || cb) return cups_copy(dst, src, quickcopy, cb, context);
  return cups_copy(dst, src, quickcopy, Wanted, const_cast<std::vector<std::string>*>(wanted));
}

ipp_t* DriverAttributes(pappl_printer_t* printer, const std::vector<std::string>& names) {
  wanted = &names;
  ipp_t* attrs = papplPrinterGetDriverAttributes(printer);
  wanted = nullptr;
  return attrs;
}
