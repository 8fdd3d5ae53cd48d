// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-printer-app: the receipt printers as driverless IPP Everywhere
// printers, on PAPPL.  Every raster job's bytes come from the project's
// own rastertotarkel, run for each job as CUPS runs it; this application
// adds only raw ESC/POS jobs passed through, the identify buzzer and the
// reset that ends a job cancelled between pages.
#pragma once

#include <string>
#include <vector>

// The CUPS 1.2 raster interfaces in <cups/raster.h> are deprecated in
// today's headers; PAPPL's headers include them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <pappl/pappl.h>
#pragma GCC diagnostic pop

// The application's one state: the server's options, fixed when it starts.
struct App {
  std::string ppd_dir;     // the drivers' PPD files: tr80.ppd, tr80tel.ppd
  std::string filter_dir;  // where rastertotarkel is
  // Drawer kicks and raw ESC/POS from other machines than this one, without
  // a login: refused unless the shop allows them.
  bool network_drawer = false;
  std::string auth_service = "login";  // PAM service that checks logins
  std::string admin_group;             // members may change settings; root always may
  // Where PAPPL writes each job's document before it prints, and the room
  // it keeps free: with less, the printers take no new job.
  std::string spool_dir;
  unsigned long long spool_reserve = 0;  // bytes
  // Ask socket:// printers their state before each job and for clients
  // (printer_state.h); off, the printers get the filter's bytes alone.
  bool printer_status = true;
};

// Every attribute of the name in an IPP message, in any letter case, as
// ippFindAttribute matches names (app.cpp).
std::vector<ipp_attribute_t*> AttributesNamed(ipp_t* ipp, const char* name);

// The printers' ids (app.cpp).  A printer is found again by its id when it
// is used, as it may have been deleted meanwhile.
std::vector<int> PrinterIds(pappl_system_t* system);

// The printers' own format: ESC/POS, which PAPPL passes through raw
// (driver.cpp).
extern const char kRawFormat[];

// The drivers, and the PAPPL driver callback that describes a printer of
// each (driver.cpp).
extern pappl_pr_driver_t TarkelDrivers[2];
bool TarkelDriverCallback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                          const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs, void* app);

// The PPD file of a printer's driver.
std::string PpdPath(const App& app, pappl_printer_t* printer);

// PAPPL's raster and raw callbacks (raster.cpp), the PNG and JPEG filter
// (picture.cpp) and the filter of spooled PWG and Apple raster
// (spooled_raster.cpp).
bool StartRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool StartRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool WriteRasterLine(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
                     const unsigned char* line);
bool EndRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool EndRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool PrintRawFile(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool PrintPicture(pappl_job_t* job, pappl_device_t* device, void* app);
bool PrintSpooledRaster(pappl_job_t* job, pappl_device_t* device, void* app);

// PDF, PostScript and plain text, through the filters of the driver's PPD
// queue (document.cpp), and the formats the printer takes (formats.cpp):
// their filters, the type of a document sent as application/octet-stream,
// and the refusal of one it cannot print.
bool PrintDocument(pappl_job_t* job, pappl_device_t* device, void* app);
void AddDocumentFormats(pappl_system_t* system, App* app);

// Identify plays the buzzer; the test page (testpage.cpp).
void IdentifyPrinter(pappl_printer_t* printer, pappl_identify_actions_t actions, const char* message);
const char* MakeTestPage(pappl_printer_t* printer, char* buffer, size_t bufsize);

// Who may do what (security.cpp): PAPPL's authentication callback, which
// leaves printing open but for drawer kicks and raw jobs, which need this
// machine or a login, and asks a login of the admin group for changes.
http_status_t AuthorizeClient(pappl_client_t* client, const char* group, gid_t group_id, void* app);

// PAPPL's printer-creation callback (printer_page.cpp): the printer's web
// page asks a login of the admin group for anything that changes the
// printer, as the IPP operations do.
void GuardPrinterPage(pappl_printer_t* printer, void* app);

// Before PAPPL's main loop (startup.cpp): the server's state folder, and
// a clear word from a sub-command that finds no server.  -1 to go on, else
// the exit status.
int BeforeMainLoop(int argc, char* argv[]);

// "" when the PAPPL the server runs on is one that the application's mends
// of its faults are made for, else the one line that says why not
// (pappl/checks.cpp).
std::string PapplMismatch();

// The application, from the driver data of the printer that a callback
// without a data pointer works for.
const App& AppOf(pappl_printer_t* printer);
