// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "job/state_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pappl/symbols.h"
#include "job/print_queue.h"

namespace {

std::mutex save_mutex;                  // one save at a time: PAPPL's loop or the stop
std::set<std::pair<int, int>> cut_short;  // (printer id, job id) from the last run
std::mutex cut_short_mutex;
std::atomic<bool> loading{false};     // PAPPL loads the saved state now

using Clock = std::chrono::steady_clock;
// The whole state is saved at most this often: what happens between two
// saves is in the journal.
constexpr auto kSaveInterval = std::chrono::seconds(1);
std::mutex due_mutex;
bool save_due = false;  // PAPPL's state changed since the last save
bool journaled = false;  // the journal has had a line since the last save
Clock::time_point last_save{};

// The journal beside the state: a line for each job taken (its document
// in, its client answered) and each job ended, appended before PAPPL goes
// on, so that a crash between two saves of the whole state loses neither.
// A save starts a new journal and removes the one before once the state
// is written.
std::mutex journal_mutex;
int journal_fd = -1;

// A job's attributes as PAPPL made them from its request, by job id and
// printer id, until its document is in and they are written.
thread_local ipp_t* new_job_attributes = nullptr;
std::mutex attributes_mutex;
std::map<std::pair<int, int>, ipp_t*> job_attributes;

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

std::string WholeFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream whole;
  if (in) whole << in.rdbuf();
  return whole.str();
}

std::string JournalPath() { return StatePath() + ".journal"; }
std::string OldJournalPath() { return StatePath() + ".journal.old"; }

// PAPPL's main loop saves after each change.  A change that the journal
// holds (a job taken or ended) within a second of the last save is saved
// with the next (SaveStateWhenDue), so that a long queue is not written
// whole for each job; any other change (a printer added, its defaults) is
// saved at once.
bool SaveCallback(pappl_system_t* system, void*) {
  {
    std::lock_guard<std::mutex> lock(due_mutex);
    save_due = true;
    if (journaled && Clock::now() - last_save < kSaveInterval) return true;
  }
  SaveServerState(system);
  return true;
}

// A value as PAPPL's state file writes it: quoted, with a backslash before
// a quote or a backslash.  A control character (a client's job name may
// hold a line feed) becomes a space, so that no value can end its line.
std::string Quoted(const char* value) {
  std::string quoted = "\"";
  for (const char* c = value ? value : ""; *c; c++) {
    if (*c == '"' || *c == '\\') quoted += '\\';
    quoted += (static_cast<unsigned char>(*c) < ' ' || *c == 0x7F) ? ' ' : *c;
  }
  return quoted + "\"";
}

// Appends a line to the journal, whole, in one write.  A write that the
// disk takes only in part is taken back, so that the next line does not
// run into what is left of it.
void Journal(const std::string& line) {
  {
    std::lock_guard<std::mutex> due(due_mutex);
    journaled = true;
  }
  std::lock_guard<std::mutex> lock(journal_mutex);
  if (journal_fd < 0) journal_fd = open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const off_t end = journal_fd < 0 ? -1 : lseek(journal_fd, 0, SEEK_END);
  const ssize_t written = journal_fd < 0 ? -1 : write(journal_fd, line.data(), line.size());
  if (written == ssize_t(line.size())) return;
  const int error = written < 0 ? errno : ENOSPC;
  papplLog(nullptr, PAPPL_LOGLEVEL_ERROR, "Unable to write %s: %s", JournalPath().c_str(), strerror(error));
  if (written > 0 && (end < 0 || ftruncate(journal_fd, end) != 0))
    papplLog(nullptr, PAPPL_LOGLEVEL_ERROR, "Unable to take back a part of a line of %s: %s", JournalPath().c_str(),
             strerror(errno));
}

// A new journal for what happens from now on; the one before stays as the
// old journal until the state that holds it is written.
void StartNewJournal() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  if (journal_fd >= 0) close(journal_fd);
  journal_fd = -1;
  if (access(JournalPath().c_str(), F_OK) != 0) return;
  // An old journal that a failed save left holds what is older still.
  const std::string both = WholeFile(OldJournalPath()) + WholeFile(JournalPath()), temp = OldJournalPath() + ".new";
  std::ofstream out(temp);
  out << both;
  out.close();
  if (out && rename(temp.c_str(), OldJournalPath().c_str()) == 0) unlink(JournalPath().c_str());
}

// The options of a line of the state file or the journal after its first
// word, as PAPPL reads them.
struct Options {
  explicit Options(const std::string& line) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) count = cupsParseOptions(line.c_str() + space + 1, 0, &options);
  }
  ~Options() { cupsFreeOptions(count, options); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  const char* Get(const char* name) const { return cupsGetOption(name, count, options); }
  int Number(const char* name) const { return Get(name) ? atoi(Get(name)) : 0; }
  int count = 0;
  cups_option_t* options = nullptr;
};

// What the journals say of one printer's jobs: the job lines of the jobs
// taken, and the end of those that ended, by job id.
struct Journaled {
  std::map<int, std::string> taken;
  std::map<int, std::string> ended;  // state, completed and imcompleted, as options
};

std::map<int, Journaled> ReadJournals() {
  std::map<int, Journaled> printers;
  std::istringstream lines(WholeFile(OldJournalPath()) + WholeFile(JournalPath()));
  for (std::string line; std::getline(lines, line);) {
    const Options options(line);
    const int printer = options.Number("printer"), id = options.Number("id");
    if (printer <= 0 || id <= 0) continue;  // a line cut short by a crash
    const size_t state = line.find(" state=");
    if (state == std::string::npos) continue;
    if (line.compare(0, 4, "Job ") == 0) {
      // The line PAPPL's state file would have, less the printer.
      const std::string key = " printer=" + Quoted(options.Get("printer"));
      std::string job = line;
      if (const size_t at = job.find(key); at != std::string::npos) job.erase(at, key.size());
      printers[printer].taken[id] = job;
    } else if (line.compare(0, 6, "Ended ") == 0 && options.Number("state") >= IPP_JSTATE_CANCELED) {
      printers[printer].ended[id] = line.substr(state);
    }
  }
  return printers;
}

// A job line of the state file with the options of an end in place of its
// own.
std::string Ended(const std::string& job, const std::string& end) {
  const Options old(job), ended(end);
  std::string line = "Job";
  for (int i = 0; i < old.count; i++) {
    const std::string name = old.options[i].name;
    if (name == "state" || name == "completed" || name == "imcompleted" || name == "state_reasons") continue;
    line += " " + name + "=" + Quoted(old.options[i].value);
  }
  for (int i = 0; i < ended.count; i++) line += " " + std::string(ended.options[i].name) + "=" + Quoted(ended.options[i].value);
  return line;
}

// The state file with what the journals add: each job taken that the
// state does not hold, or holds without its document (and the printer's
// next job id past it), and the end of each job that the state still
// shows waiting or printing.
std::string WithJournals(const std::string& state, int& added, int& ended) {
  std::map<int, Journaled> journals = ReadJournals();
  if (journals.empty()) return state;
  std::istringstream in(state);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ostringstream out;
  Journaled* printer = nullptr;
  std::set<int> present;
  size_t next_id_line = 0;
  int next_id = 0;
  std::vector<std::string> merged;
  for (const std::string& line : lines) {
    if (line.compare(0, 9, "<Printer ") == 0) {
      const Options options(line.substr(0, line.size() - 1));
      printer = &journals[options.Number("id")];
      present.clear();
      next_id_line = 0;
    } else if (printer && line == "</Printer>") {
      int highest = 0;
      for (const auto& [id, job] : printer->taken) {
        highest = std::max(highest, id);
        if (present.count(id)) continue;
        const auto end = printer->ended.find(id);
        merged.push_back(end == printer->ended.end() ? job : Ended(job, end->second));
        added++;
      }
      if (next_id_line && highest >= next_id) merged[next_id_line] = "NextJobId " + std::to_string(highest + 1);
      printer = nullptr;
    } else if (printer && line.compare(0, 10, "NextJobId ") == 0) {
      next_id_line = merged.size();
      next_id = atoi(line.c_str() + 10);
    } else if (printer && line.compare(0, 4, "Job ") == 0) {
      const Options options(line);
      const int id = options.Number("id"), job_state = options.Number("state");
      // Saved waiting while its document was still coming (PAPPL would
      // load it aborted, its document gone): the journal's line, which has
      // the document, is the newer.  An ended job's line keeps its end.
      if (!options.Get("filename") && job_state < IPP_JSTATE_CANCELED && printer->taken.count(id)) continue;
      present.insert(id);
      const auto end = printer->ended.find(id);
      if (end != printer->ended.end() && job_state < IPP_JSTATE_CANCELED) {
        merged.push_back(Ended(line, end->second));
        ended++;
        continue;
      }
    }
    merged.push_back(line);
  }
  for (const std::string& line : merged) out << line << '\n';
  return out.str();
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

namespace {

// The files of jobs that the state does not hold as waiting or printing,
// left in the spool folder by a crash: PAPPL removes a job's files once
// it ends, and knows nothing of these.
void RemoveLeftFiles(pappl_system_t* system, const std::string& spool) {
  std::set<std::pair<int, int>> active;
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t* printer, void* data) {
        papplPrinterIterateActiveJobs(
            printer,
            [](pappl_job_t* job, void* data) {
              static_cast<std::set<std::pair<int, int>>*>(data)->insert(
                  {papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)});
            },
            data, 1, 0);
      },
      &active);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(spool, error)) {
    int printer = 0, job = 0;
    const std::string name = entry.path().filename().string();
    if (sscanf(name.c_str(), "p%5dj%9d-", &printer, &job) != 2 || active.count({printer, job})) continue;
    papplLog(system, PAPPL_LOGLEVEL_INFO, "Removing %s: no job waits for it.", name.c_str());
    std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace

void LoadServerState(pappl_system_t* system, const std::string& spool) {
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
    int added = 0, ended = 0;
    const std::string merged = WithJournals(state.str(), added, ended);
    if (interrupted || added || ended) {
      // Written beside it and renamed, so that a crash now loses nothing.
      const std::string temp = path + ".new";
      std::ofstream out(temp);
      out << merged;
      out.close();
      std::error_code error;
      if (out) std::filesystem::rename(temp, path, error);
      if (!out || error)
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to write %s: %s", temp.c_str(),
                 error ? error.message().c_str() : "the file could not be written whole");
      if (interrupted)
        papplLog(system, PAPPL_LOGLEVEL_WARN, "%d job(s) were printing when the server stopped: pending again.",
                 interrupted);
      if (added || ended)
        papplLog(system, PAPPL_LOGLEVEL_WARN,
                 "The journal holds %d job(s) taken and %d ended since the state was last saved.", added, ended);
    }
    ReadSendingNotes(system);
    loading = true;
    papplSystemLoadState(system, path.c_str());
    loading = false;
    RemoveLeftFiles(system, spool);
  }
  papplSystemSetSaveCallback(system, SaveCallback, nullptr);
  SaveServerState(system);
}

// Written beside the old state and renamed over it, so that a crash in the
// middle of a save leaves the old state whole.  PAPPL does not say when a
// write fails, so a save that filled the disk is not trusted either.  The
// journal starts anew first: what it held is in this state once written.
void SaveServerState(pappl_system_t* system) {
  std::lock_guard<std::mutex> lock(save_mutex);
  {
    std::lock_guard<std::mutex> due(due_mutex);
    save_due = journaled = false;
    last_save = Clock::now();
  }
  StartNewJournal();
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
  if (rename(temp.c_str(), path.c_str()) != 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to save the state in %s: %s", path.c_str(), strerror(errno));
    return;
  }
  unlink(OldJournalPath().c_str());
}

void SaveStateWhenDue(pappl_system_t* system) {
  {
    std::lock_guard<std::mutex> lock(due_mutex);
    if (!save_due || Clock::now() - last_save < kSaveInterval) return;
  }
  SaveServerState(system);
}

void NoteNewJobAttributes(ipp_t* attributes) { new_job_attributes = attributes; }

void NoteJobCreatedForJournal(pappl_job_t* job) {
  if (!new_job_attributes) return;
  std::lock_guard<std::mutex> lock(attributes_mutex);
  job_attributes[{papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)}] = new_job_attributes;
  new_job_attributes = nullptr;
}

void NoteJobEnded(pappl_job_t* job) {
  // PAPPL may hold the job's lock: only its lockless getters.  A cancel of
  // a job that prints or takes its document in tells of the job's end at
  // once, while the job goes on until it stops: its end is told again then.
  const ipp_jstate_t state = papplJobGetState(job);
  if (state < IPP_JSTATE_CANCELED) return;
  const int printer = papplPrinterGetID(papplJobGetPrinter(job)), id = papplJobGetID(job);
  {
    std::lock_guard<std::mutex> lock(attributes_mutex);
    job_attributes.erase({printer, id});
  }
  const time_t completed = papplJobGetTimeCompleted(job);
  Journal("Ended printer=\"" + std::to_string(printer) + "\" id=\"" + std::to_string(id) + "\" state=\"" +
          std::to_string(int(state)) + "\" completed=\"" +
          std::to_string(completed ? completed : time(nullptr)) + "\" imcompleted=\"" +
          std::to_string(papplJobGetImpressionsCompleted(job)) + "\"\n");
}

namespace {
bool WriteAttributes(pappl_job_t* job);
void JournalTaken(pappl_job_t* job, bool attributes_written);
}  // namespace

// A job's document is in: PAPPL submits it, and its client is answered
// next.  The job goes into the journal first, with its attributes where
// PAPPL's save would put them, so that a crash from now on loses it not.
// The attributes are written before PAPPL submits the job, while no other
// thread reads them yet.  A job whose attributes were not noted (made
// without a request) is saved with the whole state.
extern "C" void _papplJobSubmitFile(pappl_job_t* job, const char* filename) {
  using Submit = void (*)(pappl_job_t*, const char*);
  const Submit pappl_submit = PapplFunction<Submit>(PapplSymbol::kJobSubmitFile);
  if (!pappl_submit) return;
  KeepHeld(job, true);
  const bool attributes_written = WriteAttributes(job);
  pappl_submit(job, filename);
  JournalTaken(job, attributes_written);
  KeepHeld(job, false);
}

namespace {

// The job's attributes, as PAPPL made them from its request, beside its
// document; false when they were not noted or could not be written.
bool WriteAttributes(pappl_job_t* job) {
  const int printer = papplPrinterGetID(papplJobGetPrinter(job)), id = papplJobGetID(job);
  ipp_t* attributes = nullptr;
  {
    std::lock_guard<std::mutex> lock(attributes_mutex);
    const auto kept = job_attributes.find({printer, id});
    if (kept != job_attributes.end()) attributes = kept->second, job_attributes.erase(kept);
  }
  if (!attributes) return false;
  char file[1024] = "";
  const int fd = papplJobOpenFile(job, file, sizeof file, nullptr, "ipp", "w");
  if (fd < 0 || ippWriteFile(fd, attributes) != IPP_STATE_DATA) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to write %s: %s", file, strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// The journal's line for a job just submitted, or the whole state saved
// when its attributes are not beside its document.
void JournalTaken(pappl_job_t* job, bool attributes_written) {
  const int printer = papplPrinterGetID(papplJobGetPrinter(job)), id = papplJobGetID(job);
  ipp_jstate_t state = papplJobGetState(job);
  if (state >= IPP_JSTATE_STOPPED || !papplJobGetFilename(job)) return;
  if (!attributes_written) {
    SaveServerState(papplPrinterGetSystem(papplJobGetPrinter(job)));
    return;
  }
  // A job that waits for its turn loads pending, and is held for its turn
  // again: the queue may have let it go meanwhile, and its hold with it.
  // One that its client holds loads held.  One that PAPPL started at once
  // (a job from the local socket, which the queue does not hold) loads
  // pending too, as a job that was printing when the server stopped.
  const char* hold = ippGetString(papplJobGetAttribute(job, "job-hold-until"), 0, nullptr);
  pappl_jreason_t reasons = papplJobGetReasons(job);
  if (state == IPP_JSTATE_HELD && hold && strcmp(hold, kQueuedHold) == 0) {
    state = IPP_JSTATE_PENDING;
    reasons = pappl_jreason_t(reasons & ~PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED);
  } else if (state == IPP_JSTATE_PROCESSING) {
    state = IPP_JSTATE_PENDING;
  }
  std::string line = "Job printer=\"" + std::to_string(printer) + "\" created=\"" +
                     std::to_string(papplJobGetTimeCreated(job)) + "\" filename=" + Quoted(papplJobGetFilename(job)) +
                     " format=" + Quoted(papplJobGetFormat(job)) + " id=\"" + std::to_string(id) +
                     "\" name=" + Quoted(papplJobGetName(job)) + " state=\"" + std::to_string(int(state)) + "\"";
  if (reasons) line += " state_reasons=\"" + std::to_string(unsigned(reasons)) + "\"";
  Journal(line + " username=" + Quoted(papplJobGetUsername(job)) + "\n");
}

}  // namespace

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
