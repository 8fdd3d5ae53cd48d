// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "job/print_queue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/login.h"
#include "system/server_stop.h"
#include "system/spool_room.h"

const char kQueuedHold[] = "tarkel-queued";
const char kSpooledRaster[] = "application/vnd.tarkel-spooled-raster";

namespace {

using Clock = std::chrono::steady_clock;

// A job that ended without a thread of its own (canceled before it
// started, or streamed from a client) frees its printer this long after
// it was seen ended: PAPPL has finished with it by then.
constexpr auto kEndedJobSettles = std::chrono::milliseconds(100);
// A job created without its document (Create-Job) ends when none came
// within the multiple-operation-time-out that PAPPL advertises, with its
// action abort-job; one whose document is on its way in gets this long.
constexpr auto kMultipleOperationTimeOut = std::chrono::seconds(60);
constexpr auto kDocumentComing = std::chrono::minutes(10);

// A job without its document yet: since when, and whether one is on its
// way in (a Print-Job's, or a Send-Document's that began).
struct Awaited {
  Clock::time_point since;
  bool coming = false;
};

// How a job fared in its turn, for a second start of it.
struct TurnOutcome {
  bool done = false, ok = false;
};

// One printer's queue.
struct Queue {
  int current = 0;        // the job PAPPL was given, or that is printing
  bool printing = false;  // a job holds its turn
  int threads = 0;        // PAPPL's job threads for this printer that have not ended
  Clock::time_point current_ended{};  // when current was first seen ended
  std::map<int, TurnOutcome> outcomes;  // by job id
  std::set<int> held;                   // jobs held for their turn
  std::map<int, Awaited> awaited;       // held jobs without their document yet
  std::set<int> unchecked;              // held jobs whose state changed since: held by their client?
  std::set<int> journaling;             // jobs whose attributes are being written: not let go yet
  // Counts the queue's own changes: a plan is made only on a look at
  // PAPPL's jobs taken since the last one, never on one that predates a
  // job's release or hold.
  unsigned generation = 0;
};

std::mutex mutex;
std::condition_variable changed;
std::map<int, Queue> queues;  // by printer id
pappl_system_t* the_system = nullptr;
const App* the_app = nullptr;
void (*after_each_look)(pappl_system_t*) = nullptr;
bool wake = false;          // something for the dispatcher to look at
int turns = 0, parked = 0;  // JobTurns alive, and those parked for the stop
int threads = 0, parked_threads = 0;  // likewise PAPPL's job threads

// A PAPPL job thread's job, so that its end frees the printer.
struct ThreadJob {
  int printer_id, job_id;
};
pthread_key_t thread_key;

void ThreadEnded(void* data) {
  auto* thread = static_cast<ThreadJob*>(data);
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& q = queues[thread->printer_id];
    q.threads--, threads--;
    if (q.current == thread->job_id && !q.printing) q.current = 0;
    q.generation++;
    wake = true;
  }
  changed.notify_all();
  delete thread;
}

// An active job of a printer, as PAPPL shows it.
struct Active {
  int id;
  ipp_jstate_t state;
  bool document;  // its document is in
};

// The printer's active jobs, oldest first.  Only what PAPPL's accessors
// read whole: an attribute of the job may go while it is read.
std::vector<Active> ActiveJobs(pappl_printer_t* printer) {
  std::vector<Active> active;
  papplPrinterIterateActiveJobs(
      printer,
      [](pappl_job_t* job, void* data) {
        static_cast<std::vector<Active>*>(data)->push_back(
            {papplJobGetID(job), papplJobGetState(job), papplJobGetFilename(job) != nullptr});
      },
      &active, 1, 0);
  std::sort(active.begin(), active.end(), [](const Active& a, const Active& b) { return a.id < b.id; });
  return active;
}

// A job that waits for the printer: pending (PAPPL may start it), or held
// for its turn with its document in.
struct Waiting {
  int id;
  bool pending;
};

// What a printer's waiting jobs are, with the queue's lock held.  A job
// held for its turn is forgotten once the snapshot shows it no longer
// held, or it is older than every active job (it ended); one the snapshot
// does not show otherwise may have been created since, and is kept.
struct WaitingList {
  std::vector<Waiting> waiting;  // oldest first
  bool incomplete = false;       // a held job's document is still coming
};

WaitingList WaitingJobs(Queue& q, const std::vector<Active>& active) {
  WaitingList jobs;
  std::map<int, const Active*> by_id;
  for (const Active& job : active) {
    by_id[job.id] = &job;
    if (job.state == IPP_JSTATE_PENDING) {
      jobs.waiting.push_back({job.id, true});
    } else if (job.state == IPP_JSTATE_HELD && q.held.count(job.id) && !q.unchecked.count(job.id) &&
               !q.journaling.count(job.id)) {
      if (job.document) jobs.waiting.push_back({job.id, false});
      else if (const auto awaited = q.awaited.find(job.id); awaited == q.awaited.end() || awaited->second.coming)
        jobs.incomplete = true;
    }
  }
  const int oldest = active.empty() ? 0 : active.front().id;
  for (auto id = q.held.begin(); id != q.held.end();) {
    const auto job = by_id.find(*id);
    const bool gone = job == by_id.end() ? !active.empty() && *id < oldest : job->second->state != IPP_JSTATE_HELD;
    id = gone ? q.held.erase(id) : std::next(id);
  }
  for (auto awaited = q.awaited.begin(); awaited != q.awaited.end();) {
    const auto job = by_id.find(awaited->first);
    const bool gone = job == by_id.end() ? !active.empty() && awaited->first < oldest
                                         : job->second->state != IPP_JSTATE_HELD || job->second->document;
    awaited = gone ? q.awaited.erase(awaited) : std::next(awaited);
  }
  return jobs;
}

// The held jobs whose document did not come in time.
std::vector<int> TimedOut(const Queue& q, const std::vector<Active>& active) {
  std::vector<int> ids;
  const Clock::time_point now = Clock::now();
  for (const Active& job : active) {
    if (job.state != IPP_JSTATE_HELD || job.document) continue;
    const auto awaited = q.awaited.find(job.id);
    if (awaited != q.awaited.end() &&
        now - awaited->second.since >= (awaited->second.coming ? kDocumentComing : kMultipleOperationTimeOut))
      ids.push_back(job.id);
  }
  return ids;
}

// Ends a job that waited in vain for its document.  PAPPL has no public
// way to abort a job that is not printing: it is canceled, its reason
// aborted-by-system and its message saying why.
void EndTimedOut(pappl_printer_t* printer, int id) {
  pappl_job_t* job = papplPrinterFindJob(printer, id);
  if (!job || papplJobGetState(job) != IPP_JSTATE_HELD || papplJobGetFilename(job)) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kMultipleOperationTimeOut).count();
  papplLogJob(job, PAPPL_LOGLEVEL_WARN,
              "No document came within the job's multiple-operation-time-out of %d s: the job is ended.", int(seconds));
  papplJobSetMessage(job, "No document came within %d s: the job is ended.", int(seconds));
  papplJobSetReasons(job, PAPPL_JREASON_ABORTED_BY_SYSTEM, PAPPL_JREASON_NONE);
  papplJobCancel(job);
}

// Holds pending jobs for their turn and lets the first go: PAPPL starts it
// when the printer's last job ends, or at once when none is printing.
void HoldAndRelease(pappl_printer_t* printer, const std::vector<int>& hold, int release) {
  const int printer_id = papplPrinterGetID(printer);
  for (int id : hold)
    if (pappl_job_t* job = papplPrinterFindJob(printer, id);
        job && papplJobGetState(job) == IPP_JSTATE_PENDING && papplJobHold(job, nullptr, kQueuedHold, 0)) {
      std::lock_guard<std::mutex> lock(mutex);
      queues[printer_id].held.insert(id);
      queues[printer_id].generation++;
    }
  if (pappl_job_t* job = release ? papplPrinterFindJob(printer, release) : nullptr;
      job && papplJobGetState(job) == IPP_JSTATE_HELD) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queues[printer_id].held.erase(release);
      queues[printer_id].generation++;
    }
    papplJobRelease(job, nullptr);
  }
}

// What is done with a printer's jobs once the queue's lock is released:
// the pending jobs held for their turn, the held one let go, those whose
// document did not come in time ended; and whether a held job's document
// is still coming.
struct Plan {
  std::vector<int> hold;
  int release = 0;
  bool incomplete = false;
  std::vector<int> timed_out;
};

// Makes the oldest waiting job the printer's current one: let go if the
// queue holds it, every other pending job held for its turn.
void TakeNext(Queue& q, const WaitingList& jobs, Plan& plan) {
  q.current = jobs.waiting[0].id;
  q.current_ended = {};
  q.generation++;
  if (!jobs.waiting[0].pending) plan.release = q.current;
  for (size_t i = 1; i < jobs.waiting.size(); i++)
    if (jobs.waiting[i].pending) plan.hold.push_back(jobs.waiting[i].id);
}

// A plan made on a look at the printer's jobs taken after the queue's last
// change, with the queue's lock held: make_plan is called with the queue
// and the look.
template <typename MakePlan>
Plan PlanOnFreshLook(pappl_printer_t* printer, MakePlan make_plan) {
  const int printer_id = papplPrinterGetID(printer);
  for (;;) {
    unsigned generation;
    {
      std::lock_guard<std::mutex> lock(mutex);
      generation = queues[printer_id].generation;
    }
    const std::vector<Active> active = ActiveJobs(printer);
    std::lock_guard<std::mutex> lock(mutex);
    Queue& q = queues[printer_id];
    if (q.generation == generation) return make_plan(q, active);
  }
}

// The held jobs whose state changed: one that its client holds now (its
// job-hold-until is no longer the queue's) leaves the queue's hold.
void CheckChangedJobs(pappl_printer_t* printer) {
  const int printer_id = papplPrinterGetID(printer);
  std::set<int> unchecked;
  {
    std::lock_guard<std::mutex> lock(mutex);
    unchecked = queues[printer_id].unchecked;
  }
  if (unchecked.empty()) return;
  std::set<int> theirs;
  for (int id : unchecked) {
    pappl_job_t* job = papplPrinterFindJob(printer, id);
    const char* hold = job ? ippGetString(papplJobGetAttribute(job, "job-hold-until"), 0, nullptr) : nullptr;
    if (!job || papplJobGetState(job) != IPP_JSTATE_HELD || !hold || strcmp(hold, kQueuedHold) != 0)
      theirs.insert(id);
  }
  std::lock_guard<std::mutex> lock(mutex);
  Queue& q = queues[printer_id];
  for (int id : unchecked) {
    q.unchecked.erase(id);
    if (theirs.count(id)) q.held.erase(id);
  }
  q.generation++;
}

// Gives the printer its next job when it has none, oldest first, and keeps
// every other waiting job held; true while a held job's document comes.
// (A job taken is in the journal before its client hears so: state_file.h.)
bool DispatchPrinter(pappl_printer_t* printer) {
  CheckChangedJobs(printer);
  const Plan plan = PlanOnFreshLook(printer, [](Queue& q, const std::vector<Active>& active) {
    Plan plan;
    if (ServerStopping()) return plan;
    const WaitingList jobs = WaitingJobs(q, active);
    plan.incomplete = jobs.incomplete;
    plan.timed_out = TimedOut(q, active);
    // The job given to PAPPL frees the printer once it has ended without
    // a thread of its own, or its client holds it before it started.
    if (q.current && !q.printing && q.threads == 0) {
      const auto job = std::find_if(active.begin(), active.end(), [&](const Active& a) { return a.id == q.current; });
      if (job != active.end() && job->state == IPP_JSTATE_HELD && !q.held.count(q.current)) {
        q.current = 0;
      } else if (job == active.end()) {
        const Clock::time_point now = Clock::now();
        if (q.current_ended == Clock::time_point{}) q.current_ended = now;
        else if (now - q.current_ended > kEndedJobSettles) q.current = 0, q.current_ended = {};
      }
    }
    if (q.current != 0 || q.printing || q.threads > 0) {
      for (const Waiting& w : jobs.waiting)
        if (w.pending && w.id != q.current) plan.hold.push_back(w.id);
    } else if (!jobs.waiting.empty()) {
      TakeNext(q, jobs, plan);
    }
    return plan;
  });
  HoldAndRelease(printer, plan.hold, plan.release);
  for (int id : plan.timed_out) EndTimedOut(printer, id);
  return plan.incomplete;
}

// Whether the printer has a job already (given to PAPPL, or printing).
bool Busy(int printer_id) {
  std::lock_guard<std::mutex> lock(mutex);
  const Queue& q = queues[printer_id];
  return q.current != 0 || q.printing || q.threads > 0;
}

// One look at every printer; true while a held job's document comes.  A
// look for a request skips the printers that have a job: none of theirs
// could start now, and the dispatcher looks at them anyway, so that a
// request costs the same however long the queue.
bool Dispatch(bool for_request = false) {
  if (!the_system || !papplSystemIsRunning(the_system) || ServerStopping()) return false;
  WatchSpoolRoom(the_system, *the_app);
  bool incomplete = false;
  for (int id : PrinterIds(the_system))
    if (pappl_printer_t* printer = papplSystemFindPrinter(the_system, nullptr, id, nullptr);
        printer && !(for_request && Busy(id)))
      incomplete |= DispatchPrinter(printer);
  return incomplete;
}

// The dispatcher: woken when a job is created or ends, every 2 ms while a
// document comes in for a held job (PAPPL says nothing when it is in),
// else every 50 ms.
void Dispatcher() {
  bool incomplete = false;
  while (!ServerStopping()) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, incomplete ? std::chrono::milliseconds(2) : std::chrono::milliseconds(50),
                       [] { return wake || ServerStopping(); });
      wake = false;
    }
    incomplete = Dispatch();
    if (!ServerStopping() && after_each_look) after_each_look(the_system);
  }
}

// Whether the document of a Print-Job or Send-Document is PWG or Apple
// raster: as the request names it, or by its first bytes as PAPPL tells.
bool IsRaster(pappl_client_t* client) {
  const char* format =
      ippGetString(ippFindAttribute(papplClientGetRequest(client), "document-format", IPP_TAG_MIMETYPE), 0, nullptr);
  if (format && (strcmp(format, "image/pwg-raster") == 0 || strcmp(format, "image/urf") == 0)) return true;
  if (format && strcmp(format, "application/octet-stream") != 0) return false;
  http_t* http = papplClientGetHTTP(client);
  char start[8];
  return httpGetState(http) == HTTP_STATE_POST_RECV && httpPeek(http, start, sizeof start) == sizeof start &&
         (memcmp(start, "RaS2PwgR", 8) == 0 || memcmp(start, "UNIRAST", 8) == 0);
}

// The operation that the calling thread handles, for PAPPL's events that
// it raises meanwhile.
thread_local ipp_op_t request_operation = IPP_OP_CUPS_INVALID;

// The job that a Send-Document names, by job-id or job-uri.
int RequestedJob(ipp_t* request) {
  if (ipp_attribute_t* id = ippFindAttribute(request, "job-id", IPP_TAG_INTEGER)) return ippGetInteger(id, 0);
  const char* uri = ippGetString(ippFindAttribute(request, "job-uri", IPP_TAG_URI), 0, nullptr);
  const char* last = uri ? strrchr(uri, '/') : nullptr;
  return last ? atoi(last + 1) : 0;
}

}  // namespace

http_status_t QueueRequest(pappl_client_t* client) {
  const ipp_op_t op = papplClientGetOperation(client);
  request_operation = op;
  ipp_t* request = papplClientGetRequest(client);
  pappl_printer_t* printer = papplClientGetPrinter(client);
  http_t* http = papplClientGetHTTP(client);
  if (the_app && (op == IPP_OP_PRINT_JOB || op == IPP_OP_SEND_DOCUMENT) && httpGetState(http) == HTTP_STATE_POST_RECV) {
    if (!SpoolHasRoomFor(the_system, *the_app, printer, httpGetLength2(http)) && op == IPP_OP_SEND_DOCUMENT) {
      papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Refused a document: the spool folder has no room for it.");
      httpFlush(http);
      return HTTP_STATUS_SERVICE_UNAVAILABLE;
    }
  }
  if (request && printer && op == IPP_OP_SEND_DOCUMENT) {
    // Its document is on its way in.
    std::lock_guard<std::mutex> lock(mutex);
    Queue& q = queues[papplPrinterGetID(printer)];
    if (const auto awaited = q.awaited.find(RequestedJob(request)); awaited != q.awaited.end())
      awaited->second = {Clock::now(), true};
  }
  if (request && printer) {
    // The job waits for its turn, unless its client holds it itself or the
    // printer holds new jobs (then PAPPL holds it).
    ipp_attribute_t* hold = ippFindAttribute(request, "job-hold-until", IPP_TAG_ZERO);
    const char* until = hold ? ippGetString(hold, 0, nullptr) : nullptr;
    if ((op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB) && !papplPrinterIsHoldingNewJobs(printer) &&
        !ippFindAttribute(request, "job-hold-until-time", IPP_TAG_ZERO)) {
      if (!hold) ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, kQueuedHold);
      else if (until && strcmp(until, "no-hold") == 0) ippSetString(request, &hold, 0, kQueuedHold);
    }
  }
  Dispatch(true);
  return HTTP_STATUS_CONTINUE;
}

void SpoolRasterDocument(pappl_client_t* client) {
  const ipp_op_t op = papplClientGetOperation(client);
  ipp_t* request = papplClientGetRequest(client);
  if (!request || (op != IPP_OP_PRINT_JOB && op != IPP_OP_SEND_DOCUMENT) || IsLocalSocket(client) || !IsRaster(client))
    return;
  // PAPPL prints by document-format-detected first; it has set it where it
  // recognised the document by its first bytes.
  if (ipp_attribute_t* detected = ippFindAttribute(request, "document-format-detected", IPP_TAG_ZERO))
    ippDeleteAttribute(request, detected);
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_MIMETYPE, "document-format-detected", nullptr, kSpooledRaster);
}

void NoteJobCreated(pappl_job_t* job) {
  // PAPPL holds the job's lock while it tells of it: its attributes stay.
  // A job made by Print-Job has its document on its way in; one made by
  // Create-Job, or loaded without its document, waits for one.
  std::lock_guard<std::mutex> lock(mutex);
  Queue& q = queues[papplPrinterGetID(papplJobGetPrinter(job))];
  if (!papplJobGetFilename(job)) q.awaited[papplJobGetID(job)] = {Clock::now(), request_operation == IPP_OP_PRINT_JOB};
  const char* hold = ippGetString(papplJobGetAttribute(job, "job-hold-until"), 0, nullptr);
  if (hold && strcmp(hold, kQueuedHold) == 0) q.held.insert(papplJobGetID(job));
  q.generation++;
}

void KeepHeld(pappl_job_t* job, bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& q = queues[papplPrinterGetID(papplJobGetPrinter(job))];
    if (keep) q.journaling.insert(papplJobGetID(job));
    else q.journaling.erase(papplJobGetID(job));
    q.generation++;
  }
  if (!keep) WakeQueues();
}

bool WaitsForItsTurn(pappl_job_t* job) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto q = queues.find(papplPrinterGetID(papplJobGetPrinter(job)));
  return q != queues.end() && q->second.held.count(papplJobGetID(job)) && !q->second.unchecked.count(papplJobGetID(job));
}

void NoteJobStateChanged(pappl_job_t* job) {
  // PAPPL may hold the job's lock while it tells of it, and its getters
  // would take it again: the job is looked at by the dispatcher.  The
  // queue's own holds and releases raise no event.
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& q = queues[papplPrinterGetID(papplJobGetPrinter(job))];
    if (!q.held.count(papplJobGetID(job))) return;
    q.unchecked.insert(papplJobGetID(job));
    q.generation++;
  }
  WakeQueues();
}

void QueueLoadedJobs(pappl_system_t* system) {
  // Nothing else runs yet: the jobs' attributes can be read.
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t* printer, void*) {
        std::vector<int> pending;
        papplPrinterIterateActiveJobs(
            printer,
            [](pappl_job_t* job, void* pending) {
              if (papplJobGetState(job) == IPP_JSTATE_PENDING) static_cast<std::vector<int>*>(pending)->push_back(papplJobGetID(job));
              else if (papplJobGetState(job) == IPP_JSTATE_HELD) NoteJobCreated(job);
            },
            &pending, 1, 0);
        HoldAndRelease(printer, pending, 0);
      },
      nullptr);
}

void StartQueues(pappl_system_t* system, const App& app, void (*after_look)(pappl_system_t*)) {
  the_system = system;
  the_app = &app;
  after_each_look = after_look;
  pthread_key_create(&thread_key, ThreadEnded);
  std::thread(Dispatcher).detach();
}

int StopQueues(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.notify_all();
  // Every job's turn has ended or waits for the end, and PAPPL's job
  // threads with them.
  changed.wait_until(lock, deadline, [] { return turns == parked && threads == parked_threads; });
  return parked;
}

void WakeQueues() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    wake = true;
  }
  changed.notify_all();
}

bool JobWaitsFor(pappl_printer_t* printer, int job_id) {
  bool waits = false;
  PlanOnFreshLook(printer, [&](Queue& q, const std::vector<Active>& active) {
    for (const Waiting& w : WaitingJobs(q, active).waiting) waits |= w.id != job_id;
    return Plan{};
  });
  return waits;
}

JobTurn::JobTurn(pappl_job_t* job, bool thread_of_its_own)
    : job_(job),
      printer_(papplJobGetPrinter(job)),
      printer_id_(papplPrinterGetID(printer_)),
      job_id_(papplJobGetID(job)) {
  std::unique_lock<std::mutex> lock(mutex);
  Queue& q = queues[printer_id_];
  turns++;
  if (thread_of_its_own && !pthread_getspecific(thread_key)) {
    pthread_setspecific(thread_key, new ThreadJob{printer_id_, job_id_});
    q.threads++, threads++;
  }
  auto [outcome, first] = q.outcomes.try_emplace(job_id_);
  if (!first) {
    // PAPPL started the job again: never print it twice.
    if (!outcome->second.done) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                  "PAPPL started this job a second time while it prints: the second start waits and then ends.");
      changed.wait(lock, [&] { return outcome->second.done; });
      if (thread_of_its_own) {
        // The first start finishes the job; this thread ends without
        // finishing it a second time.
        turns--;
        lock.unlock();
        changed.notify_all();
        pthread_exit(nullptr);
      }
    } else {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "PAPPL started this job again after it was printed: not printed again.");
    }
    already_printed_ = done_ = true;
    outcome_ = outcome->second.ok;
    return;
  }
  // Keep the outcomes of the last thousand jobs.
  while (!q.outcomes.empty() && q.outcomes.begin()->first < job_id_ - 1000) q.outcomes.erase(q.outcomes.begin());
  // One job at a time on the printer.
  changed.wait(lock, [&] { return !q.printing || ServerStopping(); });
  if (ServerStopping()) {
    lock.unlock();
    Park();
  }
  q.printing = true;
  q.current = job_id_;
  q.generation++;
}

JobTurn::~JobTurn() {
  if (!done_) Done(false);
  std::lock_guard<std::mutex> lock(mutex);
  turns--;
  changed.notify_all();
}

bool JobTurn::Done(bool ok) {
  if (done_) return ok;
  done_ = true;
  bool hand_on;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& q = queues[printer_id_];
    q.outcomes[job_id_] = {true, ok};
    q.printing = false;
    q.generation++;
    hand_on = !ServerStopping() && q.current == job_id_;
  }
  changed.notify_all();
  if (!hand_on) return ok;
  // The printer's next job: released now, while PAPPL still counts this one
  // as printing, it starts as this one ends, from the same thread.
  const Plan plan = PlanOnFreshLook(printer_, [&](Queue& q, const std::vector<Active>& active) {
    Plan plan;
    const WaitingList jobs = WaitingJobs(q, active);
    if (!jobs.waiting.empty() && q.current == job_id_ && !ServerStopping()) TakeNext(q, jobs, plan);
    return plan;
  });
  HoldAndRelease(printer_, plan.hold, plan.release);
  return ok;
}

void JobTurn::Park() {
  std::unique_lock<std::mutex> lock(mutex);
  parked++;
  if (pthread_getspecific(thread_key)) parked_threads++;
  changed.notify_all();
  for (;;) changed.wait(lock);
}
