// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "driver/settings.h"

#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "pappl/driver_attributes.h"
#include "driver/test_page_job.h"

namespace {

// What a setting does to the cash drawers: opens one, or sets how long.
enum class Drawer { kNone, kKick, kPulse };

// One setting: its IPP attribute, the filter option it becomes, and its
// keywords in the order of the option's choices (none for a boolean).
struct Setting {
  const char* attribute;
  const char* option;
  std::vector<const char*> keywords;
  int default_choice;
  int JobSettings::*field;
  Drawer drawer = Drawer::kNone;
};

const std::vector<const char*> kDrawers = {"none", "drawer-1", "drawer-2", "both"};
const std::vector<const char*> kPulses = {"50ms", "100ms", "150ms", "200ms", "250ms"};

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"cash-drawer-before", tarkel::kStartDrawerOption, kDrawers, 0, &JobSettings::start_drawer, Drawer::kKick},
      {"cash-drawer-before-pulse", tarkel::kStartPulseOption, kPulses, 0, &JobSettings::start_pulse,
       Drawer::kPulse},
      {"cash-drawer-after", tarkel::kEndDrawerOption, kDrawers, 0, &JobSettings::end_drawer, Drawer::kKick},
      {"cash-drawer-after-pulse", tarkel::kEndPulseOption, kPulses, 0, &JobSettings::end_pulse, Drawer::kPulse},
      {"print-area-position", tarkel::kPrintAreaOption,
       std::vector<const char*>(std::begin(tarkel::kPrintAreaKeywords), std::end(tarkel::kPrintAreaKeywords)),
       tarkel::kPrintAreaCentre, &JobSettings::print_area},
      {"buzzer", tarkel::kBeepOption, {}, 0, &JobSettings::buzzer},
      {"trim-top", tarkel::kTrimTopOption, {}, 1, &JobSettings::trim_top},
      {"cut-pages", tarkel::kCutPagesOption, {}, 1, &JobSettings::cut_pages},
  };
  return settings;
}

// The choice that an IPP value names, or -1.
int ChoiceOf(const Setting& setting, std::string_view value) {
  if (setting.keywords.empty()) return value == "true" ? 1 : value == "false" ? 0 : -1;
  for (size_t i = 0; i < setting.keywords.size(); i++)
    if (value == setting.keywords[i]) return int(i);
  return -1;
}

// The choice of an attribute's value, or -1.
int ChoiceOf(const Setting& setting, ipp_attribute_t* attr) {
  if (!attr) return -1;
  if (setting.keywords.empty())
    return ippGetValueTag(attr) == IPP_TAG_BOOLEAN ? (ippGetBoolean(attr, 0) ? 1 : 0) : -1;
  const char* value = ippGetString(attr, 0, nullptr);
  return value ? ChoiceOf(setting, value) : -1;
}

}  // namespace

const char* MediaTypeChoice(int media_type) {
  return tarkel::kMediaTypeChoices[media_type >= 0 && media_type < tarkel::kMediaTypeCount ? media_type : 0];
}

std::string JobSettings::FilterOptions() const {
  std::string options;
  for (const Setting& setting : Settings())
    options += std::string(options.empty() ? "" : " ") + setting.option + "=" + std::to_string(this->*setting.field);
  return options + " " + tarkel::kMediaTypeOption + "=" + MediaTypeChoice(media_type);
}

std::vector<SettingKeywords> JobSettings::Keywords() const {
  // Every choice is one of the setting's: SettingsOf and PrinterSettings
  // take no other.
  std::vector<SettingKeywords> keywords;
  for (const Setting& setting : Settings()) {
    const int choice = this->*setting.field;
    keywords.push_back({setting.option, setting.attribute,
                        setting.keywords.empty() ? (choice ? "true" : "false") : setting.keywords[size_t(choice)]});
  }
  keywords.push_back({tarkel::kMediaTypeOption, "media-type", tarkel::kMediaTypeKeywords[media_type]});
  return keywords;
}

std::string ResolutionKeyword(int x, int y) {
  return x == y ? std::to_string(x) + "dpi" : std::to_string(x) + "x" + std::to_string(y) + "dpi";
}

int SettingNames(const char* names[], int max) {
  int count = 0;
  for (const Setting& setting : Settings())
    if (count < max) names[count++] = setting.attribute;
  return count;
}

void AddSettingAttributes(ipp_t* attrs) {
  for (const Setting& setting : Settings()) {
    const std::string supported = std::string(setting.attribute) + "-supported";
    const std::string default_name = std::string(setting.attribute) + "-default";
    if (setting.keywords.empty()) {
      ippAddBoolean(attrs, IPP_TAG_PRINTER, supported.c_str(), 1);
      ippAddBoolean(attrs, IPP_TAG_PRINTER, default_name.c_str(), setting.default_choice != 0);
    } else {
      ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, supported.c_str(), int(setting.keywords.size()), nullptr,
                    setting.keywords.data());
      ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, default_name.c_str(), nullptr,
                   setting.keywords[setting.default_choice]);
    }
  }
}

namespace {

// The settings that the vendor attributes ask for, else the printer's
// defaults, else the driver's, and the media type of its keyword.
JobSettings Resolve(pappl_printer_t* printer, int num_vendor, cups_option_t* vendor, const char* media_type) {
  JobSettings settings;
  std::vector<std::string> names;
  for (const Setting& setting : Settings()) names.push_back(std::string(setting.attribute) + "-default");
  ipp_t* defaults = DriverAttributes(printer, names);
  for (const Setting& setting : Settings()) {
    int choice = -1;
    if (const char* value = cupsGetOption(setting.attribute, num_vendor, vendor)) choice = ChoiceOf(setting, value);
    if (choice < 0)
      choice = ChoiceOf(setting, ippFindAttribute(defaults, (std::string(setting.attribute) + "-default").c_str(),
                                                  IPP_TAG_ZERO));
    settings.*setting.field = choice < 0 ? setting.default_choice : choice;
  }
  ippDelete(defaults);
  for (int i = 0; i < tarkel::kMediaTypeCount; i++)
    if (strcmp(media_type, tarkel::kMediaTypeKeywords[i]) == 0) settings.media_type = i;
  return settings;
}

}  // namespace

JobSettings SettingsOf(pappl_job_t* job, const pappl_pr_options_t* options) {
  JobSettings settings = Resolve(papplJobGetPrinter(job), options->num_vendor, options->vendor, options->media.type);
  // The test page opens no drawer and plays no buzzer, whoever prints it.
  if (IsTestPage(job)) settings.start_drawer = settings.end_drawer = settings.buzzer = 0;
  return settings;
}

JobSettings PrinterSettings(pappl_printer_t* printer) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  return Resolve(printer, 0, nullptr, data.media_ready[0].type);
}

DrawerRequest AsksForDrawerKick(ipp_t* request, pappl_job_t* job) {
  DrawerRequest asked;
  for (const Setting& setting : Settings()) {
    if (setting.drawer == Drawer::kNone) continue;
    // PAPPL takes the first attribute of the name in the job's attributes,
    // else the first of the name with -default.  Whether a name in other
    // letters (CASH-DRAWER-BEFORE) is the same depends on libcups (2.4.2
    // matches names in any case, 2.4.10 in their own), so such a name is
    // refused: the printer opens no drawer by a name that one machine reads
    // and another does not.
    const std::string name = setting.attribute, default_name = name + "-default";
    std::vector<ipp_attribute_t*> named = AttributesNamed(request, name.c_str());
    for (ipp_attribute_t* attr : AttributesNamed(request, default_name.c_str())) named.push_back(attr);
    for (ipp_attribute_t* attr : named)
      if (ippGetName(attr) != name && ippGetName(attr) != default_name)
        asked.fault = std::string(ippGetName(attr)) + " is not in lower case, as IPP names are";
    // What the job has already: Send-Document adds its attributes to it.
    ipp_attribute_t* from_job = nullptr;
    if (job && !(from_job = papplJobGetAttribute(job, name.c_str())))
      from_job = papplJobGetAttribute(job, default_name.c_str());
    if (!asked.fault.empty()) return asked;
    if (from_job && !named.empty()) asked.fault = name + " was given when the job was created";
    else if (named.size() > 1) asked.fault = name + " is named more than once";
    else if (!named.empty() && ippGetGroupTag(named[0]) != IPP_TAG_JOB)
      asked.fault = std::string(ippGetName(named[0])) + " is in " + ippTagString(ippGetGroupTag(named[0])) +
                    ", not in job-attributes-tag";
    else if (!named.empty() && ippGetCount(named[0]) != 1)
      asked.fault = std::string(ippGetName(named[0])) + " has " + std::to_string(ippGetCount(named[0])) + " values";
    else if (!named.empty() && ippGetValueTag(named[0]) != IPP_TAG_KEYWORD)
      asked.fault = std::string(ippGetName(named[0])) + " is " + ippTagString(ippGetValueTag(named[0])) +
                    ", not a keyword";
    if (!asked.fault.empty()) return asked;
    // Anything but an explicit "none" may open a drawer.
    ipp_attribute_t* used = named.empty() ? from_job : named[0];
    const char* value = used ? ippGetString(used, 0, nullptr) : "none";
    if (setting.drawer == Drawer::kKick && (!value || strcmp(value, "none") != 0)) asked.kick = true;
  }
  return asked;
}
