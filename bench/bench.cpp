// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-bench: what rastertotarkel costs beyond reading its input.
//
// Writes three jobs with libcups's raster writer (a receipt, a long job
// and a blank-heavy job), runs the reader-only baseline, rastertotarkel
// and CUPS's own rastertolabel on each with the job on standard input and
// the output to /dev/null, and prints wall and CPU time (medians), the
// ratio to the baseline, peak resident memory and bytes written; with
// valgrind present, also callgrind's instruction counts.  Then rows per
// second for pages of 1 000, 10 000 and 100 000 rows.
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

// A raster line of 72 bytes (576 dots, as CUPS sends an 80 mm page).
using Line = std::string;

// Lines of "text": glyph-sized specks of ink on a few rows of every 24.
Line TextLine(std::mt19937& random, int y) {
  Line line(72, '\0');
  if (y % 24 >= 16) return line;
  for (char& c : line) c = char(random() % 4 == 0 ? random() : 0);
  return line;
}

harness::Page MakePage(unsigned rows, const std::vector<Line>& lines) {
  harness::Page page{harness::MakeHeader(rows, 72), {}};
  page.lines.reserve(rows);
  for (unsigned y = 0; y < rows; y++) page.lines.push_back(lines[y % lines.size()]);
  return page;
}

struct Job {
  std::string name, file;
  long rows;
};

Job WriteJob(const std::string& work, const std::string& name, const std::vector<harness::Page>& pages) {
  std::string file = work + "/" + name + ".ras";
  std::ofstream(file, std::ios::binary) << harness::WriteRaster(pages);
  long rows = 0;
  for (const harness::Page& p : pages) rows += p.header.cupsHeight;
  return {name, file, rows};
}

// 60 of every 100 rows inked.
std::vector<Line> SixtyPercentInk(std::mt19937& random) {
  std::vector<Line> lines;
  for (int y = 0; y < 100; y++) lines.push_back(y < 60 ? TextLine(random, 0) : Line(72, '\0'));
  for (int y = 0; y < 60; y++) lines[y][y % 72] = char(0xFF);  // never blank
  return lines;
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
  std::vector<harness::Page> long_pages(10, MakePage(20000, sixty));
  std::vector<harness::Page> blank_pages(10, MakePage(20000, blank_heavy));
  std::vector<Job> jobs = {WriteJob(work, "receipt", {MakePage(2000, receipt_lines)}),
                           WriteJob(work, "long", long_pages), WriteJob(work, "blank-heavy", blank_pages)};
  long_pages.clear(), blank_pages.clear();

  const std::vector<Program> programs = {
      {"reader-only", {READ_RASTER_PATH}, ""},
      {"reader, cups fd", {READ_RASTER_PATH, "--fd"}, ""},
      {"rastertotarkel", {harness::FilterPath(), "1", "bench", "bench", "1", ""}, tarkel_ppd},
      {"rastertolabel", {RASTERTOLABEL_PATH, "1", "bench", "bench", "1", ""}, label_ppd},
  };

  printf("%-12s %-15s %9s %9s %7s %9s %11s", "job", "program", "wall ms", "cpu ms", "x base", "rss KiB", "bytes out");
  if (callgrind) printf(" %13s %7s", "instructions", "x base");
  printf("\n");
  for (const Job& job : jobs) {
    Measure base;
    for (size_t i = 0; i < programs.size(); i++) {
      Measure m = Run(programs[i], job.file, work, runs, callgrind);
      if (i == 0) base = m;
      printf("%-12s %-15s %9.1f %9.1f %7.2f %9ld %11ld", job.name.c_str(), programs[i].name.c_str(), m.wall * 1e3,
             m.cpu * 1e3, base.cpu > 0 ? m.cpu / base.cpu : 0.0, m.rss_kb, m.bytes);
      if (callgrind) printf(" %13.0f %7.3f", m.instructions, base.instructions > 0 ? m.instructions / base.instructions : 0.0);
      printf("\n");
      fflush(stdout);
    }
  }

  // Rows per second beyond the cost of starting: a one-row job's time is
  // taken off.
  printf("\nScaling: one page of 60%% inked rows\n%-10s %-15s %10s %14s %12s %9s\n", "rows", "program", "cpu ms",
         "ns/row", "rows/s", "rss KiB");
  const Program* scaled[] = {&programs[0], &programs[2]};  // the baseline and the filter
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
