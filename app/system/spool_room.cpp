// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "system/spool_room.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The spool folder's free room, in bytes.
unsigned long long SpoolRoom(const App& app) {
  struct statvfs disk;
  if (statvfs(app.spool_dir.c_str(), &disk) != 0) return ~0ull;
  return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
}

// Whether the printers take no new jobs for want of room, since when, and
// those that this disabled (one an administrator disabled stays so).
std::mutex spool_mutex;
bool spool_full = false;
Clock::time_point spool_full_since;
std::vector<int> disabled_for_room;

// A printer that takes no new jobs while the spool folder is short of
// room, with spool_mutex held: also one added, or enabled again, since the
// folder ran short.
void DisableForRoom(pappl_printer_t* printer) {
  if (!papplPrinterIsAcceptingJobs(printer)) return;
  disabled_for_room.push_back(papplPrinterGetID(printer));
  papplPrinterDisable(printer);
  papplPrinterSetReasons(printer, PAPPL_PREASON_SPOOL_AREA_FULL, PAPPL_PREASON_NONE);
}

// The spool folder short of room, or with room again: the printers stop or
// start taking jobs.  A request while it is short finds its printer
// stopped too.
void SpoolFull(pappl_system_t* system, const App& app, bool full, unsigned long long room,
               pappl_printer_t* requested = nullptr) {
  std::lock_guard<std::mutex> lock(spool_mutex);
  if (full && spool_full && requested) DisableForRoom(requested);
  if (full == spool_full) return;
  spool_full = full;
  spool_full_since = Clock::now();
  if (full)
    papplLog(system, PAPPL_LOGLEVEL_ERROR,
             "The spool folder %s has %.1f MB free, less than the %.1f MB it keeps: no new jobs until there is room.",
             app.spool_dir.c_str(), room / 1e6, app.spool_reserve / 1e6);
  else
    papplLog(system, PAPPL_LOGLEVEL_INFO, "The spool folder has room again: the printers take jobs.");
  std::vector<int> ids = full ? PrinterIds(system) : disabled_for_room;
  if (full) disabled_for_room.clear();
  for (int id : ids) {
    pappl_printer_t* printer = papplSystemFindPrinter(system, nullptr, id, nullptr);
    if (!printer) continue;
    if (full) {
      DisableForRoom(printer);
    } else {
      papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_SPOOL_AREA_FULL);
      papplPrinterEnable(printer);
    }
  }
}

}  // namespace

bool SpoolHasRoomFor(pappl_system_t* system, const App& app, pappl_printer_t* requested, off_t length) {
  const unsigned long long room = SpoolRoom(app);
  if (room >= app.spool_reserve + static_cast<unsigned long long>(std::max<off_t>(length, 0))) return true;
  SpoolFull(system, app, true, room, requested);
  return false;
}

void WatchSpoolRoom(pappl_system_t* system, const App& app) {
  const unsigned long long room = SpoolRoom(app);
  bool full, settled;
  {
    std::lock_guard<std::mutex> lock(spool_mutex);
    full = spool_full;
    settled = Clock::now() - spool_full_since > std::chrono::seconds(1);
  }
  if (!full && room < app.spool_reserve) SpoolFull(system, app, true, room);
  else if (full && settled && room >= app.spool_reserve) SpoolFull(system, app, false, room);
}
