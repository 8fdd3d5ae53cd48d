// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The virtual printer's web interface: the page of its receipts and
// buttons, and the JSON API that tests and scripts set its state with.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "virtual_printer.h"

namespace httplib {
class Server;
}

namespace virtual_printer {

class WebInterface {
 public:
  explicit WebInterface(VirtualPrinter& printer);
  ~WebInterface();
  // Binds host:port; false with the reason in *error.
  bool Listen(const std::string& host, int port, std::string* error);
  // Serves on threads of its own until Stop.
  void Start();
  void Stop();

 private:
  void Routes();
  VirtualPrinter& printer_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace virtual_printer
