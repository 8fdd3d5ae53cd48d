// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "virtual_printer_web.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace virtual_printer {

// The page, virtual_printer_page.html, compiled in.
extern const char kVirtualPrinterPage[];
extern const size_t kVirtualPrinterPageSize;

namespace {

using json = nlohmann::ordered_json;

// Callers test for a roll of -1 first, as a negative count here would come out as a negative
// length.
double Millimetres(long dots) { return dots * 25.4 / ReceiptPrinter::kDpi; }

// Works from one copy of the state, so its settings agree with each other; the buffer's fill is
// fetched by a call of its own and may be a moment newer. A roll that does not run out shows as
// null, and lengths are rounded to a tenth of a millimetre.
json StateJson(VirtualPrinter& printer) {
  const State state = printer.GetState();
  return {{"paper", PaperName(state.paper)},
          {"cover", state.cover_open ? "open" : "closed"},
          {"drawer", state.drawer_open ? "open" : "closed"},
          {"online", state.online},
          {"roll_mm", state.roll_dots < 0 ? json(nullptr) : json(std::round(Millimetres(state.roll_dots) * 10) / 10)},
          {"new_roll_mm", printer.options().roll_dots < 0 ? json(nullptr)
                                                          : json(std::round(Millimetres(printer.options().roll_dots) * 10) / 10)},
          {"ready", state.online && Ready(state)},
          {"text", Describe(state)},
          {"buffer", printer.options().buffer},
          {"buffered", printer.Buffered()},
          {"status", printer.options().status}};
}

json JobsJson(VirtualPrinter& printer) {
  json jobs = json::array();
  for (const Job& job : printer.Jobs()) {
    // The names are listed even while the job prints, but the files route answers 404 until it has
    // finished.
    json files = json::object();
    for (const char* extension : {"bin", "png", "json"}) files[extension] = JobFileName(job.number, extension);
    jobs.push_back({{"number", job.number},
                    {"name", JobName(job.number)},
                    {"bytes", job.bytes},
                    {"printing", job.printing},
                    {"start", job.start},
                    {"end", job.printing ? json(nullptr) : json(job.end)},
                    {"length_mm", job.printing ? json(nullptr) : json(std::round(job.length_mm * 10) / 10)},
                    {"events", job.events},
                    {"errors", job.errors},
                    {"files", files}});
  }
  return jobs;
}

// One of two words for a yes-or-no setting.
std::optional<bool> Either(const json& value, const char* no, const char* yes) {
  // A value that is no string equals neither word, so it ends as nullopt without a type check.
  if (value == no) return false;
  if (value == yes) return true;
  return std::nullopt;
}

// Checks a PUT /api/state body whole, then makes it one change: a bad
// setting changes nothing.
std::string ParseChange(const json& body, std::function<void(State&)>* change) {
  // The result is the problem in words, or empty when *change has been set.
  if (!body.is_object()) return "the body is not a JSON object";
  std::vector<std::function<void(State&)>> steps;
  // The steps keep the order of the keys in the body, so of "roll_mm" and "paper" together the
  // later one decides the roll.
  for (const auto& [key, value] : body.items()) {
    if (key == "paper") {
      std::optional<Paper> paper = value.is_string() ? ParsePaper(value.get<std::string>()) : std::nullopt;
      if (!paper) return "paper is \"ok\", \"near-end\" or \"out\"";
      // An endless roll keeps the paper state asked for; with a finite one UseRoll would work the
      // state out again from what is left.
      steps.push_back([paper](State& s) { LoadRoll(s, -1, *paper); });
    } else if (key == "cover" || key == "drawer") {
      std::optional<bool> open = Either(value, "closed", "open");
      if (!open) return key + " is \"closed\" or \"open\"";
      if (key == "cover") steps.push_back([open](State& s) { s.cover_open = *open; });
      else steps.push_back([open](State& s) { s.drawer_open = *open; });
    } else if (key == "online") {
      if (!value.is_boolean()) return "online is true or false";
      steps.push_back([on = value.get<bool>()](State& s) { s.online = on; });
    } else if (key == "roll_mm") {
      // The type is checked before get, which throws on a value that is no number.
      if (!value.is_number() || !(value.get<double>() > 0 && value.get<double>() <= 1e6))
        return "roll_mm is a length in mm above 0";
      const long dots = std::lround(value.get<double>() / 25.4 * ReceiptPrinter::kDpi);
      // A tiny length can round to 0 dots, which UseRoll takes as paper out; with 1 dot, 1 * 10 <=
      // 1 is false and the paper is ok.
      steps.push_back([dots](State& s) { LoadRoll(s, std::max(dots, 1L)); });
    } else {
      return "unknown setting \"" + key + "\"";
    }
  }
  *change = [steps](State& s) {
    for (const auto& step : steps) step(s);
  };
  return "";
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(1) + "\n", "application/json");
}

}  // namespace

WebInterface::WebInterface(VirtualPrinter& printer) : printer_(printer), server_(std::make_unique<httplib::Server>()) {
  Routes();
}

WebInterface::~WebInterface() { Stop(); }

// Only binds, so that a port in use is reported to the caller before any thread exists.
bool WebInterface::Listen(const std::string& host, int port, std::string* error) {
  if (server_->bind_to_port(host, port)) return true;
  *error = host + ":" + std::to_string(port) + ": cannot listen there";
  return false;
}

void WebInterface::Start() {
  // listen_after_bind blocks until the server is stopped, hence the thread; Listen must have
  // succeeded before.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void WebInterface::Stop() {
  // Nothing to do if never started or already stopped, so the destructor may follow an explicit
  // Stop.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void WebInterface::Routes() {
  server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kVirtualPrinterPage, kVirtualPrinterPageSize, "text/html; charset=utf-8");
  });
  server_->Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, StateJson(printer_));
  });
  server_->Put("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    // With false, a syntax error gives a discarded value instead of an exception.
    const json body = json::parse(req.body, nullptr, false);
    std::function<void(State&)> change;
    const std::string problem = body.is_discarded() ? "the body is no JSON" : ParseChange(body, &change);
    if (!problem.empty()) return Reply(res, 400, {{"error", problem}});
    // Change returns once the printer has applied it, so the reply below shows the new state.
    printer_.Change(change);
    Reply(res, 200, StateJson(printer_));
  });
  server_->Get("/api/jobs", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, JobsJson(printer_));
  });
  // A printed job's files; nothing else of the folder is served.
  server_->Get(R"(/jobs/([0-9]{4,9})\.(png|json|bin))", [this](const httplib::Request& req, httplib::Response& res) {
    // At most nine digits, 999999999, fit an int. The file name is built again from the number, so
    // 00012 opens 0012.
    const int number = std::stoi(req.matches[1].str());
    bool printed = false;
    // WriteFiles clears printing after its attempts to publish the files, so none is served before
    // then; one that could not be written fails to open and gives 404.
    for (const Job& job : printer_.Jobs()) printed |= job.number == number && !job.printing;
    const std::string extension = req.matches[2].str();
    std::ifstream in(printer_.options().out_dir + "/" + JobFileName(number, extension), std::ios::binary);
    if (!printed || !in) return Reply(res, 404, {{"error", "no such job"}});
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    res.set_content(data, extension == "png"    ? "image/png"
                          : extension == "json" ? "application/json"
                                                : "application/octet-stream");
  });
}

}  // namespace virtual_printer
