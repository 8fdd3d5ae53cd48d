// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The Debian package, built from the checkout by scripts/package.sh (which
// fails on any lintian error) in the test Package.Builds: its contents, modes and owners, its
// dependencies and maintainer scripts, its systemd unit, and the driver
// unpacked from it into a throwaway root, listed and printing under a
// private scheduler.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "expect.h"
#include "printer_app.h"
#include "private_cups.h"
#include "receipt_printer.h"

using namespace harness;
using namespace expect;

namespace {

// The package that the test Package.Builds built into PACKAGE_DIR for all
// the tests (scripts/package.sh), unpacked.
struct Built {
  Built() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    if (std::filesystem::is_directory(PACKAGE_DIR))
      for (const auto& entry : std::filesystem::directory_iterator(PACKAGE_DIR))
        if (entry.path().extension() == ".deb") deb = entry.path();
    log = ReadFile(PACKAGE_DIR "/package.log");
    root = dir.path() + "/root";
    if (!deb.empty()) RunFilter({.args = std::vector<std::string>{"-x", deb, root}, .program = "dpkg-deb"});
  }
  TempDir dir;
  std::string log, deb, root;
};

const Built& Package() {
  // Longer than any one test's default timeout allows for: built once.
  static const Built built;
  return built;
}

// Where the release's debhelper puts the printer application's unit:
// Debian 12's looks only in /lib/systemd/system, Debian 13's takes
// /usr/lib/systemd/system (/lib is an alias of /usr/lib there).
std::string UnitPath() {
  return std::string(PackageReleaseSuffix() == "+deb12" ? "/lib" : "/usr/lib") +
         "/systemd/system/tarkel-printer-app.service";
}

std::string DebField(const std::string& field) {
  return RunFilter({.args = std::vector<std::string>{"-f", Package().deb, field}, .program = "dpkg-deb"}).out;
}

TEST(Package, BuildsWithoutALintianError) {
  ASSERT_FALSE(Package().deb.empty()) << Package().log;
  EXPECT_EQ(Package().log.find("\nE: "), std::string::npos) << Package().log;
  // The version says the release, which the libraries it depends on are of.
  const std::string suffix = PackageReleaseSuffix();
  const std::string os = ReadFile("/etc/os-release");
  const std::map<std::string, std::string> suffixes = {{"12", "+deb12"}, {"13", "+deb13"}};
  for (const auto& [version, expected] : suffixes) {
    if (os.find("VERSION_ID=\"" + version + "\"") != std::string::npos) {
      EXPECT_EQ(suffix, expected) << os;
    }
  }
  ASSERT_FALSE(suffix.empty()) << "the package is built for Debian 12 and 13, not for\n" << os;
  const std::string arch =
      RunFilter({.args = std::vector<std::string>{"--print-architecture"}, .program = "dpkg"}).out;
  EXPECT_EQ(std::filesystem::path(Package().deb).filename(),
            "tarkel-receipt-driver_1.1.0" + suffix + "_" + arch.substr(0, arch.find('\n')) + ".deb");
  EXPECT_EQ(DebField("Version"), "1.1.0" + suffix + "\n");
}

TEST(Package, HoldsTheDriverAndTheApplicationWithTheirModes) {
  ASSERT_FALSE(Package().deb.empty()) << Package().log;
  const std::string listing =
      RunFilter({.args = std::vector<std::string>{"-c", Package().deb}, .program = "dpkg-deb"}).out;
  struct Entry {
    std::string path;
    const char* mode;
  };
  for (const Entry& entry : std::vector<Entry>{
           {"./usr/lib/cups/filter/rastertotarkel", "-rwxr-xr-x"},
           {"./usr/lib/cups/filter/imagetotarkel", "-rwxr-xr-x"},
           {"./usr/lib/cups/filter/texttotarkel", "-rwxr-xr-x"},
           {"./usr/lib/cups/filter/bannertotarkel", "-rwxr-xr-x"},
           {"./usr/lib/cups/filter/pwgtotarkel", "-rwxr-xr-x"},
           {"./usr/share/ppd/tarkel/tr80.ppd", "-rw-r--r--"},
           {"./usr/share/ppd/tarkel/tr80tel.ppd", "-rw-r--r--"},
           {"./usr/bin/receipt-preview", "-rwxr-xr-x"},
           {"./usr/bin/tarkel-printer-app", "-rwxr-xr-x"},
           {"./usr/bin/tarkel-virtual-printer", "-rwxr-xr-x"},
           {"." + UnitPath(), "-rw-r--r--"},
           {"./etc/tarkel-printer-app.conf", "-rw-r--r--"},
           {"./usr/share/doc/tarkel-receipt-driver/README.md.gz", "-rw-r--r--"},
           {"./usr/share/doc/tarkel-receipt-driver/doc/printing.md.gz", "-rw-r--r--"},
           {"./usr/share/doc/tarkel-receipt-driver/doc/troubleshooting.md.gz", "-rw-r--r--"},
           {"./usr/share/doc/tarkel-receipt-driver/copyright", "-rw-r--r--"},
           {"./usr/share/doc/tarkel-receipt-driver/changelog.gz", "-rw-r--r--"},
           {"./usr/share/man/man1/tarkel-printer-app.1.gz", "-rw-r--r--"},
           {"./usr/share/man/man5/tarkel-printer-app.conf.5.gz", "-rw-r--r--"},
           {"./usr/share/man/man1/tarkel-virtual-printer.1.gz", "-rw-r--r--"},
       }) {
    const std::regex line(std::string("(^|\\n)") + entry.mode + " root/root +[0-9]+ [-0-9]+ [0-9:]+ " +
                          std::regex_replace(entry.path, std::regex("\\."), "\\.") + "\\n");
    EXPECT_TRUE(std::regex_search(listing, line)) << entry.path << " " << entry.mode << " root/root in\n" << listing;
  }
  // Every file is root's.
  EXPECT_EQ(listing.find(" 0/0 "), std::string::npos);
  for (size_t at = 0; (at = listing.find('\n', at)) != std::string::npos && at + 1 < listing.size(); at++)
    EXPECT_EQ(listing.compare(at + 12, 9, "root/root"), 0) << listing.substr(at + 1, 80);
}

TEST(Package, DeclaresItsDependenciesOnceWithTheirReasons) {
  ASSERT_FALSE(Package().deb.empty()) << Package().log;
  const std::string depends = DebField("Depends");
  // Libraries from dpkg-shlibdeps; programs it runs but does not link.
  // Debian 13 renamed some (libcups2t64, libpappl1t64) and moved
  // cpp-httplib on (0.11 to 0.18): the names are those of the release.
  for (const char* name : {"libcups2", "libcupsimage2", "libpappl1", "libpng16-16", "libjpeg62-turbo", "libcairo2",
                           "libpam0g", "libcpp-httplib0.", "cups-filters", "ghostscript"})
    EXPECT_NE(depends.find(name), std::string::npos) << name << " in " << depends;
  // PAPPL from 1.3.1 up to the next minor release, which no test has seen.
  EXPECT_TRUE(std::regex_search(depends, std::regex("libpappl1(t64)? \\(>= 1\\.3\\.1\\)"))) << depends;
  EXPECT_TRUE(std::regex_search(depends, std::regex("libpappl1(t64)? \\(<< 1\\.4~\\)"))) << depends;
  for (const char* name : {"cups-filters", "ghostscript"})
    EXPECT_EQ(depends.find(name), depends.rfind(name)) << name << " twice";
  EXPECT_NE(DebField("Recommends").find("avahi-daemon"), std::string::npos);
  const std::string control = ReadFile(SOURCE_DIR "/debian/control");
  EXPECT_NE(control.find("#  cups-filters: "), std::string::npos) << "the reason for cups-filters";
  EXPECT_NE(control.find("#  ghostscript: "), std::string::npos) << "the reason for ghostscript";
}

TEST(Package, MaintainerScriptsStartStopAndPurgeTheApplication) {
  ASSERT_FALSE(Package().deb.empty()) << Package().log;
  TempDir control;
  ASSERT_EQ(RunFilter({.args = std::vector<std::string>{"-e", Package().deb, control.path() + "/DEBIAN"},
                       .program = "dpkg-deb"})
                .status,
            0);
  const std::string postinst = ReadFile(control.path() + "/DEBIAN/postinst");
  const std::string prerm = ReadFile(control.path() + "/DEBIAN/prerm");
  const std::string postrm = ReadFile(control.path() + "/DEBIAN/postrm");
  EXPECT_NE(postinst.find("deb-systemd-helper enable 'tarkel-printer-app.service'"), std::string::npos) << postinst;
  EXPECT_NE(postinst.find("_dh_action=restart"), std::string::npos) << "restart on upgrade\n" << postinst;
  EXPECT_NE(prerm.find("\"$1\" = remove"), std::string::npos) << prerm;
  EXPECT_NE(prerm.find("deb-systemd-invoke stop 'tarkel-printer-app.service'"), std::string::npos) << prerm;
  EXPECT_NE(postrm.find("rm -rf /var/lib/tarkel-printer-app\n"), std::string::npos) << postrm;
  EXPECT_NE(postrm.find("deb-systemd-helper purge 'tarkel-printer-app.service'"), std::string::npos) << postrm;
  EXPECT_EQ(ReadFile(control.path() + "/DEBIAN/conffiles"), "/etc/tarkel-printer-app.conf\n");
}

TEST(Package, TheUnitPassesSystemdAnalyzeVerify) {
  ASSERT_FALSE(Package().deb.empty()) << Package().log;
  // The unit as installed, with its program where it was unpacked.
  TempDir units;
  std::string unit = ReadFile(Package().root + UnitPath());
  ASSERT_NE(unit.find("ExecStart=/usr/bin/tarkel-printer-app server"), std::string::npos) << unit;
  unit = std::regex_replace(unit, std::regex("ExecStart=/usr/bin/"), "ExecStart=" + Package().root + "/usr/bin/");
  // Its manual page, named in Documentation=, is where it was unpacked too.
  Result r = RunFilter({.args = std::vector<std::string>{"MANPATH=" + Package().root + "/usr/share/man",
                                                         "systemd-analyze", "verify",
                                                         units.Write("tarkel-printer-app.service", unit)},
                        .program = "env"});
  EXPECT_EQ(r.status, 0) << r.out << r.Err();
  EXPECT_EQ(r.Err(), "");
}

// The packaged printer application, started by hand as a shop starts it,
// with the packaged PPDs and filters: it finds the PAPPL it was built for
// (it checks that at start) and prints a receipt to a network printer.
TEST(PackagedApplication, StartsByHandAndPrintsToANetworkPrinter) {
  ASSERT_FALSE(Package().deb.empty()) << Package().log;
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  AppServer app;
  app.program = Package().root + "/usr/bin/tarkel-printer-app";
  app.ppd_dir = Package().root + "/usr/share/ppd/tarkel";
  app.filter_dir = Package().root + "/usr/lib/cups/filter";
  app.StartByHand(app.dir.path() + "/run", {"printer-status=off"});
  ASSERT_TRUE(app.Running()) << app.FailureReport();
  ASSERT_TRUE(app.AddPrinter("receipt", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)))
      << app.FailureReport();
  const Submission sent =
      Submit(app.port, PwgPrintJobRequest(app.port, "receipt", "shop", 300), PwgRaster({TestPage(180, 180, 300, 7)}));
  ASSERT_GT(sent.job_id, 0) << sent.status << " " << sent.message;
  EXPECT_EQ(app.WaitForJob("receipt", sent.job_id), "completed") << app.FailureReport();
  EXPECT_TRUE(printer.WaitFor([](const std::string& got) { return EndsWith(got, JobEnd()); }))
      << Hex(printer.Received().substr(0, 40));
  EXPECT_TRUE(StartsWith(printer.Received(), kPrinterStart)) << Hex(printer.Received().substr(0, 40));
  app.Stop();
}

// A scheduler whose data and server-bin folders hold what the package
// unpacked: its PPDs as the models, its filters beside the system's.
class PackagedDriver : public PrivateCups {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Package().deb.empty()) << Package().log;
    const std::string filters = Package().root + "/usr/lib/cups/filter";
    filters_ = {filters + "/rastertotarkel", filters + "/imagetotarkel", filters + "/texttotarkel",
                filters + "/bannertotarkel", filters + "/pwgtotarkel"};
    data_dir_ = data.path();
    std::filesystem::permissions(data.path(), std::filesystem::perms(0755));
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/cups"))
      if (entry.path().filename() != "model")
        std::filesystem::create_directory_symlink(entry.path(), data.path() + "/" + entry.path().filename().string());
    std::filesystem::create_directory_symlink(Package().root + "/usr/share/ppd", data.path() + "/model");
    PrivateCups::SetUp();
  }
  TempDir data;
};

TEST_F(PackagedDriver, ListsTheModelsAndPrints) {
  Result models = Cups("lpinfo", {"-m"});
  EXPECT_NE(models.out.find("tarkel/tr80.ppd Tarkel TR80 Receipt Printer, 1.1\n"), std::string::npos) << models.out;
  EXPECT_NE(models.out.find("tarkel/tr80tel.ppd Tarkel TR80 TELVANE Upside Down Receipt Printer, 1.1\n"),
            std::string::npos)
      << models.out;
  const std::string capture = dir.path() + "/out/packaged.bin";
  Cups("lpadmin", {"-p", "tarkel", "-E", "-v", "capture:" + capture, "-m", "tarkel/tr80.ppd"});
  const int id = Submit(SOURCE_DIR "/examples/receipt.pdf", {"StartCD=1"});
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  const std::string bytes = ReadFile(capture);
  EXPECT_TRUE(StartsWith(bytes, DrawerKick(1, 0) + kPrinterStart)) << Hex(bytes.substr(0, 40));
  EXPECT_TRUE(EndsWith(bytes, JobEnd()));

  // CUPS's test page takes the packaged banner filter: a short page.
  const int test_page = Submit("/usr/share/cups/data/testprint", {});
  ASSERT_GT(test_page, 0);
  EXPECT_EQ(WaitForJobEnd(test_page), IPP_JSTATE_COMPLETED);
  ReceiptPrinter printer;
  printer.Play(ReadFile(capture));
  EXPECT_FALSE(printer.failed());
  EXPECT_LT(printer.Paper().height, 200 * ReceiptPrinter::kDpi / 25.4);
}

// A queue made before this version holds its own copy of the older PPD
// (the 1.0 driver's, with no TrimTop, CutPages or picture and text
// filters): after the upgrade it still prints through the packaged filter,
// with the drawer and the cut it asks for.
TEST_F(PackagedDriver, AQueueMadeWithTheFirstReleaseKeepsPrinting) {
  const std::string capture = dir.path() + "/out/upgraded.bin";
  AddQueue("capture:" + capture, SOURCE_DIR "/tests/fixtures/tr80-1.0.ppd", "older");
  const int id = Submit(SOURCE_DIR "/examples/receipt.pdf", {"StartCD=2"}, "older");
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  const std::string bytes = ReadFile(capture);
  EXPECT_TRUE(StartsWith(bytes, DrawerKick(2, 0) + kPrinterStart)) << Hex(bytes.substr(0, 40));
  EXPECT_TRUE(EndsWith(bytes, JobEnd())) << Hex(bytes.substr(bytes.size() < 40 ? 0 : bytes.size() - 40));
}

}  // namespace
