// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A point-of-sale program's receipt on the virtual printer: npm's
// node-thermal-printer (the version of virtual_printer_npm/package-lock.json,
// installed into the build tree by the VirtualPrinterNpm.Install test)
// prints its README's network example and barcode examples over TCP.  The
// paper has the centred text, the centred logo, the CODE128 and the QR code
// that zbarimg reads back, and the cut.  The receipt's picture is left in
// the build tree, NPM_DIR/receipt.png.
#include <gtest/gtest.h>

#include <filesystem>

#include "png_file.h"
#include "virtual_printer_fixture.h"

using namespace harness;

namespace {

TEST(VirtualPrinterNpm, TheLibrarysSampleReceiptIsDrawn) {
  ASSERT_TRUE(std::filesystem::exists(NPM_DIR "/node_modules/node-thermal-printer"))
      << "node-thermal-printer is not installed in " NPM_DIR ": the test VirtualPrinterNpm.Install does it";
  VirtualPrinterProcess printer;
  printer.Start();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(printer.port);
  Result node = RunFilter({.args = std::vector<std::string>{"60", NODE_PATH, NPM_DIR "/sample_receipt.js", url},
                           .program = "/usr/bin/timeout"});
  ASSERT_EQ(node.status, 0) << node.out << node.Err();
  EXPECT_EQ(node.out, "Print done!\n");
  const nlohmann::json record = printer.WaitForJob(1);
  ASSERT_TRUE(record.is_object());
  std::string events;
  for (const auto& event : record["events"]) {
    EXPECT_FALSE(event["error"].get<bool>()) << event.dump();
    events += event["text"].get<std::string>() + "\n";
  }
  for (const char* words : {"text 'Hello world', font A, 1x1, centred\n", "image band 327 rows of 480 dots, normal\n",
                            "CODE128 'Code128', no HRI, 112 modules, module 3 dots, 162 dots high, centred\n",
                            "QR code, 21 modules, module 3 dots, error correction M, 'QR Code', centred\n",
                            "full cut\n"})
    EXPECT_NE(events.find(words), std::string::npos) << words << "in\n" << events;
  EXPECT_EQ(events.find("skipped"), std::string::npos) << events;

  const png_file::Image paper = png_file::Read(printer.File(1, "png"));
  // The logo, centred: its rows' ink from dot 16 to 496 at most.
  int left = paper.width, right = 0;
  for (int y = 40; y < 300; y++)
    for (int x = 0; x < paper.width; x++)
      if (paper.Get(x, y)) left = std::min(left, x), right = std::max(right, x + 1);
  EXPECT_GE(left, 16);
  EXPECT_LE(right, 496);
  EXPECT_LE(std::abs(left + right - 512), 40) << left << " to " << right;
  std::filesystem::copy_file(printer.File(1, "png"), NPM_DIR "/receipt.png",
                             std::filesystem::copy_options::overwrite_existing);
  Result read =
      RunFilter({.args = std::vector<std::string>{"-q", NPM_DIR "/receipt.png"}, .program = "/usr/bin/zbarimg"});
  EXPECT_EQ(read.out, "QR-Code:QR Code\nCODE-128:Code128\n") << read.Err();
}

}  // namespace
