// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "driver/labels.h"

#include <cstdio>
#include <map>
// The libstdc++ regex of GCC 12 and of GCC 14 (Debian 12 and 13), built
// with the sanitizers, warns of a std::function it moves as maybe used
// uninitialized (GCC bug 105562).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <utility>

#include "en_strings.h"
#include "pappl/job_message.h"
#include "driver/settings.h"

namespace {

// A JavaScript string literal of text.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') quoted += '\\', quoted += char(c);
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += char(c);
    }
  }
  return quoted + "\"";
}

// The labels of the printers' resolutions by the text that PAPPL's page
// shows for each (also the option's value, which PAPPL reads back), for
// the client's language.
std::string ResolutionLabels(pappl_client_t* client) {
  std::set<std::pair<int, int>> resolutions;
  papplSystemIteratePrinters(
      papplClientGetSystem(client),
      [](pappl_printer_t* printer, void* found) {
        pappl_pr_driver_data_t data;
        papplPrinterGetDriverData(printer, &data);
        for (int i = 0; i < data.num_resolution; i++)
          static_cast<std::set<std::pair<int, int>>*>(found)->insert({data.x_resolution[i], data.y_resolution[i]});
      },
      &resolutions);
  std::string labels;
  for (const auto& [x, y] : resolutions) {
    char shown[64];
    if (x == y) papplLocFormatString(papplClientGetLoc(client), shown, sizeof shown, "%ddpi", x);
    else papplLocFormatString(papplClientGetLoc(client), shown, sizeof shown, "%dx%ddpi", x, y);
    const std::string key = "printer-resolution." + ResolutionKeyword(x, y);
    const char* label = papplClientGetLocString(client, key.c_str());
    if (key != label) labels += (labels.empty() ? "" : ", ") + Quoted(shown) + ": " + Quoted(label);
  }
  return labels;
}

// The reasons that the aborted jobs of every printer ended with, by job id
// (PAPPL numbers the jobs of all printers in one sequence).
std::string FailedJobs(pappl_client_t* client) {
  std::string jobs;
  papplSystemIteratePrinters(
      papplClientGetSystem(client),
      [](pappl_printer_t* printer, void* found) {
        papplPrinterIterateAllJobs(
            printer,
            [](pappl_job_t* job, void* found) {
              if (papplJobGetState(job) != IPP_JSTATE_ABORTED) return;
              const std::string message = JobMessage(job);
              if (message.empty()) return;
              std::string& jobs = *static_cast<std::string*>(found);
              jobs += (jobs.empty() ? "" : ", ") + Quoted(std::to_string(papplJobGetID(job))) + ": " + Quoted(message);
            },
            found, 1, 0);
      },
      &jobs);
  return jobs;
}

// The footer script's part for the Add Printer page: PAPPL's form takes a
// network printer's host name or address only, though PAPPL adds the
// printer at the port that HOST:PORT gives.  The form's field takes a
// host name, an IPv4 address or a bracketed IPv6 address with a port too.
// (The system's own host name, on the network page, is another field
// without the id.)
constexpr char kAddPrinterPort[] = R"js(  var host = document.getElementById('hostname');
  if (host && host.pattern && document.getElementById('device_uri')) {
    var withPort = /\s*(?:[0-9A-Za-z](?:[\-.0-9A-Za-z]*[0-9A-Za-z])?|\[[0-9A-Fa-f:.]+\]):[0-9]{1,5}\s*/;
    host.pattern = '(?:' + host.pattern + ')|' + withPort.source;
    host.placeholder += '[:port]';
  }
)js";

// The footer script's part for a printer's state line (on the printer's
// page and the home page): PAPPL's words for each state reason are a
// sentence with its full stop, and PAPPL adds a comma or one more stop
// after each ("Cover open., Replace paper soon.."): one stop at the end.
constexpr char kStateLineStops[] = R"js(  document.querySelectorAll('p > img[src$="/icon-md.png"]').forEach(function (icon) {
    var line = icon.nextSibling;
    if (line && line.nodeType === Node.TEXT_NODE)
      line.textContent = line.textContent.replace(/\.(?=, )/g, '').replace(/\.\.$/, '.');
  });
)js";

// The footer's script: the resolutions' labels over PAPPL's texts, each
// aborted job's reason after its state in the job lists, for those who may
// see the job lists (this machine, or a login of the admin group), the
// Add Printer form's port and the state line's full stops.
bool PageScript(pappl_client_t* client, void*) {
  const bool sees_jobs = papplClientIsAuthorized(client) == HTTP_STATUS_CONTINUE;
  const std::string script =
      "(function () {\n"
      "  var resolutions = {" + ResolutionLabels(client) + "};\n"
      "  var failed = {" + (sees_jobs ? FailedJobs(client) : "") + "};\n"
      "  document.querySelectorAll('select[name=\"printer-resolution\"] option').forEach(function (option) {\n"
      "    if (resolutions[option.value]) option.textContent = resolutions[option.value];\n"
      "  });\n"
      "  document.querySelectorAll('table.list tr').forEach(function (row) {\n"
      "    var why = row.cells.length > 4 && failed[row.cells[0].textContent.trim()];\n"
      "    if (why) row.cells[4].textContent += ': ' + why;\n"
      "  });\n" +
      kAddPrinterPort + kStateLineStops + "})();\n";
  if (!papplClientRespond(client, HTTP_STATUS_OK, nullptr, "text/javascript", 0, script.size())) return false;
  return httpWrite2(papplClientGetHTTP(client), script.data(), script.size()) == ssize_t(script.size());
}

// The labels of the strings file by their keys.  PAPPL keeps its own
// words for the keys that it has (its "media-type" is "Media Type"); for
// the application's own pages, the test page, these come first.
const std::map<std::string, std::string>& OwnLabels() {
  static const std::map<std::string, std::string> labels = [] {
    std::map<std::string, std::string> labels;
    const std::string strings = kEnglishStrings;
    const std::regex pair(R"re("((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;)re");
    const std::regex escape(R"re(\\(.))re");
    for (std::sregex_iterator at(strings.begin(), strings.end(), pair), end; at != end; ++at) {
      const std::string key = (*at)[1], text = (*at)[2];
      labels.emplace(std::regex_replace(key, escape, "$1"), std::regex_replace(text, escape, "$1"));
    }
    return labels;
  }();
  return labels;
}

}  // namespace

void AddLabels(pappl_system_t* system) {
  // PAPPL loads the strings into its English localization, then the file
  // goes: while a strings file is published, PAPPL 1.3.1 appends another
  // printer-strings-languages-supported to a printer's attributes at every
  // Get-Printer-Attributes.
  papplSystemAddStringsData(system, "/en.strings", "en", kEnglishStrings);
  papplSystemRemoveResource(system, "/en.strings");
  papplSystemAddResourceCallback(system, "/tarkel-page.js", "text/javascript", PageScript, nullptr);
  papplSystemSetFooterHTML(system, "Tarkel receipt printers<script src=\"/tarkel-page.js\"></script>");
}

std::string Label(pappl_printer_t* printer, const std::string& attribute, const std::string& value) {
  const std::map<std::string, std::string>& own = OwnLabels();
  pappl_loc_t* english = papplSystemFindLoc(papplPrinterGetSystem(printer), "en");
  auto label = [&](const std::string& key) -> std::string {
    const auto found = own.find(key);
    return found != own.end() ? found->second : papplLocGetString(english, key.c_str());
  };
  const std::string key = value.empty() ? attribute : attribute + "." + value;
  const std::string found = label(key);
  if (found == key && (value == "true" || value == "false")) return label(value);
  return found;
}
