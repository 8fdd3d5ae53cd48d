// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-printer-app: the Tarkel receipt printers as driverless IPP
// Everywhere printers, for any CUPS, phone or desktop, on PAPPL.
//
// Usage: tarkel-printer-app SUB-COMMAND [OPTIONS] [FILES]
//
// The sub-commands are PAPPL's (server, add, submit, cancel, printers,
// jobs, status, shutdown, drivers, devices, ...).  server takes PAPPL's
// -o server-port=N, listen-hostname=HOST, spool-directory=DIR,
// log-file=FILE (- for standard error), log-level=LEVEL, auth-service=PAM
// (a PAM service, or the path of its file) and admin-group=GROUP, and
// these of the application's:
//   -o network-drawer=allow   drawer kicks and raw jobs from the network
//                             without a login (default: deny)
//   -o ppd-directory=DIR      the drivers' PPD files
//   -o filter-directory=DIR   where rastertotarkel is
//   -o tls=off                no TLS, so nothing from the network (default: on)
//   -o printer-status=off     never ask network printers their state (default: on)
//   -o spool-reserve=MB       room the spool folder keeps: with less free, the
//                             printers take no new jobs (default: 8)
//   -o config-file=FILE       options of the same names, one a line
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "app.h"
#include "driver/labels.h"
#include "pappl/symbols.h"
#include "job/print_queue.h"
#include "device/socket_device.h"
#include "system/server_stop.h"
#include "job/state_file.h"

namespace {

App TheApp;

// The server's options: the configuration file's, then the command line's.
using ServerOptions = std::map<std::string, std::string>;

// Reads "name value" lines; blank lines and lines from '#' on are skipped.
bool ReadConfig(const std::string& path, ServerOptions& server_options) {
  std::ifstream file(path);
  if (!file) return false;
  for (std::string line; std::getline(file, line);) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    const size_t name_end = line.find_first_of(" \t=", start);
    const std::string name = line.substr(start, name_end - start);
    std::string value;
    if (name_end != std::string::npos) {
      const size_t value_start = line.find_first_not_of(" \t=", name_end);
      const size_t value_end = line.find_last_not_of(" \t\r");
      if (value_start != std::string::npos) value = line.substr(value_start, value_end - value_start + 1);
    }
    server_options[name] = value;
  }
  return true;
}

const char* Get(const ServerOptions& server_options, const char* name, const char* fallback = nullptr) {
  auto found = server_options.find(name);
  return found == server_options.end() || found->second.empty() ? fallback : found->second.c_str();
}

pappl_loglevel_t LogLevel(const char* name) {
  static const std::pair<const char*, pappl_loglevel_t> levels[] = {
      {"debug", PAPPL_LOGLEVEL_DEBUG}, {"info", PAPPL_LOGLEVEL_INFO}, {"warn", PAPPL_LOGLEVEL_WARN},
      {"error", PAPPL_LOGLEVEL_ERROR}, {"fatal", PAPPL_LOGLEVEL_FATAL}};
  for (const auto& [text, level] : levels)
    if (name && strcmp(name, text) == 0) return level;
  return PAPPL_LOGLEVEL_INFO;
}

// PAPPL pauses a printer whose device cannot be opened, until it can, and
// says only "paused": once a second the printer's state reasons say
// "offline" too while a job waits so, until the printer prints again.  A
// socket:// printer is the application's own device, which says so itself.
void NoteOffline(pappl_printer_t* printer, void*) {
  if (const char* uri = papplPrinterGetDeviceURI(printer); uri && strncmp(uri, "socket:", 7) == 0) return;
  const bool offline = papplPrinterGetReasons(printer) & PAPPL_PREASON_OFFLINE;
  // A printer paused by hand has no job under way.
  bool processing = false;
  papplPrinterIterateActiveJobs(
      printer, [](pappl_job_t* job, void* found) {
        if (papplJobGetState(job) == IPP_JSTATE_PROCESSING) *static_cast<bool*>(found) = true;
      },
      &processing, 1, 0);
  const bool waiting = papplPrinterGetState(printer) == IPP_PSTATE_STOPPED && processing;
  if (waiting && !offline) papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
  if (!waiting && offline) papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
}

bool NoteOfflinePrinters(pappl_system_t* system, void*) {
  papplSystemIteratePrinters(system, NoteOffline, nullptr);
  return true;
}

// PAPPL's authentication callback: a request that is authorized
// (security.cpp) is queued, and the journal waits for the attributes of
// the job it may make.
http_status_t AuthorizeRequest(pappl_client_t* client, const char* group, gid_t group_id, void* app) {
  if (const http_status_t status = AuthorizeClient(client, group, group_id, app); status != HTTP_STATUS_CONTINUE)
    return status;
  NoteNewJobAttributes(nullptr);
  return QueueRequest(client);
}

// PAPPL's event callback: a job created joins its queue, one that its
// client holds leaves it, and a job created or ended wakes the queues.
void NoteEvent(pappl_system_t*, pappl_printer_t*, pappl_job_t* job, pappl_event_t event, void*) {
  if (job && (event & PAPPL_EVENT_JOB_CREATED)) NoteJobCreated(job), NoteJobCreatedForJournal(job);
  if (job && (event & PAPPL_EVENT_JOB_COMPLETED)) NoteJobEnded(job);
  if (job && (event & PAPPL_EVENT_JOB_STATE_CHANGED)) NoteJobStateChanged(job);
  if (event & (PAPPL_EVENT_JOB_CREATED | PAPPL_EVENT_JOB_COMPLETED)) WakeQueues();
}

// The server runs only on a PAPPL that its mends are made for
// (pappl/checks.cpp): else it ends before it listens, with one line in its
// log and on standard error that says why, and EX_UNAVAILABLE.
void RefuseUnfitPappl(pappl_system_t* system, bool log_to_stderr) {
  const std::string mismatch = PapplMismatch();
  if (mismatch.empty()) return;
  papplLog(system, PAPPL_LOGLEVEL_FATAL, "%s", mismatch.c_str());
  if (!log_to_stderr || !PapplAddress(PapplSymbol::kLog)) fprintf(stderr, "tarkel-printer-app: %s\n", mismatch.c_str());
  papplSystemDelete(system);
  exit(EX_UNAVAILABLE);
}

// A choice of two words by its name, the fallback when it is not set: true
// for yes.  Any other word is refused with a message.
bool ReadChoice(const ServerOptions& server_options, const char* name, const char* yes, const char* no,
                const char* fallback, bool& choice) {
  const char* word = Get(server_options, name, fallback);
  if (strcmp(word, yes) != 0 && strcmp(word, no) != 0) {
    fprintf(stderr, "tarkel-printer-app: %s is %s or %s, not '%s'.\n", name, yes, no, word);
    return false;
  }
  choice = strcmp(word, yes) == 0;
  return true;
}

// The configuration file's options, then the command line's over them.
bool ReadServerOptions(int num_options, cups_option_t* options, ServerOptions& server_options) {
  const char* config = cupsGetOption("config-file", num_options, options);
  if (!ReadConfig(config ? config : TARKEL_CONFIG_FILE, server_options) && config) {
    fprintf(stderr, "tarkel-printer-app: Unable to read %s.\n", config);
    return false;
  }
  for (int i = 0; i < num_options; i++) server_options[options[i].name] = options[i].value;
  return true;
}

// The server's settings that are PAPPL's to take: its port and TLS.
struct ServerSettings {
  int port = 0;
  bool tls = true;
};

// The application's state and the server's settings from the options;
// false, with a message, for a value that cannot be.
bool ReadSettings(const ServerOptions& server_options, App& app, ServerSettings& server) {
  if (!ReadChoice(server_options, "network-drawer", "allow", "deny", "deny", app.network_drawer) ||
      !ReadChoice(server_options, "printer-status", "on", "off", "on", app.printer_status))
    return false;
  app.ppd_dir = Get(server_options, "ppd-directory", TARKEL_INSTALL_PPD_DIR);
  app.filter_dir = Get(server_options, "filter-directory", TARKEL_INSTALL_FILTER_DIR);
  app.auth_service = Get(server_options, "auth-service", "login");
  app.admin_group = Get(server_options, "admin-group", "lpadmin");

  const char* port = Get(server_options, "server-port", "8631");
  char* port_end = nullptr;
  const long port_number = strtol(port, &port_end, 10);
  if (*port_end || port_number < 0 || port_number > 65535) {
    fprintf(stderr, "tarkel-printer-app: Bad server-port '%s'.\n", port);
    return false;
  }
  server.port = int(port_number);
  if (!ReadChoice(server_options, "tls", "on", "off", "on", server.tls)) return false;
  const char* spool = Get(server_options, "spool-directory");
  if (spool) mkdir(spool, 0700);
  app.spool_dir = spool ? spool : papplGetTempDir();
  const char* reserve = Get(server_options, "spool-reserve", "8");
  char* reserve_end = nullptr;
  const double reserve_mb = strtod(reserve, &reserve_end);
  if (*reserve_end || reserve_mb < 0) {
    fprintf(stderr, "tarkel-printer-app: spool-reserve is megabytes, not '%s'.\n", reserve);
    return false;
  }
  app.spool_reserve = static_cast<unsigned long long>(reserve_mb * 1e6);
  return true;
}

// The server's callbacks, the printers' drivers, formats and labels, and
// what the last run saved; then the queues and the stop start.
void SetUpSystem(pappl_system_t* system, App& app) {
  papplSystemSetAdminGroup(system, app.admin_group.c_str());
  papplSystemSetAuthCallback(system, "Basic", AuthorizeRequest, &app);
  papplSystemSetEventCallback(system, NoteEvent, nullptr);
  papplSystemSetPrinterDrivers(system, int(sizeof TarkelDrivers / sizeof TarkelDrivers[0]), TarkelDrivers,
                               nullptr, GuardPrinterPage, TarkelDriverCallback, &app);
  AddDocumentFormats(system, &app);
  papplSystemAddTimerCallback(system, 0, 1, NoteOfflinePrinters, nullptr);
  AddLabels(system);
  // SIGTERM and SIGINT go to the stop's own thread (server_stop.h), not
  // to PAPPL's handler, which waits up to a minute for the jobs.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // The printers, their defaults and their jobs, after the filters that
  // the printers' supported formats come from.
  LoadServerState(system, app.spool_dir);
  QueueLoadedJobs(system);
  StartQueues(system, app, SaveStateWhenDue);
  StartStopper(system, StopQueues, SaveServerState);
}

// Makes the server's system from its options.
pappl_system_t* MakeSystem(int num_options, cups_option_t* options, void* data) {
  App& app = *static_cast<App*>(data);
  ServerOptions server_options;
  ServerSettings server;
  if (!ReadServerOptions(num_options, options, server_options) || !ReadSettings(server_options, app, server))
    return nullptr;
  // PAPPL 1.3.1 rotates its log once the file under the log's descriptor
  // has 1 MiB, standard error's ("log-file=-") too: it cannot rename "-",
  // takes standard error again and logs so from inside its log lock, and
  // the process waits on that lock for good.  Standard error is not
  // rotated, and nothing is logged until that is set.
  const char* log_file = Get(server_options, "log-file");
  const bool log_to_stderr = log_file && strcmp(log_file, "-") == 0;
  const pappl_loglevel_t log_level = LogLevel(Get(server_options, "log-level", "info"));
  // No PAM service for PAPPL itself: with one it asks a login for printing
  // too; the authentication callback checks logins with app.auth_service.
  pappl_system_t* system = papplSystemCreate(
      PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG |
          (server.tls ? PAPPL_SOPTIONS_WEB_TLS : PAPPL_SOPTIONS_NO_TLS),
      "Tarkel Receipt Printers", server.port, nullptr, Get(server_options, "spool-directory"), log_file,
      log_to_stderr ? PAPPL_LOGLEVEL_FATAL : log_level, nullptr, false);
  if (!system) return nullptr;
  if (log_to_stderr) {
    papplSystemSetMaxLogSize(system, 0);
    papplSystemSetLogLevel(system, log_level);
  }
  RefuseUnfitPappl(system, log_to_stderr);
  const char* listen = Get(server_options, "listen-hostname");
  if (listen && strcmp(listen, "*") == 0) listen = nullptr;  // every address
  if (!papplSystemAddListeners(system, listen)) {
    papplSystemDelete(system);
    return nullptr;
  }
  SetUpSystem(system, app);
  papplLog(system, PAPPL_LOGLEVEL_INFO, "Drawer kicks and raw jobs from the network: %s; admin group '%s'.",
           app.network_drawer ? "allowed" : "need a login", app.admin_group.c_str());
  return system;
}

void Usage(void*) {
  puts("Usage: tarkel-printer-app SUB-COMMAND [OPTIONS] [FILES]\n"
       "The Tarkel receipt printers as IPP Everywhere printers.\n"
       "\n"
       "Sub-commands (PAPPL's): add, autoadd, cancel, default, delete, devices, drivers,\n"
       "jobs, modify, options, pause, printers, resume, server, shutdown, status, submit.\n"
       "  tarkel-printer-app server [-o NAME=VALUE ...]\n"
       "  tarkel-printer-app add -d NAME -m tarkel_tr80|tarkel_tr80_telvane -v DEVICE-URI\n"
       "  tarkel-printer-app submit -d NAME [-o NAME=VALUE ...] FILE\n"
       "\n"
       "The server's settings (-o NAME=VALUE, or NAME VALUE lines in " TARKEL_CONFIG_FILE ")\n"
       "are listed in tarkel-printer-app.conf(5); the sub-commands in tarkel-printer-app(1).");
}

}  // namespace

int main(int argc, char* argv[]) {
  // As a system service, the local socket and the saved state live in the
  // application's own folder, reachable by root only (PAPPL takes it from
  // SNAP_COMMON), for the server and for its sub-commands alike.
  if (geteuid() == 0 && !getenv("SNAP_COMMON")) setenv("SNAP_COMMON", TARKEL_STATE_DIR, 1);
  if (int status = BeforeMainLoop(argc, argv); status >= 0) return status;
  // A filter that ends early must not end the server with it.
  signal(SIGPIPE, SIG_IGN);
  AddDeviceSchemes();
  return papplMainloop(argc, argv, TARKEL_VERSION, nullptr, int(sizeof TarkelDrivers / sizeof TarkelDrivers[0]),
                       TarkelDrivers, nullptr, TarkelDriverCallback, nullptr, nullptr, MakeSystem, Usage, &TheApp);
}
