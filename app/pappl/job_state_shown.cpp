// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What clients see of a job that waits.  A job that waits for its turn at
// the printer is held with the application's own job-hold-until keyword
// (print_queue.h); a client sees the job-hold-until that it set itself, or
// none.  PAPPL 1.3.1 lists a job's state reasons up to warnings-detected
// only, so a held job whose one reason is job-hold-until-specified, the
// bit after it, gets a job-state-reasons of no value, which IPP drops:
// ipptool's conformance tests stop at their first Print-Job.  Both go
// through the dynamic linker, so the definitions here stand in for PAPPL's
// and mend what they add.  Get-Jobs shows each job's private values to
// whom may see them, as CUPS does, where the whole answer went without.
#include <cstring>

#include "app.h"
#include "pappl/symbols.h"
#include "job/print_queue.h"
#include "client/privacy.h"
#include "job/state_file.h"

namespace {

bool IsQueuedHold(ipp_attribute_t* attribute) {
  const char* name = ippGetName(attribute);
  const char* value = ippGetString(attribute, 0, nullptr);
  return name && value && strcmp(name, "job-hold-until") == 0 && strcmp(value, kQueuedHold) == 0;
}

// What a copy of a job's attributes leaves out.
struct LeftOut {
  bool queued_hold = false, private_values = false;
};

int Keep(void* data, ipp_t*, ipp_attribute_t* attribute) {
  const LeftOut& left_out = *static_cast<const LeftOut*>(data);
  if (left_out.queued_hold && IsQueuedHold(attribute)) return 0;
  return !(left_out.private_values && IsPrivateJobValue(ippGetName(attribute)));
}

}  // namespace

// A job's attributes copied into a response or an event: without the
// queue's hold, and in a Get-Jobs answer without the private values of a
// job that the reader may not see (privacy.h).  The copy of a request into
// its new job (the group of the request's first attribute is its
// operation's) keeps everything: the queue finds its jobs by the hold.
extern "C" void _papplCopyAttributes(ipp_t* to, ipp_t* from, cups_array_t* ra, ipp_tag_t group_tag, int quickcopy) {
  using Copy = void (*)(ipp_t*, ipp_t*, cups_array_t*, ipp_tag_t, int);
  const Copy pappl_copy = PapplFunction<Copy>(PapplSymbol::kCopyAttributes);
  if (!pappl_copy) return;
  LeftOut left_out;
  const bool request = from && ippGetGroupTag(ippFirstAttribute(from)) == IPP_TAG_OPERATION;
  // A request copied into its new job: the journal writes the job's
  // attributes once its document is in.
  if (group_tag == IPP_TAG_JOB && request) NoteNewJobAttributes(to);
  if (group_tag == IPP_TAG_JOB && from && !request) {
    ipp_attribute_t* hold = ippFindAttribute(from, "job-hold-until", IPP_TAG_KEYWORD);
    left_out.queued_hold = hold && IsQueuedHold(hold);
    left_out.private_values = WithholdsPrivateValues(from);
  }
  if (!left_out.queued_hold && !left_out.private_values) {
    pappl_copy(to, from, ra, group_tag, quickcopy);
    return;
  }
  ipp_t* copied = ippNew();
  pappl_copy(copied, from, ra, group_tag, 0);
  ippCopyAttributes(to, copied, 0, Keep, &left_out);
  ippDelete(copied);
}

// A job's job-state, job-state-message and job-state-reasons, in a
// response or an event: a job-state-reasons that PAPPL left out for want
// of a value is the hold's, job-queued for a job that waits for its turn
// (whose message then says so, where PAPPL's says "Job held.").
extern "C" void _papplJobCopyStateNoLock(pappl_job_t* job, ipp_tag_t group_tag, ipp_t* ipp, cups_array_t* ra) {
  using Copy = void (*)(pappl_job_t*, ipp_tag_t, ipp_t*, cups_array_t*);
  const Copy pappl_copy = PapplFunction<Copy>(PapplSymbol::kJobCopyStateNoLock);
  if (!pappl_copy) return;
  if (ra && !cupsArrayFind(ra, const_cast<char*>("job-state-reasons"))) {
    pappl_copy(job, group_tag, ipp, ra);
    return;
  }
  ipp_t* state = ippNew();
  pappl_copy(job, group_tag, state, ra);
  const bool queued = WaitsForItsTurn(job);
  if (!ippFindAttribute(state, "job-state-reasons", IPP_TAG_ZERO))
    ippAddString(state, group_tag, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
                 queued ? "job-queued" : "job-hold-until-specified");
  ipp_attribute_t* message = ippFindAttribute(state, "job-state-message", IPP_TAG_TEXT);
  if (queued && message && strcmp(ippGetString(message, 0, nullptr), "Job held.") == 0)
    ippSetString(state, &message, 0, "Waiting for the printer.");
  ippCopyAttributes(ipp, state, 0, nullptr, nullptr);
  ippDelete(state);
}
