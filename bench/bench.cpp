// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-bench: what rastertotarkel costs beside reading its input.
//
// The jobs: a real 5 m receipt that CUPS's gstoraster makes from a PDF
// with the driver's PPD (64-byte lines, as gstoraster writes 512 dots),
// and jobs that libcups's raster writer writes in both row widths, 64
// bytes and the 72 of a wider header (a short receipt, a long job and a
// blank-heavy job), and a job without pages, which shows what starting
// costs.  The programs: the two line-by-line readers (read-raster: from
// 64 KiB reads, and from libcups's own descriptor reader), rastertotarkel
// and CUPS's own rastertolabel, each with the job on standard input and
// the output to /dev/null.  For each it prints wall and CPU time
// (medians), the CPU ratio to the 64 KiB reader, peak resident memory and
// how far above the lower of the readers' it lies, and bytes written; with
// valgrind present, also callgrind's instruction counts and their ratio to
// each reader.  Then the filter's figures beside the goals (at most 0.80
// times either reader's instructions, peak memory at most 1.5 MiB above
// the reader's), and rows per second for pages of 1 000, 10 000 and
// 100 000 rows.
//
// Usage: tarkel-bench WORK_DIR TARKEL_PPD LABEL_PPD [RUNS]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::string ppd;  // the PPD variable, or empty
};

struct Measure {
  double wall = 0, cpu = 0;  // seconds
  long rss_kb = 0;
  long bytes = 0;
  double instructions = 0;  // 0 when callgrind is not there
};

// Runs argv with the job on standard input, standard output to out and
// standard error to err, and reports wall and CPU seconds and peak memory.
// It is run in a process of its own (tarkel-bench --exec), started small,
// so that the program's peak memory is its own and not the benchmark's.
int ExecAndReport(char* argv[]) {
  const char* out = argv[0];
  const char* err = argv[1];
  const char* job = argv[2];
  const char* ppd = argv[3];
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(job, O_RDONLY);
    int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0), dup2(o, 1), dup2(e, 2);
    if (*ppd) setenv("PPD", ppd, 1);
    else unsetenv("PPD");
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  int status;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  dprintf(3, "%.9f %.9f %ld %d\n", wall, cpu, usage.ru_maxrss, status);
  return 0;
}

std::string self_path;

// One run: the job on standard input, standard output to out; returns
// wall and CPU seconds and peak memory.
Measure RunOnce(const Program& program, const std::string& job, const std::string& out,
                const std::vector<std::string>& prefix = {}, std::string* err_text = nullptr) {
  std::string err_file = out == "/dev/null" ? "/dev/null" : out + ".err";
  if (err_text) err_file = job + ".err";
  int report[2];
  if (pipe(report) != 0) return {};
  std::vector<std::string> args = {self_path, "--exec", out, err_file, job, program.ppd};
  args.insert(args.end(), prefix.begin(), prefix.end());
  args.insert(args.end(), program.argv.begin(), program.argv.end());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(report[1], 3);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(report[1]);
  char line[256] = {};
  ssize_t n = read(report[0], line, sizeof line - 1);
  close(report[0]);
  waitpid(pid, nullptr, 0);
  Measure m;
  int status = -1;
  if (n > 0) sscanf(line, "%lf %lf %ld %d", &m.wall, &m.cpu, &m.rss_kb, &status);
  if (err_text) {
    std::ifstream in(err_file);
    err_text->assign(std::istreambuf_iterator<char>(in), {});
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    fprintf(stderr, "warning: %s ended with status %d\n", program.name.c_str(), status);
  return m;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool HaveValgrind() { return system("valgrind --version >/dev/null 2>&1") == 0; }

Measure Run(const Program& program, const std::string& job, const std::string& work, int runs, bool callgrind) {
  std::vector<double> wall, cpu;
  Measure result;
  for (int i = 0; i < runs; i++) {
    Measure m = RunOnce(program, job, "/dev/null");
    wall.push_back(m.wall), cpu.push_back(m.cpu);
    result.rss_kb = std::max(result.rss_kb, m.rss_kb);
  }
  result.wall = Median(wall), result.cpu = Median(cpu);
  std::string out = work + "/out.bin";
  RunOnce(program, job, out);
  struct stat st;
  result.bytes = stat(out.c_str(), &st) == 0 ? long(st.st_size) : -1;
  if (callgrind) {
    std::string err;
    RunOnce(program, job, "/dev/null", {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"}, &err);
    size_t at = err.find("Collected : ");
    if (at != std::string::npos) result.instructions = atof(err.c_str() + at + 12);
  }
  return result;
}

// A raster line of 72 bytes (576 dots, as CUPS sends an 80 mm page
// with a wider header); the jobs of 64-byte lines take its first 64.
using Line = std::string;

// Lines of "text": glyph-sized specks of ink on a few rows of every 24.
Line TextLine(std::mt19937& random, int y) {
  Line line(72, '\0');
  if (y % 24 >= 16) return line;
  for (char& c : line) c = char(random() % 4 == 0 ? random() : 0);
  return line;
}

harness::Page MakePage(unsigned rows, const std::vector<Line>& lines, unsigned width = 72) {
  harness::Page page{harness::MakeHeader(rows, width), {}};
  page.lines.reserve(rows);
  for (unsigned y = 0; y < rows; y++) page.lines.push_back(lines[y % lines.size()].substr(0, width));
  return page;
}

struct Job {
  std::string name, file;
  long rows;
  bool goal = false;  // one of the jobs that the goals are set for
};

// The file name of a job: its name without blanks.
std::string FileName(std::string name) {
  for (char& c : name)
    if (c == ' ') c = '-';
  return name;
}

Job WriteFile(const std::string& work, const std::string& name, const std::string& raster, long rows) {
  std::string file = work + "/" + FileName(name) + ".ras";
  std::ofstream(file, std::ios::binary) << raster;
  return {name, file, rows};
}

Job WriteJob(const std::string& work, const std::string& name, const std::vector<harness::Page>& pages) {
  long rows = 0;
  for (const harness::Page& p : pages) rows += p.header.cupsHeight;
  return WriteFile(work, name, harness::WriteRaster(pages), rows);
}

// 60 of every 100 rows inked.
std::vector<Line> SixtyPercentInk(std::mt19937& random) {
  std::vector<Line> lines;
  for (int y = 0; y < 100; y++) lines.push_back(y < 60 ? TextLine(random, 0) : Line(72, '\0'));
  for (int y = 0; y < 60; y++) lines[y][y % 64] = char(0xFF);  // never blank, in either width
  return lines;
}

// A real receipt as CUPS prints a PDF one: 5 m of text lines, made into a
// PDF by ps2pdf and into CUPS raster by gstoraster with the driver's PPD
// (its 80 mm x 5 m page, 512 dots, 64-byte lines).
Job GhostscriptReceipt(const std::string& work, const std::string& ppd) {
  std::string ps =
      "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
      "<< /PageSize [226.77 14173.2] >> setpagedevice\n"
      "/Courier findfont 9 scalefont setfont\n"
      "/y 14160 def\n"
      "0 1 1399 {\n"
      "  /i exch def\n"
      "  i 40 mod 39 eq { /y y 20 sub def } if\n"
      "  14 y moveto (Item ) show i 10 string cvs show (  qty 1  ....  ) show\n"
      "  i 7 mul 100 mod 10 string cvs show (.99) show\n"
      "  /y y 10 sub def\n"
      "} for\n"
      "10 y 10 sub moveto 200 0 rlineto 0 -3 rlineto -200 0 rlineto closepath fill\n"
      "showpage\n%%EOF\n";
  std::ofstream(work + "/receipt-5m.ps") << ps;
  harness::Result pdf =
      harness::RunFilter({.args = std::vector<std::string>{work + "/receipt-5m.ps", work + "/receipt-5m.pdf"},
                          .program = "ps2pdf"});
  if (pdf.status != 0) harness::Fail("ps2pdf failed: " + pdf.Err());
  harness::Result raster = harness::RunFilter(
      {.ppd = ppd,
       .args = std::vector<std::string>{"1", "bench", "bench", "1", "PageSize=80x5000mm", work + "/receipt-5m.pdf"},
       .program = GSTORASTER_PATH});
  if (raster.status != 0 || raster.out.size() < 4 + sizeof(cups_page_header2_t))
    harness::Fail("gstoraster failed: " + raster.Err());
  cups_page_header2_t header;
  memcpy(&header, raster.out.data() + 4, sizeof header);
  return WriteFile(work, "gs receipt 5 m", raster.out, long(header.cupsHeight));
}


}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 6 && std::string(argv[1]) == "--exec") return ExecAndReport(argv + 2);
  self_path = argv[0];
  if (argc < 4) {
    fputs("Usage: tarkel-bench WORK_DIR TARKEL_PPD LABEL_PPD [RUNS]\n", stderr);
    return 2;
  }
  const std::string work = argv[1], tarkel_ppd = argv[2], label_ppd = argv[3];
  const int runs = argc > 4 ? atoi(argv[4]) : 5;
  const bool callgrind = HaveValgrind();
  std::mt19937 random(2026);

  // The jobs.
  std::vector<Line> receipt_lines;
  for (int y = 0; y < 2000; y++)
    receipt_lines.push_back((y / 200) % 3 == 2 ? Line(72, '\0') : TextLine(random, y));
  std::vector<Line> sixty = SixtyPercentInk(random);
  std::vector<Line> blank_heavy(2000, Line(72, '\0'));
  for (int y = 0; y < 20; y++) blank_heavy[y] = TextLine(random, 0), blank_heavy[y][0] = 1;
  // The goals are set for the real receipt and for the long jobs of both
  // widths; on the short receipts starting (the job without pages) is
  // most of the cost.
  std::vector<Job> jobs = {WriteJob(work, "no pages", {}), GhostscriptReceipt(work, tarkel_ppd)};
  jobs.back().goal = true;
  for (unsigned width : {64u, 72u}) {
    const std::string w = " " + std::to_string(width);
    jobs.push_back(WriteJob(work, "receipt" + w, {MakePage(2000, receipt_lines, width)}));
    jobs.push_back(WriteJob(work, "long" + w, std::vector<harness::Page>(10, MakePage(20000, sixty, width))));
    jobs.back().goal = true;
    jobs.push_back(WriteJob(work, "blank" + w, std::vector<harness::Page>(10, MakePage(20000, blank_heavy, width))));
  }

  const std::vector<Program> programs = {
      {"reader 64 KiB", {READ_RASTER_PATH}, ""},
      {"reader cups fd", {READ_RASTER_PATH, "--fd"}, ""},
      {"rastertotarkel", {harness::FilterPath(), "1", "bench", "bench", "1", ""}, tarkel_ppd},
      {"rastertolabel", {RASTERTOLABEL_PATH, "1", "bench", "bench", "1", ""}, label_ppd},
  };
  const size_t filter = 2;

  printf("Jobs: a receipt of 5 m that gstoraster made (64-byte rows), and jobs of 64-byte rows (512 dots, as\n"
         "gstoraster writes them) and of 72-byte rows (a wider header): 'receipt' a page of 2000 rows, 'long'\n"
         "and 'blank' 10 pages of 20000 rows, 60 %% and 1 %% of them inked; 'no pages' shows what starting costs.\n"
         "Readers: line by line from 64 KiB reads, and from libcups's own descriptor reader.\n"
         "x 64k, x fd: the ratio to each reader; +KiB: peak memory above the lower of the readers'.\n\n");
  printf("%-15s %-15s %8s %8s %6s %8s %8s %10s", "job", "program", "wall ms", "cpu ms", "x 64k", "rss KiB", "+KiB",
         "bytes out");
  if (callgrind) printf(" %12s %6s %6s", "instructions", "x 64k", "x fd");
  printf("\n");
  struct Figures {
    const Job& job;
    Measure filter, reader, fd_reader;
  };
  std::vector<Figures> figures;
  for (const Job& job : jobs) {
    std::vector<Measure> m;
    for (const Program& program : programs) {
      m.push_back(Run(program, job.file, work, runs, callgrind));
      const Measure& r = m.back();
      const long reader_rss = std::min(m[0].rss_kb, m.size() > 1 ? m[1].rss_kb : m[0].rss_kb);
      printf("%-15s %-15s %8.1f %8.1f %6.2f %8ld %8ld %10ld", job.name.c_str(), program.name.c_str(), r.wall * 1e3,
             r.cpu * 1e3, m[0].cpu > 0 ? r.cpu / m[0].cpu : 0.0, r.rss_kb, r.rss_kb - reader_rss, r.bytes);
      if (callgrind)
        printf(" %12.0f %6.3f %6.3f", r.instructions, r.instructions / m[0].instructions,
               m.size() > 1 ? r.instructions / m[1].instructions : 1.0);
      printf("\n");
      fflush(stdout);
    }
    figures.push_back({job, m[filter], m[0], m[1]});
  }

  // The filter beside the goals, from the runs above.
  printf("\nrastertotarkel beside the goals, for the real receipt and the long jobs of both widths: instructions\n"
         "at most 0.80 x either reader's, peak memory at most 1.5 MiB (1536 KiB) above the reader's (the lower\n"
         "reader's); the other jobs are shown beside them.\n");
  printf("%-15s %14s %14s %8s %8s %20s %s\n", "job", "x 64k reader", "x fd reader", "goal", "", "rss above reader",
         "goal");
  for (const Figures& f : figures) {
    if (!f.job.goal) continue;
    const double to_reader = f.filter.instructions / f.reader.instructions;
    const double to_fd = f.filter.instructions / f.fd_reader.instructions;
    const long above = f.filter.rss_kb - std::min(f.reader.rss_kb, f.fd_reader.rss_kb);
    if (callgrind)
      printf("%-15s %14.3f %14.3f %8s %8s", f.job.name.c_str(), to_reader, to_fd, "<= 0.80",
             std::max(to_reader, to_fd) <= 0.80 ? "met" : "NOT MET");
    else
      printf("%-15s %14s %14s %8s %8s", f.job.name.c_str(), "-", "-", "<= 0.80", "no valgrind");
    printf(" %15ld KiB %s\n", above, above <= 1536 ? "<= 1536 KiB met" : "<= 1536 KiB NOT MET");
  }
  for (const Figures& f : figures) {
    if (f.job.goal || !callgrind) continue;
    printf("%-15s %14.3f %14.3f %8s %8s %15ld KiB %s\n", f.job.name.c_str(),
           f.filter.instructions / f.reader.instructions, f.filter.instructions / f.fd_reader.instructions, "", "",
           f.filter.rss_kb - std::min(f.reader.rss_kb, f.fd_reader.rss_kb), f.job.rows ? "" : "(starting alone)");
  }

  // Rows per second beyond the cost of starting: a one-row job's time is
  // taken off.
  printf("\nScaling: one page of 60%% inked 72-byte rows\n%-10s %-15s %10s %14s %12s %9s\n", "rows", "program",
         "cpu ms", "ns/row", "rows/s", "rss KiB");
  const Program* scaled[] = {&programs[0], &programs[filter]};  // the reader and the filter
  Job one = WriteJob(work, "scale", {MakePage(1, sixty)});
  double start_cpu[2];
  for (int i = 0; i < 2; i++) start_cpu[i] = Run(*scaled[i], one.file, work, runs, false).cpu;
  for (unsigned rows : {1000u, 10000u, 100000u}) {
    Job job = WriteJob(work, "scale", {MakePage(rows, sixty)});
    for (int i = 0; i < 2; i++) {
      Measure m = Run(*scaled[i], job.file, work, runs, false);
      // Below the clock's resolution there is no figure to give.
      const double per_row = (m.cpu - start_cpu[i]) / rows;
      if (per_row > 0)
        printf("%-10u %-15s %10.2f %14.1f %12.0f %9ld\n", rows, scaled[i]->name.c_str(), m.cpu * 1e3, per_row * 1e9,
               1 / per_row, m.rss_kb);
      else
        printf("%-10u %-15s %10.2f %14s %12s %9ld\n", rows, scaled[i]->name.c_str(), m.cpu * 1e3, "-", "-", m.rss_kb);
    }
  }
  return 0;
}
