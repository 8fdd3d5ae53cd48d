// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The documents the printer takes besides PWG and Apple raster (PAPPL's
// own) and raw ESC/POS (the driver's format): which routine prints each,
// how a document sent as application/octet-stream is recognised, and the
// refusal, when it is submitted, of a document the printer cannot print.
#include <cstring>
#include <string>

#include "app.h"
#include "pappl/driver_attributes.h"
#include "pappl/symbols.h"
#include "job/print_queue.h"

namespace {

struct Format {
  const char* type;
  pappl_mime_filter_cb_t print;
};

const Format kFormats[] = {
    {"application/pdf", PrintDocument}, {"application/postscript", PrintDocument}, {"text/plain", PrintDocument},
    {"image/png", PrintPicture},        {"image/jpeg", PrintPicture},
    // PWG and Apple raster from the network, spooled (print_queue.cpp).
    {kSpooledRaster, PrintSpooledRaster},
};

// PAPPL recognises PDF, PostScript, PNG, JPEG and both rasters by their
// first bytes and asks here about the rest: plain text holds no NUL and no
// control character but tab, line feed, form feed, carriage return and
// backspace.  ESC and GS start printer commands, which are no text: raw
// ESC/POS must say that it is, so that a drawer kick in it never passes
// for text.
const char* TypeOfDocument(const unsigned char* header, size_t length, void*) {
  if (length == 0) return nullptr;
  for (size_t i = 0; i < length; i++) {
    const unsigned char c = header[i];
    const bool text_control = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\b';
    if ((c < 0x20 && !text_control) || c == 0x7F) return nullptr;
  }
  return "text/plain";
}

// The format that a job request's document has: what PAPPL recognised,
// else what the client said, else PAPPL's default.
const char* RequestFormat(ipp_t* request) {
  for (const char* name : {"document-format-detected", "document-format"})
    if (ipp_attribute_t* attr = ippFindAttribute(request, name, IPP_TAG_MIMETYPE)) return ippGetString(attr, 0, nullptr);
  return "application/octet-stream";
}

// True when the printer prints the request's document; else the response
// says why, client-error-document-format-not-supported, with the formats
// it does print.
bool PrintsDocumentOf(pappl_client_t* client) {
  const ipp_op_t op = papplClientGetOperation(client);
  pappl_printer_t* printer = papplClientGetPrinter(client);
  if (op == IPP_OP_CREATE_JOB || !printer) return true;
  ipp_t* request = papplClientGetRequest(client);
  const std::string format = RequestFormat(request);
  // A Validate-Job has no document to recognise.
  if (format == "application/octet-stream" && op == IPP_OP_VALIDATE_JOB) return true;
  ipp_t* attrs = DriverAttributes(printer, {"document-format-supported"});
  ipp_attribute_t* supported = ippFindAttribute(attrs, "document-format-supported", IPP_TAG_MIMETYPE);
  const bool prints = format != "application/octet-stream" && ippContainsString(supported, format.c_str());
  std::string formats;
  for (int i = 0; i < ippGetCount(supported); i++)
    // Spooled raster is the application's own name for raster it spools.
    if (const char* value = ippGetString(supported, i, nullptr);
        strcmp(value, "application/octet-stream") != 0 && strcmp(value, kSpooledRaster) != 0)
      formats += std::string(formats.empty() ? "" : ", ") + value;
  ippDelete(attrs);
  if (prints) return true;
  papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Refused a document of type %s.", format.c_str());
  const std::string why = format == "application/octet-stream" ? "The printer cannot tell what kind of document this is"
                                                               : "The printer cannot print " + format + " documents";
  ipp_t* response = papplClientRespondIPP(client, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, "%s; it prints %s.",
                                          why.c_str(), formats.c_str());
  if (ipp_attribute_t* attr = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE)) {
    ipp_attribute_t* unsupported = ippCopyAttribute(response, attr, 0);
    ippSetGroupTag(response, &unsupported, IPP_TAG_UNSUPPORTED_GROUP);
  }
  return false;
}

// True when every name in the request (job-name, requesting-user-name,
// ...) is one as IPP has it: UTF-8 without control characters, as CUPS
// takes them; else the response says which is not, with
// client-error-bad-request.  A job's name and owner go into the saved
// state, a line each, where a line feed would end the job's line.
bool NamesAreSound(pappl_client_t* client) {
  ipp_t* request = papplClientGetRequest(client);
  for (ipp_attribute_t* attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
    const ipp_tag_t tag = ippGetValueTag(attr);
    if ((tag != IPP_TAG_NAME && tag != IPP_TAG_NAMELANG) || ippValidateAttribute(attr)) continue;
    papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Refused a request: %s", cupsLastErrorString());
    papplClientRespondIPP(client, IPP_STATUS_ERROR_BAD_REQUEST, "%s", cupsLastErrorString());
    return false;
  }
  return true;
}

}  // namespace

void AddDocumentFormats(pappl_system_t* system, App* app) {
  for (const Format& format : kFormats)
    papplSystemAddMIMEFilter(system, format.type, kRawFormat, format.print, app);
  papplSystemSetMIMECallback(system, TypeOfDocument, nullptr);
}

// PAPPL 1.3.1 looks for document-format-supported among attributes that do
// not hold it, so it takes a document of any format and aborts the job
// later ("Unable to process job with format ...").  PAPPL calls its
// document check through the dynamic linker (Print-Job, Create-Job,
// Validate-Job, Send-Document), so this definition stands in for it:
// PAPPL's own check first, then the request's names and the format
// against the printer's list; a raster document from the network that
// passes is spooled.  PAPPL's public hooks cannot
// do it: its operation callback is asked only about operations PAPPL does
// not handle itself, and the authentication callback comes before PAPPL
// recognises the document and answers with an HTTP status only
// (app/pappl/README.md).
extern "C" bool _papplJobValidateDocumentAttributes(pappl_client_t* client) {
  using Check = bool (*)(pappl_client_t*);
  const Check pappl_check = PapplFunction<Check>(PapplSymbol::kJobValidateDocumentAttributes);
  if (pappl_check && !pappl_check(client)) return false;
  if (!NamesAreSound(client) || !PrintsDocumentOf(client)) return false;
  SpoolRasterDocument(client);
  return true;
}
