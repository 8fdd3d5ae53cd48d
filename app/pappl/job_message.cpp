// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A job's message, read and changed by one thread at a time.  The filters
// change it with every progress line while the job prints, and clients ask
// for it as often (a point-of-sale program polls its receipt's state).
// PAPPL 1.3.1 frees the old message under the job's lock, but Get-Jobs and
// Get-Job-Attributes copy it out without that lock: a client that asks as
// the message changes reads freed memory, and the server may crash.  Both
// go through the dynamic linker, so the definitions here stand in for
// PAPPL's and hold one lock of their own around them.
#include "pappl/job_message.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "pappl/symbols.h"
#include "client/privacy.h"

namespace {

std::shared_mutex message_lock;

}  // namespace

// Every change of a job's message, the application's and PAPPL's own.
extern "C" void papplJobSetMessage(pappl_job_t* job, const char* message, ...) {
  using Set = void (*)(pappl_job_t*, const char*, ...);
  const Set pappl_set = PapplFunction<Set>(PapplSymbol::kJobSetMessage);
  char text[1024];
  va_list ap;
  va_start(ap, message);
  vsnprintf(text, sizeof text, message, ap);
  va_end(ap);
  std::unique_lock<std::shared_mutex> lock(message_lock);
  if (pappl_set) pappl_set(job, "%s", text);
}

// A job's attributes in a response.  Print-Job, Create-Job and the other
// operations that answer with their job hold its lock already (and a
// change of the message waits for it); Get-Jobs and Get-Job-Attributes
// hold none of it.
extern "C" void _papplJobCopyAttributesNoLock(pappl_job_t* job, pappl_client_t* client, cups_array_t* ra) {
  using Copy = void (*)(pappl_job_t*, pappl_client_t*, cups_array_t*);
  const Copy pappl_copy = PapplFunction<Copy>(PapplSymbol::kJobCopyAttributesNoLock);
  if (!pappl_copy) return;
  const JobAnswer answer(client);
  const ipp_op_t op = client ? papplClientGetOperation(client) : IPP_OP_CUPS_NONE;
  if (op == IPP_OP_GET_JOBS || op == IPP_OP_GET_JOB_ATTRIBUTES) {
    std::shared_lock<std::shared_mutex> lock(message_lock);
    pappl_copy(job, client, ra);
  } else {
    pappl_copy(job, client, ra);
  }
}

std::string JobMessage(pappl_job_t* job) {
  std::shared_lock<std::shared_mutex> lock(message_lock);
  const char* message = papplJobGetMessage(job);
  return message ? message : "";
}
