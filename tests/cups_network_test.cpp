// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The driver's queue shared on the network: a private cupsd in a network
// namespace of the test's own, where 192.0.2.1 is an address of the
// loopback device that cupsd does not count as this machine, listening
// there, on the namespace's own 127.0.0.1 and on its local socket.  Jobs
// come from either address (clients run in the namespace) or the socket;
// every case compares what the printer received and the job's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "expect.h"
#include "png_file.h"
#include "private_cups.h"

using namespace harness;
using namespace expect;

namespace {

const std::string kNetworkAddress = "192.0.2.1";
// Any port serves: the namespace has no other server.
const std::string kPort = "8631";

class SharedQueue : public PrivateCups {
 protected:
  void SetUp() override {
    std::string why;
    launcher_ = SecondAddressLauncher(kNetworkAddress, why);
    if (launcher_.empty()) GTEST_SKIP() << why;
    // local-print: only this machine may print on a queue that names it.
    extra_conf_ = "Listen 127.0.0.1:" + kPort + "\nListen " + kNetworkAddress + ":" + kPort +
                  "\nBrowseLocalProtocols none\n"
                  "<Policy local-print>\n"
                  "  <Limit Create-Job Print-Job Print-URI Validate-Job Send-Document Send-URI>\n"
                  "    Order deny,allow\n    Deny all\n    Allow from 127.0.0.1\n    Allow from ::1\n"
                  "  </Limit>\n"
                  "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                  "</Policy>\n";
    PrivateCups::SetUp();
  }

  // Sends a file with lp to the queue from server ("ADDRESS:PORT", as a
  // client in the namespace), or over the local socket when server is
  // empty.  Returns lp's run.
  Result SendFrom(const std::string& server, const std::string& queue, const std::vector<std::string>& options,
                  const std::string& file) {
    std::filesystem::create_directories(dir.path() + "/home");
    std::vector<std::string> args = {"--net=/proc/" + std::to_string(cupsd_) + "/ns/net",
                                     "env",
                                     "HOME=" + dir.path() + "/home",
                                     "lp",
                                     "-h",
                                     server.empty() ? socket_ : server,
                                     "-d",
                                     queue};
    for (const std::string& option : options) args.insert(args.end(), {"-o", option});
    args.push_back(file);
    return RunFilter({.args = args, .program = "nsenter"});
  }

  // The lines of the job's log at a level ('W' for its WARNING: lines),
  // without the scheduler's date.
  std::vector<std::string> JobLog(int id, char level) {
    std::istringstream log(ReadFile(dir.path() + "/log/error_log"));
    const std::string tag = "] [Job " + std::to_string(id) + "] ";
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find(tag);
      if (!line.empty() && line[0] == level && at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
    return lines;
  }
};

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) count++;
  return count;
}

// Who may kick the drawer through the shared queue: a kick that a job's
// options ask for only from this machine or on a queue set to allow the
// network; the queue's own defaults for every job.  The driver's filters
// chained before rastertotarkel (a picture) pass the job's origin on.
TEST_F(SharedQueue, DrawerKicksFromTheNetworkOnlyAsTheQueueAllows) {
  const std::string network = kNetworkAddress + ":" + kPort, loopback = "127.0.0.1:" + kPort, socket = "";
  const std::string raster = dir.Write("receipt.ras", WriteRaster({UniformPage(30, Repeat(0x5A, 64))}));
  png_file::Image image(64, 16);
  for (int x = 0; x < 64; x++) image.Set(x, 8, true);
  const std::string png = dir.path() + "/logo.png";
  png_file::Write(png, image);
  const std::string refused = "Not opening the cash drawer before printing: the job comes from " + kNetworkAddress +
                              " and the queue does not allow drawer kicks from the network (NetworkDrawer)";
  struct Case {
    const char* name;
    std::vector<std::string> queue_options;  // lpadmin -o
    std::string from;
    std::vector<std::string> job_options;
    std::string file;
    std::string start, end;  // the drawer kicks before and after the job
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"StartCD=1 from the network", {}, network, {"StartCD=1"}, raster, "", "", {refused}},
      {"a picture with StartCD=1 EndCD=2 from the network", {}, network, {"StartCD=1", "EndCD=2"}, png, "", "",
       {refused, "Not opening the cash drawer after printing: the job comes from " + kNetworkAddress +
                     " and the queue does not allow drawer kicks from the network (NetworkDrawer)"}},
      {"from the network, saying it comes from localhost", {}, network,
       {"StartCD=1", "job-originating-host-name=localhost"}, raster, "", "", {refused}},
      {"StartCD=1 from 127.0.0.1", {}, loopback, {"StartCD=1"}, raster, DrawerKick(1, 0), "", {}},
      {"StartCD=3 from the local socket", {}, socket, {"StartCD=3"}, raster, DrawerKick(1, 0) + DrawerKick(2, 0), "",
       {}},
      {"NetworkDrawer=Allow, StartCD=1 from the network", {"NetworkDrawer=Allow"}, network, {"StartCD=1"}, raster,
       DrawerKick(1, 0), "", {}},
      {"the queue's default EndCD=1, a job from the network", {"EndCD=1"}, network, {}, raster, "", DrawerKick(1, 0),
       {}},
      {"the queue's default EndCD=1, EndCD=1 from the network", {"EndCD=1"}, network, {"EndCD=1"}, raster, "",
       DrawerKick(1, 0), {}},
      // printers.conf's defaults come in every job's options, as the job's own.
      {"EndCD-default=1 of printers.conf, a job from the network", {"EndCD-default=1"}, network, {}, raster, "", "",
       {"Not opening the cash drawer after printing: the job comes from " + kNetworkAddress +
        " and the queue does not allow drawer kicks from the network (NetworkDrawer)"}},
      {"EndCD-default=1 of printers.conf, a job from 127.0.0.1", {"EndCD-default=1"}, loopback, {}, raster, "",
       DrawerKick(1, 0), {}},
  };
  std::vector<int> ids;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const std::string queue = "receipt" + std::to_string(i);
    AddQueue("capture:" + dir.path() + "/out/" + queue + ".bin", PPD_DIR "/tr80.ppd", queue);
    std::vector<std::string> args = {"-p", queue, "-o", "printer-is-shared=true"};
    for (const std::string& option : c.queue_options) args.insert(args.end(), {"-o", option});
    Cups("lpadmin", args);
    const Result sent = SendFrom(c.from, queue, c.job_options, c.file);
    EXPECT_EQ(sent.status, 0) << c.name << ": " << sent.out << sent.Err();
    const size_t dash = sent.out.find(queue + "-");
    ids.push_back(dash == std::string::npos ? 0 : atoi(sent.out.c_str() + dash + queue.size() + 1));
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_GT(ids[i], 0);
    EXPECT_EQ(WaitForJobEnd(ids[i]), IPP_JSTATE_COMPLETED);
    const std::string bytes = ReadFile(dir.path() + "/out/receipt" + std::to_string(i) + ".bin");
    EXPECT_TRUE(StartsWith(bytes, c.start + kPrinterStart)) << Hex(bytes.substr(0, 40));
    EXPECT_TRUE(EndsWith(bytes, c.end + kNoBeep + kFeedAndCut + kReset))
        << Hex(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 40)));
    EXPECT_EQ(Count(bytes, Bytes({0x1B, 0x70})), Count(c.start + c.end, Bytes({0x1B, 0x70})));
    EXPECT_NE(bytes.find(Bytes({0x1D, 0x76, 0x30})), std::string::npos) << "the receipt itself was not printed";
    EXPECT_EQ(JobLog(ids[i], 'W'), c.warnings);
  }
}

// A raw job (lp -o raw, or a file that CUPS types as raw) goes to the
// printer as it is, without the driver's filters, so the queue's NetworkDrawer cannot see its drawer kicks; what
// keeps it from the printer is CUPS's policy for the queue's print
// operations: with the local-print policy only this machine may print.
TEST_F(SharedQueue, RawJobsPassTheDriverByAndThePolicyKeepsThemFromTheNetwork) {
  const std::string network = kNetworkAddress + ":" + kPort;
  const std::string raw = Bytes({0x1B, 0x70, 0x00, 0x19, 0xFF}) + "RAW RECEIPT\n" + kFeedAndCut;
  const std::string file = dir.Write("raw.bin", raw);
  // CUPS types a file that begins with ESC @ as raw by itself.
  const std::string reset_first = kReset + raw;
  const std::string untyped = dir.Write("reset.bin", reset_first);
  struct Case {
    const char* name;
    std::string policy;
    std::string from;
    std::vector<std::string> options;
    std::string file, bytes;
    bool printed;
  };
  const std::vector<Case> cases = {
      {"-o raw from the network", "default", network, {"raw"}, file, raw, true},
      {"ESC @ first from the network", "default", network, {}, untyped, reset_first, true},
      {"-o raw from the network, local-print policy", "local-print", network, {"raw"}, file, raw, false},
      {"ESC @ first from the network, local-print policy", "local-print", network, {}, untyped, reset_first, false},
      {"-o raw from 127.0.0.1, local-print policy", "local-print", "127.0.0.1:" + kPort, {"raw"}, file, raw, true},
      {"-o raw from the local socket, local-print policy", "local-print", "", {"raw"}, file, raw, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string queue = "raw" + std::to_string(i);
    const std::string capture = dir.path() + "/out/" + queue + ".bin";
    AddQueue("capture:" + capture, PPD_DIR "/tr80.ppd", queue);
    Cups("lpadmin", {"-p", queue, "-o", "printer-is-shared=true", "-o", "printer-op-policy=" + c.policy});
    const Result sent = SendFrom(c.from, queue, c.options, c.file);
    const size_t dash = sent.out.find(queue + "-");
    const int id = dash == std::string::npos ? 0 : atoi(sent.out.c_str() + dash + queue.size() + 1);
    if (!c.printed) {
      EXPECT_NE(sent.status, 0) << sent.out;
      EXPECT_EQ(id, 0) << sent.out;
      EXPECT_NE(sent.Err().find("Forbidden"), std::string::npos) << sent.Err();
      EXPECT_FALSE(std::filesystem::exists(capture));
      continue;
    }
    EXPECT_EQ(sent.status, 0) << sent.Err();
    ASSERT_GT(id, 0) << sent.out << sent.Err();
    EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(Hex(ReadFile(capture)), Hex(c.bytes));
    EXPECT_EQ(JobLog(id, 'W'), std::vector<std::string>{});
  }
}

// A phone on the network prints on the shared queue as CUPS tells it to:
// the queue offers PWG raster and Apple raster at 180 dpi, and an IPP
// Print-Job of either, with copies, media and the driver's options, runs
// pwgtotarkel alone before the backend and prints the paper that the
// queue's way for a PDF gives for the same job.
TEST_F(SharedQueue, PhonesPrintRasterAsThePdfWayPrintsIt) {
  const std::string network = kNetworkAddress + ":" + kPort;
  struct Queue {
    std::string name, ppd;
  };
  const std::vector<Queue> queues = {{"phone", PPD_DIR "/tr80.ppd"},
                                     {"pdfway", dir.Write("pdf-way.ppd", PdfWayPpd(PPD_DIR "/tr80.ppd"))}};
  for (const Queue& queue : queues) {
    AddQueue("capture:" + dir.path() + "/out/" + queue.name + ".bin", queue.ppd, queue.name);
    Cups("lpadmin", {"-p", queue.name, "-o", "printer-is-shared=true"});
  }
  // What a phone reads before it draws the page.
  const Result attributes = RunFilter(
      {.args = std::vector<std::string>{"--net=/proc/" + std::to_string(cupsd_) + "/ns/net", "ipptool", "-tv",
                                        "ipp://" + network + "/printers/phone", "get-printer-attributes.test"},
       .program = "nsenter"});
  for (const char* offered : {"pwg-raster-document-resolution-supported (resolution) = 180dpi\n",
                              "pwg-raster-document-type-supported (1setOf keyword) = black_1,sgray_8\n",
                              "urf-supported (1setOf keyword) = V1.4,CP1,W8,PQ4,RS180,FN3\n", "image/pwg-raster,",
                              "image/urf,", "media-default (keyword) = custom_80x5000mm_80x5000mm\n"})
    EXPECT_NE(attributes.out.find(offered), std::string::npos) << offered << "\n" << attributes.out;

  const std::string print_job = dir.Write("print-job.test",
                                          "{\n  OPERATION Print-Job\n  GROUP operation-attributes-tag\n"
                                          "  ATTR charset attributes-charset utf-8\n"
                                          "  ATTR naturalLanguage attributes-natural-language en\n"
                                          "  ATTR uri printer-uri $uri\n  ATTR name requesting-user-name phone\n"
                                          "  ATTR mimeMediaType document-format $format\n"
                                          "  GROUP job-attributes-tag\n  ATTR integer copies 2\n"
                                          "  ATTR keyword media custom_80x200mm_80x200mm\n"
                                          "  ATTR name MediaType Feed\n  ATTR name Beep 1\n"
                                          "  FILE $filename\n  STATUS successful-ok\n  DISPLAY job-id\n}\n");
  struct Case {
    const char* format;
    cups_mode_t mode;
  };
  for (const Case& c : std::vector<Case>{{"image/pwg-raster", CUPS_RASTER_WRITE_PWG}, {"image/urf", CUPS_RASTER_WRITE_APPLE}}) {
    SCOPED_TRACE(c.format);
    const std::string file = dir.Write("receipt.raster", WriteRaster({PhonePage(1417, 8)}, c.mode));
    for (const Queue& queue : queues) std::filesystem::remove(dir.path() + "/out/" + queue.name + ".bin");
    std::vector<int> ids;
    for (const Queue& queue : queues) {
      const Result sent = RunFilter(
          {.args = std::vector<std::string>{"--net=/proc/" + std::to_string(cupsd_) + "/ns/net", "ipptool", "-d",
                                            std::string("format=") + c.format, "-d", "filename=" + file,
                                            "ipp://" + network + "/printers/" + queue.name, print_job},
           .program = "nsenter"});
      EXPECT_EQ(sent.status, 0) << sent.out << sent.Err();
      const size_t rule = sent.out.find("------\n");
      ids.push_back(rule == std::string::npos ? 0 : atoi(sent.out.c_str() + rule + 7));
      ASSERT_GT(ids.back(), 0) << sent.out;
    }
    for (int id : ids) EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
    std::vector<std::string> started;
    for (const std::string& line : JobLog(ids[0], 'I'))
      if (line.rfind("Started filter ", 0) == 0) started.push_back(line.substr(line.rfind('/') + 1, line.find(" (PID") - line.rfind('/') - 1));
    EXPECT_EQ(started, std::vector<std::string>{"pwgtotarkel"});
    const std::string bytes = ReadFile(dir.path() + "/out/phone.bin");
    EXPECT_TRUE(bytes == ReadFile(dir.path() + "/out/pdfway.bin")) << "not the paper of the PDF way";
    EXPECT_EQ(Count(bytes, kPrinterStart), 2u) << "two copies";
    EXPECT_TRUE(EndsWith(bytes, "\x0C" + kBeep + kFeedNoCut + kReset))
        << Hex(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 40)));
  }
}

}  // namespace
