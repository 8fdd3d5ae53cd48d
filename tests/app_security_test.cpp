// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Who may open the cash drawer, change the printer and read the jobs: the
// printer application on a free port of 127.0.0.1 and on its local socket,
// and, where a network namespace of the test's own can be made, from an
// address that is not this machine's.  Logins go through a PAM service file
// of the test's own, in its temporary folder, which takes any user with the
// password "secret".  Every case asserts what the printer received.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "expect.h"
#include "png_file.h"
#include "printer_app.h"

using namespace harness;
using namespace expect;

namespace {

// Who sends a request.
enum class Who {
  kNetwork,        // over TCP, without a login
  kThisMachine,    // PAPPL's local socket
  kUser,           // over TCP as "nobody": a login, not of the admin group
  kAdmin,          // over TCP as root
  kWrongPassword,  // over TCP as root, with a wrong password
};

// The user name and password that who logs in with, or nullptr.
const char* Login(Who who) {
  switch (who) {
    case Who::kUser: return "nobody:secret";
    case Who::kAdmin: return "root:secret";
    case Who::kWrongPassword: return "root:wrong";
    default: return nullptr;
  }
}

// Who, in words, for a failure's trace.
const char* Name(Who who) {
  switch (who) {
    case Who::kNetwork: return "from the network";
    case Who::kThisMachine: return "from this machine";
    case Who::kUser: return "as a user";
    case Who::kAdmin: return "as root";
    case Who::kWrongPassword: return "with a wrong password";
  }
  return "?";
}

// Where two byte strings first differ, and the bytes from there in each.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
  return "from byte " + std::to_string(at) + " of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ": " + Hex(a.substr(at, 16)) + " | " + Hex(b.substr(at, 16));
}

// One IPP request as ipptool sends it: the operation, the attributes after
// the usual ones of the operation group, further groups, and whether the
// document ($filename) follows.
struct Request {
  std::string operation;
  std::vector<std::string> attributes;  // ipptool ATTR lines: "keyword name value"
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // a group tag and its ATTR lines
  bool document = true;
};

std::string TestText(const Request& request) {
  std::string text = "{\n  OPERATION " + request.operation +
                     "\n  GROUP operation-attributes-tag\n"
                     "  ATTR charset attributes-charset utf-8\n"
                     "  ATTR naturalLanguage attributes-natural-language en\n"
                     "  ATTR uri printer-uri $uri\n"
                     "  ATTR name requesting-user-name $requester\n";
  for (const std::string& line : request.attributes) text += "  ATTR " + line + "\n";
  for (const auto& [group, lines] : request.groups) {
    text += "  GROUP " + group + "\n";
    for (const std::string& line : lines) text += "  ATTR " + line + "\n";
  }
  if (request.document) text += "  FILE $filename\n";
  return text + "}\n";
}

// Print-Job of the document in $format with these job attributes, and
// more operation attributes.
Request PrintJob(const std::vector<std::string>& job, const std::vector<std::string>& operation = {}) {
  Request request{"Print-Job", {"name job-name $job", "mimeMediaType document-format $format"}, {}, true};
  request.attributes.insert(request.attributes.end(), operation.begin(), operation.end());
  if (!job.empty()) request.groups.push_back({"job-attributes-tag", job});
  return request;
}

// Drawer 1 before the job, in the job group; and the request that asked
// for it in the job group and for none in the operation group.
const Request kDrawer1 = PrintJob({"keyword cash-drawer-before drawer-1"});
const Request kTwoGroups = PrintJob({"keyword cash-drawer-before drawer-1"}, {"keyword cash-drawer-before none"});

// A drawer default for every job, drawer 2 after it.
const Request kSetDrawerDefault{
    "Set-Printer-Attributes", {}, {{"printer-attributes-tag", {"keyword cash-drawer-after-default drawer-2"}}}, false};

Request CreateJob(const std::vector<std::string>& job, const std::vector<std::string>& operation = {}) {
  Request request = PrintJob(job, operation);
  request.operation = "Create-Job";
  request.attributes.erase(request.attributes.begin() + 1);  // no document-format
  request.document = false;
  return request;
}

Request SendDocument(const std::vector<std::string>& job = {}) {
  Request request{"Send-Document",
                  {"integer job-id $job-id", "mimeMediaType document-format $format", "boolean last-document true"},
                  {},
                  true};
  if (!job.empty()) request.groups.push_back({"job-attributes-tag", job});
  return request;
}

// The value of the first "NAME (type) = value" line of ipptool's output.
std::string Value(const std::string& out, const std::string& name) {
  const size_t at = out.find("\n        " + name + " (");
  if (at == std::string::npos) return "";
  const size_t equals = out.find(") = ", at);
  return out.substr(equals + 4, out.find('\n', equals) - equals - 4);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

// ipptool's answer.
struct Answer {
  std::string status;  // status-code, as ipptool names it
  int job_id = 0;
  std::string out;       // all of ipptool's output
  std::string response;  // the response's attributes
  std::string err;       // ipptool's messages, and its exit status
};

// The response's part of ipptool -tv's output, after the request's.
std::string Response(const std::string& out) {
  const size_t at = out.find("RECEIVED:");
  return at == std::string::npos ? "" : out.substr(at);
}

// One Print-Job (or Validate-Job) and what comes of it.
struct JobCase {
  const char* name;
  Request request;
  std::string format;    // document-format, for $format
  std::string document;  // the file sent
  Who who;
  std::string status;    // ipptool's status-code
  std::string state;     // the job's final state; empty when refused
  std::string printed;   // the printer's bytes
};

class SecurityTest : public PrinterAppTest {
 protected:
  void SetUp() override { StartWithLogins(); }

  // Starts the server with the test's PAM service and a printer "receipt"
  // that writes each job to a file of its own, named after the job.
  void StartWithLogins(std::vector<std::string> options = {}) {
    std::filesystem::create_directories(dir.path() + "/pam");
    const std::string check = dir.Write("check-password",
                                        "#!/bin/sh\n"
                                        "# Any user, the password \"secret\".\n"
                                        "IFS= read -r password\n"
                                        "[ \"$password\" = secret ]\n");
    chmod(check.c_str(), 0755);
    dir.Write("pam/tarkel-test",
              "auth required pam_exec.so expose_authtok quiet " + check + "\naccount required pam_permit.so\n");
    options.push_back("auth-service=" + dir.path() + "/pam/tarkel-test");
    Start(options);
    std::filesystem::create_directories(Out());
    ASSERT_TRUE(AddPrinter("receipt", "tarkel_tr80", "file://" + Out()));
    png_file::Image logo(200, 60);
    logo.dpi = 180;
    for (int y = 0; y < 60; y++)
      for (int x = 0; x < 200; x++) logo.Set(x, y, y < 2 || (x * 3 + y) % 23 < 5);
    png = dir.path() + "/logo.png";
    png_file::Write(png, logo);
    raw = dir.Write("raw.bin", Bytes({0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFF}) + "raw\n");
    // A PWG raster page as a phone sends it: the 80 mm roll at 180 dpi.
    PixelPage page;
    page.width = 566;
    for (unsigned y = 0; y < 40; y++) page.lines.push_back(std::string(71, char(y % 5 ? 0 : 0x5A)));
    pwg = dir.Write("page.pwg", PwgRaster({page}));
  }

  std::string Out() const { return dir.path() + "/out/receipt"; }
  std::string Socket() const { return LocalSocket(); }
  std::string Printed(const std::string& job) const { return ReadFile(Out() + "/" + job + ".prn"); }

  // The printer's URI as who reaches it: remote clients over TLS, as PAPPL
  // wants them.
  std::string UriAs(Who who) {
    std::string uri = Uri("receipt", who == Who::kThisMachine);
    if (remote && who != Who::kThisMachine) uri.replace(0, 3, "ipps");
    if (const char* login = Login(who)) uri.insert(uri.find("://") + 3, std::string(login) + "@");
    return uri;
  }

  // Runs a client program: here, or in the server's network namespace.
  Result Client(const std::string& program, std::vector<std::string> args) {
    if (!remote) return RunFilter({.args = args, .program = program});
    std::filesystem::create_directories(dir.path() + "/home");
    args.insert(args.begin(), {"--net=/proc/" + std::to_string(pid) + "/ns/net", "env", "HOME=" + dir.path() + "/home",
                               program});
    return RunFilter({.args = args, .program = "nsenter"});
  }

  // Sends the request to the printer "receipt" with ipptool, the
  // variables ($requester is "test" unless they say) and the file.
  Answer Send(const Request& request, Who who, std::map<std::string, std::string> vars, const std::string& file = "") {
    vars.emplace("requester", "test");
    const std::string test = dir.Write("request.test", TestText(request));
    std::vector<std::string> args = {"-tv"};
    for (const auto& [name, value] : vars) args.insert(args.end(), {"-d", name + "=" + value});
    if (!file.empty()) args.insert(args.end(), {"-f", file});
    args.insert(args.end(), {UriAs(who), test});
    Result r = Client("ipptool", args);
    // A connection that could not be made at all (ipptool wrote nothing: no
    // request went out) is made again, as a client would, up to twice.
    for (int again = 0; again < 2 && r.status != 0 && r.out.empty(); again++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      r = Client("ipptool", args);
    }
    Answer answer;
    answer.out = r.out;
    answer.err = r.Err() + "ipptool's exit status: " + std::to_string(r.status) + "\n";
    answer.response = Response(r.out);
    const size_t at = answer.response.find("status-code = ");
    if (at != std::string::npos)
      answer.status = answer.response.substr(at + 14, answer.response.find(' ', at + 14) - at - 14);
    answer.job_id = IntegerAttribute(answer.response, "job-id");
    return answer;
  }

  // Sends a request with libcups, its login in the request itself, as a
  // client does that knows it wants one (ipptool sends a login only when
  // asked for one); returns the response, or nullptr.
  ipp_t* AskWithLogin(Who who, ipp_t* request) {
    const bool local = who == Who::kThisMachine;
    http_t* http = httpConnect2(local ? Socket().c_str() : address.c_str(), local ? 0 : port, nullptr,
                                local ? AF_LOCAL : AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (!http) {  // never the default server, which is the machine's CUPS
      ippDelete(request);
      return nullptr;
    }
    if (const char* login = Login(who)) {
      char encoded[256];
      httpEncode64_2(encoded, sizeof encoded, login, int(strlen(login)));
      httpSetAuthString(http, "Basic", encoded);
    }
    ipp_t* response = cupsDoRequest(http, request, "/ipp/print/receipt");
    httpClose(http);
    return response;
  }

  // Prints a document from this machine without job attributes: what the
  // printer gets for it when no drawer opens.
  std::string Plain(const std::string& document, const std::string& format) {
    const std::string job = "plain-" + std::filesystem::path(document).stem().string();
    const Answer answer = Send(PrintJob({}), Who::kThisMachine, {{"job", job}, {"format", format}}, document);
    EXPECT_EQ(WaitForJob("receipt", answer.job_id), "completed") << answer.out;
    const std::string bytes = Printed(job);
    EXPECT_TRUE(EndsWith(bytes, JobEnd())) << Hex(bytes.substr(0, 30));
    return bytes;
  }
  std::string PlainPicture() { return Plain(png, "image/png"); }

  // Every job file the printer wrote, by job name.
  std::set<std::string> JobFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Out())) names.insert(entry.path().stem().string());
    return names;
  }

  // Sends each case and checks its answer, the job's end and the printer's
  // bytes; then that nothing else reached the printer.
  void RunJobCases(const std::vector<JobCase>& cases) {
    std::set<std::string> printed = JobFiles();
    int number = 0;
    for (const JobCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string job = "case-" + std::to_string(++number);
      const Answer answer = Send(c.request, c.who, {{"job", job}, {"format", c.format}}, c.document);
      EXPECT_EQ(answer.status, c.status) << answer.out;
      if (c.state.empty()) {
        EXPECT_EQ(answer.job_id, 0);
        continue;
      }
      ASSERT_GT(answer.job_id, 0) << answer.out;
      EXPECT_EQ(WaitForJob("receipt", answer.job_id), c.state);
      EXPECT_EQ(Hex(Printed(job)), Hex(c.printed));
      printed.insert(job);
    }
    EXPECT_EQ(JobFiles(), printed) << "a refused job reached the printer";
  }

  bool remote = false;  // the clients reach the server from another address
  std::string png, raw, pwg;  // the documents' files
};

// The bytes of a job that opens drawers at its end.
std::string WithEndKicks(const std::string& plain, const std::string& kicks) {
  return plain.substr(0, plain.size() - JobEnd().size()) + kicks + JobEnd();
}

TEST_F(SecurityTest, DrawerAttributesAreReadAsPapplReadsThem) {
  const std::string plain = PlainPicture(), plain_pwg = Plain(pwg, "image/pwg-raster");
  const std::string kick1 = DrawerKick(1, 0) + plain;
  const std::string both_after = WithEndKicks(plain, DrawerKick(1, 0) + DrawerKick(2, 0));
  const std::string raw_bytes = ReadFile(raw);
  const Request per_job_default = PrintJob({"keyword cash-drawer-after-default both"});
  const Request capitals = PrintJob({"keyword CASH-DRAWER-BEFORE drawer-2"});
  Request validate = kTwoGroups;
  validate.operation = "Validate-Job";
  validate.document = false;
  const Request detected = PrintJob({}, {"mimeMediaType document-format-detected application/vnd.escpos"});
  Request no_format = PrintJob({});
  no_format.attributes.pop_back();
  const std::string ok = "successful-ok", bad = "client-error-bad-request", login = "client-error-not-authenticated";
  const Who net = Who::kNetwork;
  const std::string png_type = "image/png", escpos = "application/vnd.escpos";
  RunJobCases({
      {"drawer-1, from the network", kDrawer1, png_type, png, net, login, "", ""},
      {"drawer-1, with a wrong password", kDrawer1, png_type, png, Who::kWrongPassword, login, "", ""},
      {"drawer-1, with a login", kDrawer1, png_type, png, Who::kUser, ok, "completed", kick1},
      {"drawer-1, from this machine", kDrawer1, png_type, png, Who::kThisMachine, ok, "completed", kick1},
      {"both drawers after, from the network", PrintJob({"keyword cash-drawer-after both"}), png_type, png, net, login,
       "", ""},
      {"none in the operation group and drawer-1 in the job group", kTwoGroups, png_type, png, net, bad, "", ""},
      {"the same with a login", kTwoGroups, png_type, png, Who::kUser, bad, "", ""},
      {"the same from this machine: PAPPL takes the job group's", kTwoGroups, png_type, png, Who::kThisMachine, ok,
       "completed", kick1},
      {"Validate-Job of the same", validate, png_type, "", net, bad, "", ""},
      {"drawer-1 in the operation group alone", PrintJob({}, {"keyword cash-drawer-before drawer-1"}), png_type, png,
       net, bad, "", ""},
      {"named twice in the job group",
       PrintJob({"keyword cash-drawer-after none", "keyword cash-drawer-after both"}), png_type, png, net, bad, "", ""},
      {"in two job groups",
       {"Print-Job",
        {"name job-name $job", "mimeMediaType document-format $format"},
        {{"job-attributes-tag", {"keyword cash-drawer-before none"}},
         {"job-attributes-tag", {"keyword cash-drawer-before drawer-1"}}}},
       png_type, png, net, bad, "", ""},
      {"in the printer group",
       {"Print-Job",
        {"name job-name $job", "mimeMediaType document-format $format"},
        {{"printer-attributes-tag", {"keyword cash-drawer-before drawer-1"}}}},
       png_type, png, net, bad, "", ""},
      {"two values", PrintJob({"keyword cash-drawer-before drawer-1,none"}), png_type, png, net, bad, "", ""},
      {"a name, not a keyword", PrintJob({"name cash-drawer-before drawer-1"}), png_type, png, net, bad, "", ""},
      {"a pulse as an integer", PrintJob({"integer cash-drawer-before-pulse 3"}), png_type, png, net, bad, "", ""},
      {"a default given with the job", per_job_default, png_type, png, net, login, "", ""},
      {"the same with a login: PAPPL takes it", per_job_default, png_type, png, Who::kUser, ok, "completed",
       both_after},
      {"an attribute and its default",
       PrintJob({"keyword cash-drawer-before none", "keyword cash-drawer-before-default drawer-1"}), png_type, png, net,
       bad, "", ""},
      // libcups 2.4.2 reads names in any case, 2.4.10 in their own: refused
      // on both, login or not (this machine's local socket is not checked).
      {"in capitals", capitals, png_type, png, net, bad, "", ""},
      {"in capitals with a login", capitals, png_type, png, Who::kUser, bad, "", ""},
      {"its default in capitals", PrintJob({"keyword Cash-Drawer-After-Default both"}), png_type, png, Who::kUser, bad,
       "", ""},
      {"the document's format in capitals",
       {"Print-Job", {"name job-name $job", "mimeMediaType DOCUMENT-FORMAT application/vnd.escpos"}, {}}, escpos,
       raw, Who::kUser, bad, "", ""},
      {"none for both drawers", PrintJob({"keyword cash-drawer-before none", "keyword cash-drawer-after none"}),
       png_type, png, net, ok, "completed", plain},
      {"a pulse alone opens nothing", PrintJob({"keyword cash-drawer-before-pulse 200ms"}), png_type, png, net, ok,
       "completed", plain},
      {"no drawer attribute", PrintJob({}), png_type, png, net, ok, "completed", plain},
      {"PWG raster asking for drawer-1, from the network", kDrawer1, "image/pwg-raster", pwg, net, login, "", ""},
      {"PWG raster asking for drawer-1, from this machine", kDrawer1, "image/pwg-raster", pwg, Who::kThisMachine, ok,
       "completed", DrawerKick(1, 0) + plain_pwg},
      {"PWG raster, from the network", PrintJob({}), "image/pwg-raster", pwg, net, ok, "completed", plain_pwg},
      {"raw ESC/POS, from the network", PrintJob({}), escpos, raw, net, login, "", ""},
      {"raw ESC/POS, with a login", PrintJob({}), escpos, raw, Who::kUser, ok, "completed", raw_bytes},
      {"raw ESC/POS, from this machine", PrintJob({}), escpos, raw, Who::kThisMachine, ok, "completed", raw_bytes},
      {"raw ESC/POS named in capitals", PrintJob({}), "APPLICATION/VND.ESCPOS", raw, net, login, "", ""},
      // PAPPL types it by its first bytes, and no format the printer
      // prints (text least of all) fits: refused when it is sent.
      {"ESC/POS as application/octet-stream", PrintJob({}), "application/octet-stream", raw, net,
       "client-error-document-format-not-supported", "", ""},
      {"ESC/POS without a document-format", no_format, "", raw, net, "client-error-document-format-not-supported", "",
       ""},
      {"ESC/POS as image/png", PrintJob({}), png_type, raw, net, ok, "aborted", ""},
      {"document-format-detected from the client", detected, png_type, raw, net, bad, "", ""},
      {"the same with a login", detected, png_type, raw, Who::kUser, bad, "", ""},
      {"document-format-supplied from the client",
       PrintJob({"mimeMediaType document-format-supplied application/vnd.escpos"}), png_type, raw, net, bad, "", ""},
  });
}

// The ways to a job in several requests: Create-Job, Send-Document,
// Set-Job-Attributes, Print-URI, Send-URI.
TEST_F(SecurityTest, DrawerKicksAndRawJobsInSeveralRequests) {
  const std::string plain = PlainPicture();
  const std::string ok = "successful-ok", bad = "client-error-bad-request", login = "client-error-not-authenticated",
                    unsupported = "server-error-operation-not-supported";
  struct Step {
    Request request;
    Who who;
    std::string format, document;
    std::string status;
  };
  struct Flow {
    const char* name;
    std::vector<Step> steps;  // the first makes the job, the others work on it
    std::string state;        // the job's final state; empty when it was never made
    std::string printed;
  };
  const Request drawer_1 = CreateJob({"keyword cash-drawer-before drawer-1"});
  const Request plain_job = CreateJob({});
  const std::string png_type = "image/png", escpos = "application/vnd.escpos";
  const Request set_attributes{"Set-Job-Attributes",
                               {"integer job-id $job-id"},
                               {{"job-attributes-tag", {"keyword cash-drawer-before drawer-1"}}},
                               false};
  const Request print_uri{"Print-URI",
                          {"name job-name $job", "uri document-uri http://127.0.0.1:9/receipt.png"},
                          {{"job-attributes-tag", {"keyword cash-drawer-before drawer-1"}}},
                          false};
  const Request send_uri{"Send-URI",
                         {"integer job-id $job-id", "uri document-uri http://127.0.0.1:9/receipt.png",
                          "boolean last-document true"},
                         {},
                         false};
  const std::vector<Flow> flows = {
      {"Create-Job asking for drawer 1, from the network", {{drawer_1, Who::kNetwork, "", "", login}}, "", ""},
      {"Create-Job asking for drawer 1 with a login: its document needs one too",
       {{drawer_1, Who::kUser, "", "", ok},
        {SendDocument(), Who::kNetwork, png_type, png, login},
        {SendDocument(), Who::kUser, png_type, png, ok}},
       "completed",
       DrawerKick(1, 0) + plain},
      {"drawer 1 asked for with the document",
       {{plain_job, Who::kNetwork, "", "", ok},
        {SendDocument({"keyword cash-drawer-before drawer-1"}), Who::kNetwork, png_type, png, login},
        {SendDocument({"keyword cash-drawer-before drawer-1"}), Who::kUser, png_type, png, ok}},
       "completed",
       DrawerKick(1, 0) + plain},
      {"none when created, drawer 1 with the document",
       {{CreateJob({"keyword cash-drawer-before none"}), Who::kNetwork, "", "", ok},
        {SendDocument({"keyword cash-drawer-before drawer-1"}), Who::kUser, png_type, png, bad},
        {SendDocument(), Who::kNetwork, png_type, png, ok}},
       "completed",
       plain},
      {"a raw document for a created job",
       {{plain_job, Who::kNetwork, "", "", ok},
        {SendDocument(), Who::kNetwork, escpos, raw, login},
        {SendDocument(), Who::kUser, escpos, raw, ok}},
       "completed",
       ReadFile(raw)},
      {"a raw job created on this machine, its document from the network called a PNG: PAPPL keeps the raw format",
       {{CreateJob({}, {"mimeMediaType document-format application/vnd.escpos"}), Who::kThisMachine, "", "", ok},
        {SendDocument(), Who::kNetwork, png_type, raw, login},
        {SendDocument(), Who::kThisMachine, png_type, raw, ok}},
       "completed",
       ReadFile(raw)},
      {"document-format-detected from the client at Create-Job",
       {{CreateJob({"mimeMediaType document-format-detected application/vnd.escpos"}), Who::kNetwork, "", "", bad}},
       "",
       ""},
      {"Set-Job-Attributes asking for drawer 1: PAPPL does not support it",
       {{plain_job, Who::kNetwork, "", "", ok},
        {set_attributes, Who::kNetwork, "", "", unsupported},
        {SendDocument(), Who::kNetwork, png_type, png, ok}},
       "completed",
       plain},
      {"Print-URI asking for drawer 1: PAPPL does not support it", {{print_uri, Who::kNetwork, "", "", unsupported}},
       "",
       ""},
      {"Send-URI: PAPPL does not support it",
       {{plain_job, Who::kNetwork, "", "", ok},
        {send_uri, Who::kNetwork, "", "", unsupported},
        {SendDocument(), Who::kNetwork, png_type, png, ok}},
       "completed",
       plain},
  };
  std::set<std::string> printed = JobFiles();
  int number = 0;
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    const std::string job = "flow-" + std::to_string(++number);
    int job_id = 0;
    for (const Step& step : flow.steps) {
      const Answer answer = Send(step.request, step.who,
                                 {{"job", job}, {"format", step.format}, {"job-id", std::to_string(job_id)}},
                                 step.document);
      EXPECT_EQ(answer.status, step.status) << step.request.operation << "\n" << answer.out;
      if (!job_id) job_id = answer.job_id;
    }
    if (flow.state.empty()) {
      EXPECT_EQ(job_id, 0);
      continue;
    }
    ASSERT_GT(job_id, 0);
    EXPECT_EQ(WaitForJob("receipt", job_id), flow.state);
    EXPECT_EQ(Hex(Printed(job)), Hex(flow.printed));
    printed.insert(job);
  }
  EXPECT_EQ(JobFiles(), printed) << "a refused job reached the printer";
}

// With network-drawer allow, drawer kicks and raw jobs come from anyone;
// a request PAPPL could read two ways is still refused.
class NetworkDrawerTest : public SecurityTest {
 protected:
  void SetUp() override { StartWithLogins({"network-drawer=allow"}); }
};

TEST_F(NetworkDrawerTest, TheShopMayAllowDrawerKicksFromTheNetwork) {
  const std::string plain = PlainPicture();
  const std::string ok = "successful-ok";
  RunJobCases({
      {"drawer-1", kDrawer1, "image/png", png, Who::kNetwork, ok, "completed", DrawerKick(1, 0) + plain},
      {"raw ESC/POS", PrintJob({}), "application/vnd.escpos", raw, Who::kNetwork, ok, "completed", ReadFile(raw)},
      {"the two-group request", kTwoGroups, "image/png", png, Who::kNetwork, "client-error-bad-request", "", ""},
  });
}

// What changes the printer needs the admin group over IPP: the drawer
// defaults too, which then apply to anyone's job.
TEST_F(SecurityTest, ChangesOverIppNeedTheAdminGroup) {
  const std::string plain = PlainPicture();
  const Request pause{"Pause-Printer", {}, {}, false};
  const Request hold{"Hold-New-Jobs", {}, {}, false};
  struct Case {
    const char* name;
    Request request;
    Who who;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"drawer default, from the network", kSetDrawerDefault, Who::kNetwork, "client-error-not-authenticated"},
      {"drawer default, with a wrong password", kSetDrawerDefault, Who::kWrongPassword,
       "client-error-not-authenticated"},
      {"drawer default, as a user outside the admin group", kSetDrawerDefault, Who::kUser, "client-error-forbidden"},
      {"pause, from the network", pause, Who::kNetwork, "client-error-not-authenticated"},
      {"hold new jobs, from the network", hold, Who::kNetwork, "client-error-not-authenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.request, c.who, {}).status, c.status);
  }
  EXPECT_NE(CreatePrinter(Uri(), "another", "tarkel_tr80", "file:///dev/null").status, 0);
  // Nothing changed: a job from the network prints without a drawer kick.
  Answer job = Send(PrintJob({}), Who::kNetwork, {{"job", "after-refusals"}, {"format", "image/png"}}, png);
  ASSERT_EQ(WaitForJob("receipt", job.job_id), "completed");
  EXPECT_EQ(Hex(Printed("after-refusals")), Hex(plain));
  // The admin group sets the default, and it applies to a job from anyone.
  EXPECT_EQ(Send(kSetDrawerDefault, Who::kAdmin, {}).status, "successful-ok");
  job = Send(PrintJob({}), Who::kNetwork, {{"job", "admin-default"}, {"format", "image/png"}}, png);
  ASSERT_EQ(WaitForJob("receipt", job.job_id), "completed");
  EXPECT_EQ(Hex(Printed("admin-default")), Hex(WithEndKicks(plain, DrawerKick(2, 0))));
}

// The web interface: a POST that changes the printer needs a login of the
// admin group, as its IPP operation does; the test page and Identify stay
// open.  PAPPL's form token, on every page fetched, proves nothing more.
class WebSecurityTest : public SecurityTest {
 protected:
  // curl with the arguments, as who: over TCP or on the local socket.
  Result Curl(Who who, std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "-o", dir.path() + "/page.html", "-w", "%{http_code}"});
    if (who == Who::kThisMachine) args.insert(args.end(), {"--unix-socket", Socket()});
    if (const char* login = Login(who)) args.insert(args.end(), {"-u", login});
    if (remote) args.push_back("-k");
    return Client("curl", args);
  }
  // The server's web address for who; remote clients use TLS.
  std::string Base(Who who, bool tls) const {
    if (who == Who::kThisMachine) return "http://localhost";
    return std::string(tls ? "https://" : "http://") + address + ":" + std::to_string(port);
  }
  // The form token of the printer's page, as PAPPL gives it to who.
  std::string Session(Who who) {
    Curl(who, {Base(who, remote) + "/receipt/"});
    const std::string page = ReadFile(dir.path() + "/page.html");
    const size_t at = page.find("name=\"session\" value=\"");
    EXPECT_NE(at, std::string::npos) << page;
    return at == std::string::npos ? "" : page.substr(at + 22, page.find('"', at + 22) - at - 22);
  }
  // Posts a form to a page; returns the HTTP status.
  std::string Post(Who who, const std::string& path, const std::string& form) {
    return Curl(who, {"-d", "session=" + Session(who) + "&" + form, Base(who, remote) + path}).out;
  }
  // What a refused POST must leave as it was, read on the local socket.
  std::string Summary() {
    const Result printer = Ipptool(Uri("receipt", true), R"({
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-state,printer-state-reasons,printer-location,cash-drawer-before-default
})");
    const Result system = Ipptool(Uri("", true), R"({
  OPERATION Get-System-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri system-uri $uri
  ATTR keyword requested-attributes system-default-printer-id
}
{
  OPERATION Get-Printers
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri system-uri $uri
  ATTR keyword requested-attributes printer-name
})");
    std::string files;
    for (const std::string& name : JobFiles()) files += " " + name;
    const std::string printer_out = Response(printer.out), system_out = Response(system.out);
    return Value(printer_out, "printer-state") + ", " + Value(printer_out, "printer-state-reasons") + ", drawer " +
           Value(printer_out, "cash-drawer-before-default") + ", location '" + Value(printer_out, "printer-location") +
           "', default printer " + Value(system_out, "system-default-printer-id") + ", " +
           std::to_string(Count(system_out, "printer-name (")) + " printers, printed:" + files;
  }

  // The printer's page, fetched as a person would, as each case's who: the
  // job names and owners it shows of alice's job and of nobody's.
  void CheckPageJobList(const std::vector<std::pair<Who, std::string>>& cases) {
    for (const std::string user : {"alice", "nobody"}) {
      const Answer answer = Send(PrintJob({}), Who::kNetwork,
                                 {{"job", user + "-receipt"}, {"format", "image/png"}, {"requester", user}}, png);
      ASSERT_EQ(WaitForJob("receipt", answer.job_id), "completed") << answer.out << answer.err;
    }
    for (const auto& [who, seen] : cases) {
      SCOPED_TRACE(Name(who));
      ASSERT_EQ(Curl(who, {Base(who, remote) + "/receipt/"}).out, "200");
      const std::string page = ReadFile(dir.path() + "/page.html");
      std::string shown;
      for (const char* cell : {"alice-receipt", "alice", "nobody-receipt", "nobody"})
        if (page.find("<td>" + std::string(cell) + "</td>") != std::string::npos)
          shown += (shown.empty() ? "" : " ") + std::string(cell);
      EXPECT_EQ(shown, seen) << page;
      // The jobs themselves are listed, their private values withheld.
      EXPECT_EQ(Count(page, "<td>Withheld</td>"), 4 - 2 * Count(" " + seen + " ", "-receipt ")) << page;
    }
  }

  // The test page as each of whos asks for it, with a drawer and a buzzer
  // default that every other job gets: each is the test page's own picture
  // as a job that asks for no drawer and no buzzer prints it, byte for
  // byte, without ESC p and without the buzzer's RS.
  void CheckTestPagesOpenNothing(const std::vector<Who>& whos) {
    const Request defaults{"Set-Printer-Attributes",
                           {},
                           {{"printer-attributes-tag",
                             {"keyword cash-drawer-after-default drawer-1", "boolean buzzer-default true"}}},
                           false};
    ASSERT_EQ(Send(defaults, Who::kThisMachine, {}).status, "successful-ok");
    int number = 0;
    for (const Who who : whos) {
      SCOPED_TRACE(std::string("the test page ") + Name(who));
      const std::string name = "test-page-" + std::to_string(++number);
      const int before = Jobs("receipt").empty() ? 0 : Jobs("receipt").rbegin()->first;
      // Held, the test page's job keeps its picture in the spool folder
      // until it prints: PAPPL removes it then.
      ASSERT_EQ(Post(Who::kThisMachine, "/receipt/", "action=hold-new-jobs"), "200");
      ASSERT_EQ(Post(who, "/receipt/", "action=print-test-page"), "200");
      const std::map<int, JobInfo> jobs = Jobs("receipt");
      ASSERT_TRUE(!jobs.empty() && jobs.rbegin()->first > before) << "no test page job";
      std::string picture;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/spool"))
        if (EndsWith(entry.path().string(), "-testpage.png")) picture = entry.path().string();
      ASSERT_FALSE(picture.empty());
      std::filesystem::copy_file(picture, dir.path() + "/" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(Post(Who::kThisMachine, "/receipt/", "action=release-held-new-jobs"), "200");
      ASSERT_EQ(WaitForJob("receipt", jobs.rbegin()->first), "completed");
      const std::string printed = ReadFile(Out() + "/Test Page.prn");
      std::filesystem::rename(Out() + "/Test Page.prn", Out() + "/" + name + ".prn");
      const Request quiet = PrintJob({"keyword cash-drawer-after none", "boolean buzzer false"});
      const Answer reference = Send(quiet, Who::kThisMachine, {{"job", name + "-quiet"}, {"format", "image/png"}},
                                    dir.path() + "/" + name + ".png");
      ASSERT_EQ(WaitForJob("receipt", reference.job_id), "completed");
      const std::string quiet_bytes = Printed(name + "-quiet");
      EXPECT_TRUE(printed == quiet_bytes) << FirstDifference(printed, quiet_bytes);
      EXPECT_TRUE(EndsWith(printed, JobEnd(0))) << Hex(printed.substr(printed.size() - 8));
      EXPECT_EQ(printed.find(DrawerKick(1, 0)), std::string::npos);
      // The same picture without job attributes: the defaults kick and beep.
      const Answer defaulted = Send(PrintJob({}), Who::kThisMachine, {{"job", name + "-defaults"}, {"format", "image/png"}},
                                    dir.path() + "/" + name + ".png");
      ASSERT_EQ(WaitForJob("receipt", defaulted.job_id), "completed");
      const std::string kicked = Printed(name + "-defaults");
      EXPECT_NE(kicked.find(DrawerKick(1, 0)), std::string::npos) << Hex(kicked.substr(kicked.size() - 16));
      EXPECT_TRUE(EndsWith(kicked, JobEnd(1))) << Hex(kicked.substr(kicked.size() - 16));
    }
  }
};

TEST_F(WebSecurityTest, PostsThatChangeThePrinterNeedTheAdminGroup) {
  std::filesystem::create_directories(dir.path() + "/out/second");
  ASSERT_TRUE(AddPrinter("second", "tarkel_tr80", "file://" + dir.path() + "/out/second"));
  const std::string start = "idle, none, drawer none, location '', default printer 1, 2 printers, printed:";
  ASSERT_EQ(Summary(), start);
  struct Case {
    const char* name;
    Who who;
    std::string path, form;
    std::string http;   // HTTP status of the answer
    std::string after;  // Summary() afterwards
  };
  const std::string paused = "stopped, paused, drawer none, location '', default printer 1, 2 printers, printed:";
  const std::string holding = "idle, hold-new-jobs, drawer none, location '', default printer 1, 2 printers, printed:";
  const std::string second_default = "idle, none, drawer none, location '', default printer 2, 2 printers, printed:";
  const std::vector<Case> cases = {
      {"pause, without a login", Who::kNetwork, "/receipt/", "action=pause-printer", "401", start},
      {"pause, with a wrong password", Who::kWrongPassword, "/receipt/", "action=pause-printer", "401", start},
      {"pause, as a user outside the admin group", Who::kUser, "/receipt/", "action=pause-printer", "403", start},
      {"pause, as root", Who::kAdmin, "/receipt/", "action=pause-printer", "200", paused},
      {"resume, without a login", Who::kNetwork, "/receipt/", "action=resume-printer", "401", paused},
      {"resume, from this machine", Who::kThisMachine, "/receipt/", "action=resume-printer", "200", start},
      {"pause, the page named without its slash", Who::kNetwork, "/receipt", "action=pause-printer", "401", start},
      {"pause, its name in capitals", Who::kNetwork, "/receipt/", "ACTION=pause-printer", "401", start},
      {"pause, its name encoded", Who::kNetwork, "/receipt/", "%61ction=pause-printer", "401", start},
      {"pause after the test page in one form", Who::kNetwork, "/receipt/",
       "action=print-test-page&action=pause-printer", "401", start},
      {"hold new jobs, without a login", Who::kNetwork, "/receipt/", "action=hold-new-jobs", "401", start},
      {"hold new jobs, as root", Who::kAdmin, "/receipt/", "action=hold-new-jobs", "200", holding},
      {"release them, without a login", Who::kNetwork, "/receipt/", "action=release-held-new-jobs", "401", holding},
      {"release them, from this machine", Who::kThisMachine, "/receipt/", "action=release-held-new-jobs", "200",
       start},
      {"another default printer, without a login", Who::kNetwork, "/second/", "action=set-as-default", "401", start},
      {"another default printer, as root", Who::kAdmin, "/second/", "action=set-as-default", "200", second_default},
      {"the first again, from this machine", Who::kThisMachine, "/receipt/", "action=set-as-default", "200", start},
      {"a drawer default, without a login", Who::kNetwork, "/receipt/printing", "cash-drawer-before=drawer-1", "401",
       start},
      {"the printer's location, without a login", Who::kNetwork, "/receipt/config", "printer-location=stolen", "401",
       start},
      {"cancel all jobs, without a login", Who::kNetwork, "/receipt/cancelall", "", "401", start},
      {"delete the printer, without a login", Who::kNetwork, "/second/delete", "", "401", start},
      {"media, without a login", Who::kNetwork, "/receipt/media", "", "401", start},
      {"jobs, without a login", Who::kNetwork, "/receipt/jobs", "action=cancel-job&job-id=1", "401", start},
      {"add a printer, without a login", Who::kNetwork, "/addprinter",
       "printer-name=third&driver-name=tarkel_tr80&device-uri=file:///dev/null", "401", start},
      {"system settings, without a login", Who::kNetwork, "/config", "location=stolen", "401", start},
      {"log level, without a login", Who::kNetwork, "/logs", "log-level=fatal", "401", start},
      {"a new TLS certificate, without a login", Who::kNetwork, "/tls-new-crt", "", "401", start},
      {"a drawer default, as root", Who::kAdmin, "/receipt/printing", "cash-drawer-before=drawer-1", "200",
       "idle, none, drawer drawer-1, location '', default printer 1, 2 printers, printed:"},
      {"the drawer default back, from this machine", Who::kThisMachine, "/receipt/printing", "cash-drawer-before=none",
       "200", start},
      {"Identify, without a login", Who::kNetwork, "/receipt/", "action=identify-printer", "200", start + " printer"},
      {"the test page, without a login", Who::kNetwork, "/receipt/", "action=print-test-page", "200",
       start + " Test Page printer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(c.who, c.path, c.form), c.http);
    // The test page is a job: it is written once it has printed.
    for (int i = 0; i < 100 && Summary() != c.after; i++) usleep(50000);
    EXPECT_EQ(Summary(), c.after);
  }
  EXPECT_TRUE(EndsWith(ReadFile(Out() + "/Test Page.prn"), JobEnd()));
  EXPECT_EQ(Hex(ReadFile(Out() + "/printer.prn")), Hex("\x1E"));
}

// The test page opens no drawer and plays no buzzer, whoever asks for it:
// the printer's drawer and buzzer defaults are for jobs, not for the page
// that anyone may print from the printer's web page.
TEST_F(WebSecurityTest, TheTestPageNeverOpensTheDrawerNorBeeps) {
  CheckTestPagesOpenNothing({Who::kNetwork, Who::kThisMachine, Who::kAdmin});
}

// The printer's page is public, but its job list shows a job's name and
// owner only to the owner's login, the admin group and this machine.
TEST_F(WebSecurityTest, ThePrintersPageShowsJobNamesAndOwnersOnlyToWhomMaySeeThem) {
  CheckPageJobList({
      {Who::kNetwork, ""},
      {Who::kWrongPassword, ""},
      {Who::kUser, "nobody-receipt nobody"},
      {Who::kAdmin, "alice-receipt alice nobody-receipt nobody"},
      {Who::kThisMachine, "alice-receipt alice nobody-receipt nobody"},
  });
}

// Get-Jobs and Get-Job-Attributes: anyone may read jobs, but only the
// owner, the admin group and this machine see a job's name, its owner and
// where it came from, as CUPS's default policy has it.
TEST_F(SecurityTest, OthersDoNotSeeJobNamesAndOwners) {
  const Answer alice = Send(PrintJob({"name job-originating-host-name till-3", "text phone 555-0100"}), Who::kNetwork,
                            {{"job", "alice-receipt"}, {"format", "image/png"}, {"requester", "alice"}}, png);
  const Answer bob =
      Send(PrintJob({}), Who::kNetwork, {{"job", "bob-refund"}, {"format", "image/png"}, {"requester", "bob"}}, png);
  ASSERT_EQ(WaitForJob("receipt", alice.job_id), "completed");
  ASSERT_EQ(WaitForJob("receipt", bob.job_id), "completed");
  const std::string listed = "job-id,job-name,job-originating-user-name,job-state";
  struct Case {
    const char* name;
    Who who;
    std::string user;       // requesting-user-name
    bool get_jobs;          // Get-Jobs, else Get-Job-Attributes of alice's job
    std::string requested;  // requested-attributes, "" for none
    bool my_jobs;
    std::string seen;  // jobs, names, owners, states, hosts, phones in the answer
  };
  const std::vector<Case> cases = {
      // Get-Jobs shows each job's private values to its owner only, as
      // CUPS does: bob sees his own job's name and owner, not alice's.
      {"Get-Jobs by another user", Who::kNetwork, "bob", true, listed, false, "2 1 1 2 0 0"},
      {"Get-Jobs of all attributes by another user", Who::kNetwork, "bob", true, "all", false, "2 1 1 2 0 0"},
      {"Get-Jobs of the job names alone", Who::kNetwork, "bob", true, "job-name", false, "0 1 0 0 0 0"},
      {"Get-Jobs without my-jobs by an owner of one of them", Who::kNetwork, "alice", true, listed, false,
       "2 1 1 2 0 0"},
      {"Get-Jobs by a user who owns none of them", Who::kNetwork, "carol", true, "all", false, "2 0 0 2 0 0"},
      {"Get-Jobs of my-jobs by its owner", Who::kNetwork, "alice", true, listed, true, "1 1 1 1 0 0"},
      {"Get-Jobs of my-jobs, all attributes", Who::kNetwork, "alice", true, "all", true, "1 1 1 1 1 1"},
      {"Get-Jobs as a user outside the admin group", Who::kUser, "test", true, listed, false, "2 0 0 2 0 0"},
      {"Get-Jobs with a wrong password", Who::kWrongPassword, "test", true, listed, false, "2 0 0 2 0 0"},
      {"Get-Jobs as root", Who::kAdmin, "test", true, listed, false, "2 2 2 2 0 0"},
      {"Get-Jobs from this machine", Who::kThisMachine, "test", true, "all", false, "2 2 2 2 1 1"},
      {"Get-Job-Attributes by the owner", Who::kNetwork, "alice", false, "", false, "1 1 1 1 1 1"},
      {"Get-Job-Attributes by the owner, in capitals", Who::kNetwork, "ALICE", false, "", false, "1 1 1 1 1 1"},
      {"Get-Job-Attributes by another user", Who::kNetwork, "bob", false, "", false, "1 0 0 1 0 0"},
      {"Get-Job-Attributes of the private values by another user", Who::kNetwork, "bob", false,
       "job-name,job-originating-user-name,job-originating-host-name,phone", false, "1 0 0 0 0 0"},
      {"Get-Job-Attributes as root", Who::kAdmin, "test", false, "", false, "1 1 1 1 1 1"},
      {"Get-Job-Attributes from this machine", Who::kThisMachine, "test", false, "", false, "1 1 1 1 1 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipp_t* request = ippNewRequest(c.get_jobs ? IPP_OP_GET_JOBS : IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri("receipt").c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, c.user.c_str());
    if (c.get_jobs) ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    else ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", alice.job_id);
    if (!c.requested.empty()) {
      std::vector<std::string> names;
      for (size_t at = 0; at <= c.requested.size();) {
        const size_t comma = std::min(c.requested.find(',', at), c.requested.size());
        names.push_back(c.requested.substr(at, comma - at));
        at = comma + 1;
      }
      std::vector<const char*> values;
      for (const std::string& name : names) values.push_back(name.c_str());
      ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(values.size()), nullptr,
                    values.data());
    }
    if (c.my_jobs) ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    ipp_t* response = AskWithLogin(c.who, request);
    ASSERT_TRUE(response) << cupsLastErrorString();
    EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK) << cupsLastErrorString();
    std::map<std::string, int> count;
    std::string values;  // of the names and owners shown
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
      if (!ippGetName(attr)) continue;
      count[ippGetName(attr)]++;
      if (strcmp(ippGetName(attr), "job-name") == 0 || strcmp(ippGetName(attr), "job-originating-user-name") == 0)
        values += std::string(ippGetString(attr, 0, nullptr)) + " ";
    }
    ippDelete(response);
    if (c.who == Who::kNetwork && c.user == "bob") {
      EXPECT_EQ(values.find("alice"), std::string::npos) << values;
    }
    std::string seen;
    for (const char* name : {"job-id", "job-name", "job-originating-user-name", "job-state",
                             "job-originating-host-name", "phone"})
      seen += (seen.empty() ? "" : " ") + std::to_string(count[name]);
    EXPECT_EQ(seen, c.seen);
  }
}

// A printer subscription's events: anyone may read them (PAPPL asks no
// more than the subscription's number), but the job-created event of a job
// shows its name and owner only to the owner, the admin group and this
// machine, as Get-Jobs does.
TEST_F(SecurityTest, OthersDoNotSeeJobNamesAndOwnersInEvents) {
  struct Case {
    const char* name;
    Who subscriber;
    std::string subscribing_user;  // requesting-user-name of Create-Printer-Subscriptions
    Who reader;
    std::string reading_user;  // requesting-user-name of Get-Notifications
    std::string seen;          // job-created events, job names, owners
  };
  const std::vector<Case> cases = {
      {"a stranger's subscription", Who::kNetwork, "bob", Who::kNetwork, "bob", "1 0 0"},
      {"the owner's subscription", Who::kNetwork, "alice", Who::kNetwork, "alice", "1 1 1"},
      {"the owner's, in capitals", Who::kNetwork, "ALICE", Who::kNetwork, "ALICE", "1 1 1"},
      {"the owner's subscription read by a stranger", Who::kNetwork, "alice", Who::kNetwork, "bob", "1 0 0"},
      {"a stranger's subscription read by the owner", Who::kNetwork, "bob", Who::kNetwork, "alice", "1 1 1"},
      {"a login outside the admin group", Who::kUser, "test", Who::kUser, "alice", "1 0 0"},
      {"a stranger's subscription read as root", Who::kNetwork, "bob", Who::kAdmin, "test", "1 1 1"},
      {"a stranger's subscription read from this machine", Who::kNetwork, "bob", Who::kThisMachine, "test", "1 1 1"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri("receipt").c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 c.subscribing_user.c_str());
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr, "job-created");
    ipp_t* response = AskWithLogin(c.subscriber, request);
    ASSERT_TRUE(response) << cupsLastErrorString();
    const int id = ippGetInteger(ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER), 0);
    ippDelete(response);
    ASSERT_GT(id, 0) << cupsLastErrorString();
    // Alice's job, after the subscription: its one job-created event.
    const std::string job = "alice-receipt-" + std::to_string(++number);
    const Answer alice =
        Send(PrintJob({}), Who::kNetwork, {{"job", job}, {"format", "image/png"}, {"requester", "alice"}}, png);
    ASSERT_EQ(WaitForJob("receipt", alice.job_id), "completed");

    request = ippNewRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri("receipt").c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, c.reading_user.c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id);
    response = AskWithLogin(c.reader, request);
    ASSERT_TRUE(response) << cupsLastErrorString();
    EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK) << cupsLastErrorString();
    int events = 0, names = 0, owners = 0;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
      const std::string name = ippGetName(attr) ? ippGetName(attr) : "";
      const char* value = ippGetString(attr, 0, nullptr);
      if (name == "notify-subscribed-event" && value && strcmp(value, "job-created") == 0) events++;
      if (name == "job-name") names += value && job == value;
      if (name == "job-originating-user-name") owners += value && strcmp(value, "alice") == 0;
    }
    ippDelete(response);
    EXPECT_EQ(std::to_string(events) + " " + std::to_string(names) + " " + std::to_string(owners), c.seen);
  }
}

// The same rules from another address than this machine's: the server in
// a network namespace of the test's own, where 192.0.2.1 is an address of
// the loopback device that PAPPL does not count as this machine.  Its
// clients run in the same namespace, over TLS, as PAPPL wants remote
// clients to.
class SecondAddressTest : public WebSecurityTest {
 protected:
  void SetUp() override {
    std::string why;
    launcher = SecondAddressLauncher("192.0.2.1", why);
    if (launcher.empty()) GTEST_SKIP() << why;
    remote = true;
    address = "192.0.2.1";
    StartWithLogins();
  }
};

// From another address the test page prints, as printing does, but
// never opens the drawer nor beeps.
TEST_F(SecondAddressTest, TheTestPageFromTheNetworkNeverOpensTheDrawerNorBeeps) {
  CheckTestPagesOpenNothing({Who::kNetwork, Who::kAdmin});
}

// From another address, too: a login needs TLS, and without one the page
// shows no job's name nor owner.
TEST_F(SecondAddressTest, ThePrintersPageShowsStrangersNoJobNamesNorOwners) {
  CheckPageJobList({{Who::kNetwork, ""}, {Who::kAdmin, "alice-receipt alice nobody-receipt nobody"}});
}

TEST_F(SecondAddressTest, StrangersMayPrintButNotOpenTheDrawerOrChangeThePrinter) {
  const std::string plain = PlainPicture();
  RunJobCases({
      {"the two-group request", kTwoGroups, "image/png", png, Who::kNetwork, "client-error-bad-request", "", ""},
      {"drawer-1 without a login", kDrawer1, "image/png", png, Who::kNetwork, "client-error-not-authenticated", "",
       ""},
      {"raw ESC/POS without a login", PrintJob({}), "application/vnd.escpos", raw, Who::kNetwork,
       "client-error-not-authenticated", "", ""},
      {"drawer-1 with a login", kDrawer1, "image/png", png, Who::kUser, "successful-ok", "completed",
       DrawerKick(1, 0) + plain},
      {"a picture", PrintJob({}), "image/png", png, Who::kNetwork, "successful-ok", "completed", plain},
  });
  EXPECT_EQ(Send(kSetDrawerDefault, Who::kNetwork, {}).status, "client-error-not-authenticated");

  const std::string start = Summary();
  EXPECT_EQ(Post(Who::kNetwork, "/receipt/", "action=pause-printer"), "401");
  EXPECT_EQ(Summary(), start);
  // A login would cross the network unencrypted: PAPPL asks for TLS.
  EXPECT_EQ(Curl(Who::kAdmin, {"-d", "action=pause-printer", Base(Who::kAdmin, false) + "/receipt/"}).out, "426");
  EXPECT_EQ(Summary(), start);
  EXPECT_EQ(Post(Who::kAdmin, "/receipt/", "action=pause-printer"), "200");
  EXPECT_TRUE(StartsWith(Summary(), "stopped, paused")) << Summary();

  Request get_jobs{"Get-Jobs", {"keyword which-jobs all", "keyword requested-attributes job-id,job-name"}, {}, false};
  const Answer jobs = Send(get_jobs, Who::kNetwork, {{"requester", "bob"}});
  EXPECT_EQ(Count(jobs.response, "job-id (integer)"), 3u) << jobs.out;
  EXPECT_EQ(Count(jobs.response, "job-name ("), 0u) << jobs.out;
}

}  // namespace
