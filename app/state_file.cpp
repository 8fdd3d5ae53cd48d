// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "state_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

std::mutex save_mutex;                  // one save at a time: PAPPL's loop or the stop
std::set<std::pair<int, int>> cut_short;  // (printer id, job id) from the last run
std::mutex cut_short_mutex;
std::atomic<bool> loading{false};     // PAPPL loads the saved state now

// Where PAPPL's main loop keeps the state of tarkel-printer-app: the snap's
// common folder (the application's state folder when it runs as root),
// else the user's configuration folder.
std::string StatePath() {
  const char* name = "tarkel-printer-app.state";
  if (const char* common = getenv("SNAP_COMMON"); common && access(common, X_OK) == 0)
    return std::string(common) + "/" + name;
  if (const char* config = getenv("XDG_CONFIG_HOME"); config && access(config, X_OK) == 0)
    return std::string(config) + "/" + name;
  if (const char* home = getenv("HOME")) {
    std::error_code ignored;
    std::filesystem::create_directories(std::string(home) + "/.config", ignored);
    return std::string(home) + "/.config/" + name;
  }
  return std::string(papplGetTempDir()) + "/tarkel-printer-app" + std::to_string(getuid()) + ".state";
}

// The note of the job on its way to a printer.
std::string SendingPath(int printer_id) { return StatePath() + ".sending-p" + std::to_string(printer_id); }

bool SaveCallback(pappl_system_t* system, void*) {
  SaveServerState(system);
  return true;
}

// A "Job" line of the state file with state="5" (processing) made
// state="3" (pending).  PAPPL writes each value quoted, with \ before a
// quote or a backslash inside it.
std::string PendingAgain(const std::string& line) {
  const std::string key = " state=\"5\"";
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\\' && quoted) {
      i++;
      continue;
    }
    if (line[i] == '"') quoted = !quoted;
    if (!quoted && line.compare(i, key.size(), key) == 0)
      return line.substr(0, i) + " state=\"3\"" + line.substr(i + key.size());
  }
  return line;
}

// The notes that the last run left: which job was on its way to which
// printer.  They are read once and removed.
void ReadSendingNotes(pappl_system_t* system) {
  const std::filesystem::path state = StatePath();
  const std::string prefix = state.filename().string() + ".sending-p";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(state.parent_path(), error)) {
    const std::string file = entry.path().filename().string();
    if (file.compare(0, prefix.size(), prefix) != 0) continue;
    const int printer_id = atoi(file.c_str() + prefix.size());
    int job_id = 0;
    std::ifstream(entry.path()) >> job_id;
    if (printer_id > 0 && job_id > 0) {
      std::lock_guard<std::mutex> lock(cut_short_mutex);
      cut_short.insert({printer_id, job_id});
      papplLog(system, PAPPL_LOGLEVEL_WARN, "Job %d was on its way to printer %d when the server stopped.", job_id,
               printer_id);
    }
    std::filesystem::remove(entry.path(), error);
  }
}

// The saved attributes of a job, read into the job's own, which PAPPL has
// just made: each saved attribute replaces the job's of its name, but for
// the URIs, which PAPPL makes from the server's address as it is now.  A
// file that earlier runs saved with a name more than once holds the
// job's first value last.
void MergeSaved(ipp_t* job, ipp_t* saved) {
  static const std::set<std::string> remade = {"job-uri", "job-printer-uri"};
  std::map<std::string, int> left;
  for (ipp_attribute_t* a = ippFirstAttribute(saved); a; a = ippNextAttribute(saved))
    if (ippGetName(a)) left[ippGetName(a)]++;
  for (ipp_attribute_t* a = ippFirstAttribute(saved); a; a = ippNextAttribute(saved)) {
    if (!ippGetName(a)) continue;
    const std::string name = ippGetName(a);
    if (--left[name] > 0) continue;
    ipp_attribute_t* own = ippFindAttribute(job, name.c_str(), IPP_TAG_ZERO);
    if (own && remade.count(name)) continue;
    for (; own; own = ippFindAttribute(job, name.c_str(), IPP_TAG_ZERO)) ippDeleteAttribute(job, own);
    ippCopyAttribute(job, a, 0);
  }
}

}  // namespace

// PAPPL 1.3.1 loads a job that waits by making it anew, with its id, URIs,
// UUID, name and user, and then reading its saved attributes into it,
// which hold all of these already: every start added another of each, and
// the next save kept them.  PAPPL reads them with ippReadFile, which it
// calls only there; while the state loads, the saved attributes take the
// place of PAPPL's instead.
extern "C" ipp_state_t ippReadFile(int fd, ipp_t* ipp) {
  using Read = ipp_state_t (*)(int, ipp_t*);
  static const Read cups_read = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "ippReadFile"));
  if (!cups_read) return IPP_STATE_ERROR;
  if (!loading || !ipp) return cups_read(fd, ipp);
  ipp_t* saved = ippNew();
  const ipp_state_t state = cups_read(fd, saved);
  MergeSaved(ipp, saved);
  ippDelete(saved);
  return state;
}

void LoadServerState(pappl_system_t* system) {
  const std::string path = StatePath();
  std::ifstream in(path);
  if (in) {
    std::ostringstream state;
    int interrupted = 0;
    for (std::string line; std::getline(in, line);) {
      const std::string pending = line.compare(0, 4, "Job ") == 0 ? PendingAgain(line) : line;
      interrupted += pending != line;
      state << pending << '\n';
    }
    in.close();
    if (interrupted) {
      // Written beside it and renamed, so that a crash now loses nothing.
      const std::string temp = path + ".new";
      std::ofstream out(temp);
      out << state.str();
      out.close();
      std::error_code error;
      if (out) std::filesystem::rename(temp, path, error);
      if (!out || error)
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to write %s: %s", temp.c_str(),
                 error ? error.message().c_str() : "the file could not be written whole");
      else
        papplLog(system, PAPPL_LOGLEVEL_WARN, "%d job(s) were printing when the server stopped: pending again.",
                 interrupted);
    }
    ReadSendingNotes(system);
    loading = true;
    papplSystemLoadState(system, path.c_str());
    loading = false;
  }
  papplSystemSetSaveCallback(system, SaveCallback, nullptr);
}

// Written beside the old state and renamed over it, so that a crash in the
// middle of a save leaves the old state whole.  PAPPL does not say when a
// write fails, so a save that filled the disk is not trusted either.
void SaveServerState(pappl_system_t* system) {
  std::lock_guard<std::mutex> lock(save_mutex);
  const std::string path = StatePath(), temp = path + ".new";
  errno = 0;
  const bool saved = papplSystemSaveState(system, temp.c_str());
  const int error = errno;
  struct statvfs disk = {};
  const bool full = saved && statvfs(temp.c_str(), &disk) == 0 && disk.f_bavail == 0;
  if (!saved || full) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to save the state in %s: %s", temp.c_str(),
             full ? "the disk is full" : error ? strerror(error) : "the file cannot be created");
    unlink(temp.c_str());
    return;
  }
  if (rename(temp.c_str(), path.c_str()) != 0)
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to save the state in %s: %s", path.c_str(), strerror(errno));
}

void NoteSending(pappl_job_t* job) {
  const std::string path = SendingPath(papplPrinterGetID(papplJobGetPrinter(job)));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Unable to write %s: %s", path.c_str(), strerror(errno));
    return;
  }
  const std::string id = std::to_string(papplJobGetID(job)) + "\n";
  const ssize_t written = write(fd, id.data(), id.size());
  if (written < 0)
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Unable to write %s: %s", path.c_str(), strerror(errno));
  else if (size_t(written) != id.size())
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Unable to write %s: the disk took %zd of %zu bytes", path.c_str(), written,
                id.size());
  close(fd);
}

void NoteSent(pappl_job_t* job) {
  unlink(SendingPath(papplPrinterGetID(papplJobGetPrinter(job))).c_str());
  std::lock_guard<std::mutex> lock(cut_short_mutex);
  cut_short.erase({papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)});
}

bool WasCutShort(pappl_job_t* job) {
  std::lock_guard<std::mutex> lock(cut_short_mutex);
  return cut_short.count({papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)}) > 0;
}
