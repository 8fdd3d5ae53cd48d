// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// bannertotarkel: CUPS filter for CUPS's banner files on the receipt
// printer: its test page (the web interface's "Print Test Page", or lp of
// CUPS's testprint file) and the banner pages of job-sheets.
//
// The test page is the driver's own, the one the printer application
// prints (common/test_page): the model, the queue's settings from the PPD
// and the job's options, a ruler of the 512-dot print area, a grey ramp and
// a line of text, a few centimetres long, printed with the queue's drawer
// kicks, buzzer and cut.  A banner page prints its title and the job
// information its file asks for (job, user, printer, times...) on the
// receipt width, as a short slip with the queue's cut after it and no
// drawer kick or buzzer: those belong to the job, not to its banners.
//
// Both go to rastertotarkel as CUPS raster, with the page header that the
// PPD and the job's options give, as pictures do (filter/picture_pages).
//
// Usage: bannertotarkel job-id user title copies options [file]

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

// The CUPS 1.2 PPD interfaces are deprecated in today's headers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "picture_pages.h"
#include "test_page.h"

// A CUPS banner file: "#CUPS-BANNER" (CUPS's own format) or "#PDF-BANNER"
// (cups-filters') on its first line, then lines of a keyword and its value.
struct Banner {
  std::string template_name;      // Template: the page it is drawn on
  std::string header, footer;     // Header, Footer: text above and below
  std::vector<std::string> show;  // Show: the job information it lists
  std::vector<std::string> notices;
};

// A banner file's keywords and values; false when the text is no banner.
static bool ParseBanner(const std::string& text, Banner& banner) {
  if (text.rfind("#CUPS-BANNER", 0) != 0 && text.rfind("#PDF-BANNER", 0) != 0) return false;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t end = line.find_first_of(" \t", start);
    const std::string keyword = line.substr(start, end - start);
    const size_t value_at = end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", end);
    const std::string value = value_at == std::string::npos ? "" : line.substr(value_at);
    if (strcasecmp(keyword.c_str(), "Template") == 0) banner.template_name = value;
    else if (strcasecmp(keyword.c_str(), "Header") == 0) banner.header = value;
    else if (strcasecmp(keyword.c_str(), "Footer") == 0) banner.footer = value;
    else if (strcasecmp(keyword.c_str(), "Notice") == 0) banner.notices.push_back(value);
    else if (strcasecmp(keyword.c_str(), "Show") == 0) {
      std::istringstream names(value);
      for (std::string name; names >> name;) banner.show.push_back(name);
    }
  }
  return true;
}

static bool Contains(const std::string& text, const char* part) { return strcasestr(text.c_str(), part) != nullptr; }

// CUPS's test page names a test page template, or a "Test Page" header;
// CUPS says when it prints a banner as the job's banner page (job-sheets).
static bool IsTestPage(const Banner& banner) {
  const char* filetype = getenv("CUPS_FILETYPE");
  if (filetype && strcmp(filetype, "job-sheet") == 0) return false;
  return Contains(banner.template_name, "testpage") || Contains(banner.header, "test page");
}

// The queue's test page: the model, and each setting with the job's
// options marked, as the PPD's texts name the option and its choice.  A
// setting the PPD lacks is left out.
static test_page::Sheet QueueTestPage(const picture_pages::JobPpd& job) {
  test_page::Content content;
  content.model = job.ppd->nickname ? job.ppd->nickname : "";
  const char* printer = getenv("PRINTER");
  content.printer = printer ? printer : "";
  content.driver = job.ppd->pcfilename ? job.ppd->pcfilename : "";
  for (const char* keyword : test_page::kSettings) {
    ppd_option_t* option = ppdFindOption(job.ppd, keyword);
    ppd_choice_t* choice = ppdFindMarkedChoice(job.ppd, keyword);
    if (option && choice) content.settings[keyword] = {option->text, choice->text};
  }
  test_page::Sheet sheet = test_page::TestPage(content);
  // The job's log says what the page says, a line at a time.
  for (std::string line : sheet.lines) {
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    fprintf(stderr, "DEBUG: bannertotarkel: test page: %s\n", line.c_str());
  }
  return sheet;
}

// A time that CUPS passes as seconds since 1970, as a date and time here;
// "" for none.
static std::string LocalTime(const std::string& seconds) {
  if (seconds.empty()) return "";
  const time_t when = time_t(atoll(seconds.c_str()));
  char text[64];
  struct tm local;
  if (!localtime_r(&when, &local) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local)) return "";
  return text;
}

// A width and a length in points, in millimetres.
static std::string Millimetres(double width, double length) {
  char text[64];
  snprintf(text, sizeof text, "%.1f x %.1f mm", width * 25.4 / 72, length * 25.4 / 72);
  return text;
}

// One line of job information that a banner shows, "" for nothing.
static std::string ShownLine(const std::string& name, char* argv[], const picture_pages::JobPpd& job) {
  auto option = [&job](const char* option_name) {
    const char* value = cupsGetOption(option_name, job.num_options, job.options);
    return std::string(value ? value : "");
  };
  auto environment = [](const char* variable) {
    const char* value = getenv(variable);
    return std::string(value ? value : "");
  };
  std::string label = name, value;
  if (name == "job-id") label = "Job", value = argv[1];
  else if (name == "job-name") label = "Title", value = argv[3];
  else if (name == "job-originating-user-name") label = "User", value = argv[2];
  else if (name == "job-originating-host-name") label = "From", value = option("job-originating-host-name");
  else if (name == "job-uuid") label = "Job UUID", value = option("job-uuid");
  else if (name == "job-billing") label = "Billing", value = option("job-billing");
  else if (name == "printer-name") label = "Printer", value = environment("PRINTER");
  else if (name == "printer-info") label = "Description", value = environment("PRINTER_INFO");
  else if (name == "printer-location") label = "Location", value = environment("PRINTER_LOCATION");
  else if (name == "printer-make-and-model") label = "Model", value = job.ppd->nickname ? job.ppd->nickname : "";
  else if (name == "printer-driver-name") label = "Driver", value = job.ppd->pcfilename ? job.ppd->pcfilename : "";
  else if (name == "printer-driver-version") {
    ppd_attr_t* version = ppdFindAttr(job.ppd, "FileVersion", nullptr);
    label = "Driver version", value = version && version->value ? version->value : "";
  } else if (name == "paper-name") {
    ppd_choice_t* size = ppdFindMarkedChoice(job.ppd, "PageSize");
    label = "Paper", value = size ? size->choice : "";
  } else if (name == "paper-size" || name == "imageable-area") {
    ppd_size_t* size = ppdPageSize(job.ppd, nullptr);
    if (size && name == "paper-size") label = "Paper size", value = Millimetres(size->width, size->length);
    if (size && name == "imageable-area")
      label = "Print area", value = Millimetres(size->right - size->left, size->top - size->bottom);
  } else if (name == "options") {
    // The job's options without what the scheduler adds to every job (its
    // number, host and times); a long list is cut, the slip stays a slip.
    label = "Options";
    for (int i = 0; i < job.num_options; i++) {
      const std::string option = job.options[i].name;
      if (option.rfind("job-", 0) == 0 || option.rfind("time-at-", 0) == 0 || option.rfind("date-time-at-", 0) == 0)
        continue;
      value += (value.empty() ? "" : " ") + option + "=" + job.options[i].value;
    }
    if (value.size() > 240) value = value.substr(0, 240) + "...";
  } else if (name == "time-at-creation") {
    label = "Sent", value = LocalTime(option("time-at-creation"));
  } else if (name == "time-at-processing") {
    const std::string at = option("time-at-processing");
    label = "Printed", value = LocalTime(at.empty() ? std::to_string(time(nullptr)) : at);
  } else {
    value = option(name.c_str());
  }
  return value.empty() ? "" : label + ": " + value;
}

// A banner page: its title (the header, else the name of its template),
// the job information it shows, its notices and its footer.
static test_page::Sheet BannerPage(const Banner& banner, char* argv[], const picture_pages::JobPpd& job) {
  test_page::Sheet sheet;
  sheet.title = banner.header;
  if (sheet.title.empty()) {
    std::string name = banner.template_name.substr(0, banner.template_name.rfind('.'));
    name = name.substr(name.rfind('/') + 1);
    static const char* const kNames[][2] = {{"standard", "Standard"},         {"classified", "Classified"},
                                            {"confidential", "Confidential"}, {"secret", "Secret"},
                                            {"topsecret", "Top secret"},      {"unclassified", "Unclassified"}};
    for (const auto& known : kNames)
      if (name == known[0]) name = known[1];
    for (char& c : name)
      if (c == '_' || c == '-') c = ' ';
    if (!name.empty()) name[0] = char(toupper(static_cast<unsigned char>(name[0])));
    sheet.title = name.empty() ? "Banner" : name;
  }
  for (const std::string& name : banner.show)
    if (std::string line = ShownLine(name, argv, job); !line.empty()) sheet.lines.push_back(line);
  sheet.lines.insert(sheet.lines.end(), banner.notices.begin(), banner.notices.end());
  sheet.sample = banner.footer;
  return sheet;
}

int main(int argc, char* argv[]) {
  setbuf(stderr, nullptr);
  if (argc != 6 && argc != 7) {
    fputs("ERROR: bannertotarkel job-id user title copies options [file]\n", stderr);
    return 1;
  }
  std::string text;
  if (!picture_pages::ReadJobFile(argc, argv, text)) {
    fprintf(stderr, "ERROR: Unable to read the banner file: %s\n", strerror(errno));
    return 1;
  }
  Banner banner;
  if (!ParseBanner(text, banner)) {
    fputs("ERROR: Unable to print the banner: not a CUPS banner file\n", stderr);
    return 1;
  }

  picture_pages::JobPpd job = picture_pages::OpenPpd(argv[5]);
  cups_page_header2_t header;
  if (!job.ppd || !picture_pages::PageHeader(job, header)) {
    picture_pages::ClosePpd(job);
    return 1;
  }
  const bool test = IsTestPage(banner);
  fprintf(stderr, "DEBUG: bannertotarkel: %s\n", test ? "the test page" : "a banner page");
  const test_page::Sheet sheet = test ? QueueTestPage(job) : BannerPage(banner, argv, job);
  const bool manual_copies = job.ppd->manual_copies;
  picture_pages::ClosePpd(job);

  // The test page shows what the queue does; a banner kicks no drawer and
  // plays no buzzer.
  const std::string options = test ? argv[5] : std::string(argv[5]) + " StartCD=0 EndCD=0 Beep=0";
  const receipt_image::Picture picture = test_page::AsPicture(test_page::Draw(sheet));
  test_page::ReleaseFonts();
  return picture_pages::Print("bannertotarkel", picture, header, manual_copies, argv, options);
}
