// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// node-thermal-printer's README receipt ("Network printing example"), and
// the README's barcode examples after it, printed to the printer at
// tcp://HOST:PORT as a point-of-sale program does.
//
// Usage: node sample_receipt.js tcp://127.0.0.1:PORT
const path = require("path");
const ThermalPrinter = require("node-thermal-printer").printer;
const PrinterTypes = require("node-thermal-printer").types;

async function main() {
  const library = path.dirname(require.resolve("node-thermal-printer/package.json"));
  let printer = new ThermalPrinter({
    type: PrinterTypes.EPSON,
    interface: process.argv[2],
  });

  printer.alignCenter();
  printer.println("Hello world");
  await printer.printImage(path.join(library, "assets/olaii-logo-black.png"));
  printer.code128("Code128");
  printer.printQR("QR Code");
  printer.cut();

  await printer.execute();
  console.log("Print done!");
}

main().catch((error) => {
  console.error("Print failed:", error);
  process.exit(1);
});
