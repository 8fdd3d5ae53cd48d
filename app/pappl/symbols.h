// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// PAPPL's functions that the application stands in for (its definitions
// take PAPPL's calls through the dynamic linker and hand them on to
// PAPPL's own) or calls although no header of PAPPL declares them.
// pappl/checks.cpp lists their names, finds PAPPL's definitions and checks
// at the server's start that each is there and bound as the mends need
// (app/pappl/README.md says why each is used).
#pragma once

#include "app.h"

enum class PapplSymbol {
  // Stood in for.
  kLog,
  kLogClient,
  kLogJob,
  kLogPrinter,
  kJobSetMessage,
  kJobCopyAttributesNoLock,
  kJobValidateDocumentAttributes,
  kDeviceList,
  kDeviceOpen,
  kSubscriptionIPPGetNotifications,
  kJobGetName,
  kJobGetUsername,
  kCopyAttributes,
  kJobCopyStateNoLock,
  kJobSubmitFile,
  kLocPrintf,
  // Called.
  kPrinterWebHome,
  kDeviceAddFileScheme,
  kDeviceAddNetworkSchemes,
  kDeviceAddUSBScheme,
  kCount
};

// PAPPL's own definition of the symbol, the one after the application's
// for a stand-in; null when PAPPL has none.
void* PapplAddress(PapplSymbol symbol);

template <typename Function>
Function PapplFunction(PapplSymbol symbol) {
  return reinterpret_cast<Function>(PapplAddress(symbol));
}

// The application's stand-ins for PAPPL's private functions of these names
// (job_message.cpp, formats.cpp, privacy.cpp, job_state_shown.cpp,
// state_file.cpp, status_line.cpp).
extern "C" void _papplJobCopyAttributesNoLock(pappl_job_t* job, pappl_client_t* client, cups_array_t* ra);
extern "C" void _papplCopyAttributes(ipp_t* to, ipp_t* from, cups_array_t* ra, ipp_tag_t group_tag, int quickcopy);
extern "C" void _papplJobCopyStateNoLock(pappl_job_t* job, ipp_tag_t group_tag, ipp_t* ipp, cups_array_t* ra);
extern "C" void _papplJobSubmitFile(pappl_job_t* job, const char* filename);
extern "C" bool _papplJobValidateDocumentAttributes(pappl_client_t* client);
extern "C" void _papplSubscriptionIPPGetNotifications(pappl_client_t* client);
extern "C" void _papplLocPrintf(FILE* fp, const char* message, ...);
