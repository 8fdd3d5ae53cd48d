// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A printer's web page: PAPPL's own, with the admin group's login in front
// of the buttons that change the printer (pause, resume, hold and release
// new jobs, make it the default), as their IPP operations have it.  PAPPL
// 1.3.1 does what these buttons say for anyone who has fetched the page:
// its form token proves nothing more.  Printing the test page and Identify
// stay open, like printing.  PAPPL's other pages that change anything
// (settings, defaults, media, jobs, cancel all, delete) ask the login
// themselves.  Its list of jobs shows their names and owners only to whom
// may see them (privacy.h).
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "app.h"
#include "client/login.h"
#include "pappl/symbols.h"
#include "client/privacy.h"

namespace {

// The application, for the logins of the printers' pages.
const App* page_app = nullptr;

int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A form name or value as PAPPL decodes it: %XX and '+', up to a NUL.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && isxdigit(text[i + 1] & 255) && isxdigit(text[i + 2] & 255)) {
      c = char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (c == '\0') break;
    out += c;
  }
  return out;
}

// True when a form posted to the page asks only for what is open to all:
// the test page or Identify.  The body is peeked at, not read, for PAPPL's
// page to read; one that is not all in view at once, or not a URL-encoded
// form, counts as a change.  The form is split as PAPPL splits it: a name
// runs to '=', a value to '&'.
bool AsksOnlyForOpenActions(pappl_client_t* client) {
  http_t* http = papplClientGetHTTP(client);
  if (strcmp(httpGetField(http, HTTP_FIELD_CONTENT_TYPE), "application/x-www-form-urlencoded") != 0 ||
      *httpGetField(http, HTTP_FIELD_TRANSFER_ENCODING) || *httpGetField(http, HTTP_FIELD_CONTENT_ENCODING))
    return false;
  char body[4096];
  const size_t length = httpGetRemaining(http);
  if (length == 0 || length > sizeof body || httpPeek(http, body, length) != ssize_t(length)) return false;
  std::string_view form(body, length);
  bool asked = false;
  while (!form.empty()) {
    const size_t equals = form.find('=');
    if (equals == std::string_view::npos) break;
    const std::string name = FormDecode(form.substr(0, equals));
    form.remove_prefix(equals + 1);
    const size_t amp = std::min(form.find('&'), form.size());
    const std::string value = FormDecode(form.substr(0, amp));
    form.remove_prefix(std::min(amp + 1, form.size()));
    if (strcasecmp(name.c_str(), "action") != 0) continue;
    if (value != "print-test-page" && value != "identify-printer") return false;
    asked = true;
  }
  return asked;
}

// The printer's page, for PAPPL: a change needs the admin group's login.
bool ShowPrinterPage(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  if (papplClientGetMethod(client) == HTTP_STATE_POST && !AsksOnlyForOpenActions(client)) {
    const http_status_t status = papplClientIsAuthorized(client);
    if (status != HTTP_STATUS_CONTINUE) {
      papplLogClient(client, PAPPL_LOGLEVEL_WARN,
                     "Refused a change to the printer '%s' from %s: it needs a login of the admin group.",
                     papplPrinterGetName(printer), PeerName(client).c_str());
      DropRequestBody(client);
      return papplClientRespond(client, status, nullptr, nullptr, 0, 0);
    }
  }
  // PAPPL's page of a printer, which libpappl1 exports (Debian's symbols
  // file lists it since 1.0.1) without declaring it in a header.
  using Home = void (*)(pappl_client_t*, pappl_printer_t*);
  const Home pappl_home = PapplFunction<Home>(PapplSymbol::kPrinterWebHome);
  if (!pappl_home) return false;
  // The page's job list shows a job's name and owner only to whom may see
  // them.
  const JobListViewer viewer(client, *page_app);
  pappl_home(client, printer);
  return true;
}

}  // namespace

void GuardPrinterPage(pappl_printer_t* printer, void* app) {
  page_app = static_cast<const App*>(app);
  // PAPPL adds its own page for the same path after this callback, unless
  // there is one already.
  char path[1024];
  papplPrinterGetPath(printer, "", path, sizeof path);
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", ShowPrinterPage, printer);
}
