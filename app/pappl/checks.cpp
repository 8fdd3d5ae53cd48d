// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The PAPPL the server runs on, checked before it listens.  The mends of
// PAPPL's faults (app/pappl/README.md) stand in for some of PAPPL's
// functions and call some that no header of PAPPL declares; they are made
// for PAPPL 1.3.x from 1.3.1 on.  PAPPL 1.4 renames private functions (the
// device schemes') and changes their locking (the job-attribute copy holds
// the job's lock from 1.4.10, so the stand-in's own lock would deadlock).
// So the server starts only on a PAPPL 1.3.x from 1.3.1 that has every
// name, whose own calls of a stood-in name reach the application's
// definition, and whose definitions are the ones the stand-ins call on.
#include "pappl/symbols.h"

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct Symbol {
  PapplSymbol id;
  const char* name;
  void* ours;        // the application's stand-in; null for a function it only calls
  bool pappl_calls;  // PAPPL 1.3.1 calls it itself: its calls must reach the stand-in
};

template <typename Function>
void* Ours(Function function) {
  return reinterpret_cast<void*>(function);
}

// Every PAPPL name that the application relies on.
const Symbol kSymbols[] = {
    {PapplSymbol::kLog, "papplLog", Ours(&papplLog), true},
    {PapplSymbol::kLogClient, "papplLogClient", Ours(&papplLogClient), true},
    {PapplSymbol::kLogJob, "papplLogJob", Ours(&papplLogJob), true},
    {PapplSymbol::kLogPrinter, "papplLogPrinter", Ours(&papplLogPrinter), true},
    {PapplSymbol::kJobSetMessage, "papplJobSetMessage", Ours(&papplJobSetMessage), false},
    {PapplSymbol::kJobCopyAttributesNoLock, "_papplJobCopyAttributesNoLock", Ours(&_papplJobCopyAttributesNoLock), true},
    {PapplSymbol::kJobValidateDocumentAttributes, "_papplJobValidateDocumentAttributes",
     Ours(&_papplJobValidateDocumentAttributes), true},
    {PapplSymbol::kDeviceList, "papplDeviceList", Ours(&papplDeviceList), true},
    {PapplSymbol::kDeviceOpen, "papplDeviceOpen", Ours(&papplDeviceOpen), true},
    {PapplSymbol::kSubscriptionIPPGetNotifications, "_papplSubscriptionIPPGetNotifications",
     Ours(&_papplSubscriptionIPPGetNotifications), true},
    {PapplSymbol::kJobGetName, "papplJobGetName", Ours(&papplJobGetName), true},
    {PapplSymbol::kJobGetUsername, "papplJobGetUsername", Ours(&papplJobGetUsername), true},
    {PapplSymbol::kCopyAttributes, "_papplCopyAttributes", Ours(&_papplCopyAttributes), true},
    {PapplSymbol::kJobCopyStateNoLock, "_papplJobCopyStateNoLock", Ours(&_papplJobCopyStateNoLock), true},
    {PapplSymbol::kJobSubmitFile, "_papplJobSubmitFile", Ours(&_papplJobSubmitFile), true},
    {PapplSymbol::kLocPrintf, "_papplLocPrintf", Ours(&_papplLocPrintf), true},
    {PapplSymbol::kPrinterWebHome, "_papplPrinterWebHome", nullptr, false},
    {PapplSymbol::kDeviceAddFileScheme, "_papplDeviceAddFileScheme", nullptr, false},
    {PapplSymbol::kDeviceAddNetworkSchemes, "_papplDeviceAddNetworkSchemes", nullptr, false},
    {PapplSymbol::kDeviceAddUSBScheme, "_papplDeviceAddUSBScheme", nullptr, false},
};
static_assert(std::size(kSymbols) == size_t(PapplSymbol::kCount));

// The loaded libpappl: its path, where it is and its program headers.
struct Library {
  std::string path;
  ElfW(Addr) base = 0;
  const ElfW(Phdr)* phdr = nullptr;
  ElfW(Half) phnum = 0;
};

Library FindPappl() {
  Library found;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        const char* slash = strrchr(name, '/');
        if (strncmp(slash ? slash + 1 : name, "libpappl.so", 11) != 0) return 0;
        *static_cast<Library*>(data) = {name, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum};
        return 1;
      },
      &found);
  return found;
}

// True when the address lies in one of the library's loaded segments.
bool Contains(const Library& library, const void* address) {
  const auto at = reinterpret_cast<ElfW(Addr)>(address);
  for (ElfW(Half) i = 0; i < library.phnum; i++) {
    const ElfW(Phdr)& p = library.phdr[i];
    if (p.p_type == PT_LOAD && at >= library.base + p.p_vaddr && at < library.base + p.p_vaddr + p.p_memsz) return true;
  }
  return false;
}

// PAPPL's version, from the Server header it sends when the application
// names no firmware ("Unknown PAPPL/1.3.1 CUPS IPP/2.0"), which PAPPL
// builds from its version at compile time: "" when not found.
std::string VersionOf(const Library& library) {
  static const char kMark[] = "Unknown PAPPL/";
  for (ElfW(Half) i = 0; i < library.phnum; i++) {
    const ElfW(Phdr)& p = library.phdr[i];
    if (p.p_type != PT_LOAD || !(p.p_flags & PF_R)) continue;
    const char* start = reinterpret_cast<const char*>(library.base + p.p_vaddr);
    const auto* mark = static_cast<const char*>(memmem(start, p.p_filesz, kMark, sizeof kMark - 1));
    if (!mark) continue;
    const char* version = mark + sizeof kMark - 1;
    const size_t length = strspn(version, "0123456789.");
    if (version + length < start + p.p_filesz) return std::string(version, length);
  }
  return "";
}

// True for 1.3.x from 1.3.1 on, the releases these mends are made for.
bool Supported(const std::string& version) {
  unsigned major = 0, minor = 0, patch = 0;
  return sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) == 3 && major == 1 && minor == 3 && patch >= 1;
}

// A pointer of the library's dynamic section: glibc has added the base to
// most of them where it loaded the library, not everywhere.
template <typename T>
const T* DynamicPointer(const Library& library, ElfW(Addr) value) {
  return reinterpret_cast<const T*>(value < library.base ? library.base + value : value);
}

// The symbol index of a relocation's r_info.
#if __ELF_NATIVE_CLASS == 64
size_t SymbolIndex(ElfW(Xword) info) { return ELF64_R_SYM(info); }
#else
size_t SymbolIndex(ElfW(Word) info) { return ELF32_R_SYM(info); }
#endif

// The symbol names of a relocation table of type Rel (ElfW(Rel) or
// ElfW(Rela)), added to names.
template <typename Rel>
void AddNames(const Rel* table, size_t bytes, size_t entry, const ElfW(Sym)* symbols, const char* strings,
              std::set<std::string>& names) {
  if (!table || !entry) return;
  for (size_t offset = 0; offset + entry <= bytes; offset += entry) {
    const auto* rel = reinterpret_cast<const Rel*>(reinterpret_cast<const char*>(table) + offset);
    if (const size_t index = SymbolIndex(rel->r_info)) names.insert(strings + symbols[index].st_name);
  }
}

// The names of the symbols that the library's dynamic relocations bind,
// its calls through the procedure linkage table among them: the names it
// reaches through the dynamic linker.  REL tables (armhf) and RELA tables
// (amd64, arm64) alike.
std::set<std::string> RelocatedNames(const Library& library) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < library.phnum; i++)
    if (library.phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(library.base + library.phdr[i].p_vaddr);
  std::set<std::string> names;
  if (!dynamic) return names;
  ElfW(Addr) symtab = 0, strtab = 0, rel = 0, rela = 0, jmprel = 0;
  size_t relsz = 0, relent = sizeof(ElfW(Rel)), relasz = 0, relaent = sizeof(ElfW(Rela)), pltrelsz = 0;
  ElfW(Sxword) pltrel = DT_RELA;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; d++) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = d->d_un.d_ptr; break;
      case DT_STRTAB: strtab = d->d_un.d_ptr; break;
      case DT_REL: rel = d->d_un.d_ptr; break;
      case DT_RELSZ: relsz = d->d_un.d_val; break;
      case DT_RELENT: relent = d->d_un.d_val; break;
      case DT_RELA: rela = d->d_un.d_ptr; break;
      case DT_RELASZ: relasz = d->d_un.d_val; break;
      case DT_RELAENT: relaent = d->d_un.d_val; break;
      case DT_JMPREL: jmprel = d->d_un.d_ptr; break;
      case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
      case DT_PLTREL: pltrel = ElfW(Sxword)(d->d_un.d_val); break;
    }
  }
  if (!symtab || !strtab) return names;
  const auto* symbols = DynamicPointer<ElfW(Sym)>(library, symtab);
  const auto* strings = DynamicPointer<char>(library, strtab);
  if (rel) AddNames(DynamicPointer<ElfW(Rel)>(library, rel), relsz, relent, symbols, strings, names);
  if (rela) AddNames(DynamicPointer<ElfW(Rela)>(library, rela), relasz, relaent, symbols, strings, names);
  if (jmprel && pltrel == DT_REL)
    AddNames(DynamicPointer<ElfW(Rel)>(library, jmprel), pltrelsz, sizeof(ElfW(Rel)), symbols, strings, names);
  if (jmprel && pltrel == DT_RELA)
    AddNames(DynamicPointer<ElfW(Rela)>(library, jmprel), pltrelsz, sizeof(ElfW(Rela)), symbols, strings, names);
  return names;
}

// The file a definition comes from.
std::string FileOf(const void* address) {
  Dl_info info = {};
  return dladdr(address, &info) && info.dli_fname ? info.dli_fname : "an unknown file";
}

// What is wrong with one symbol in the library, "" when nothing is.
std::string Problem(const Symbol& symbol, const Library& library, const std::set<std::string>& relocated) {
  const std::string name = symbol.name;
  void* pappl = PapplAddress(symbol.id);
  if (!pappl) return name + " is missing";
  if (!Contains(library, pappl)) return name + " comes from " + FileOf(pappl) + ", not from PAPPL";
  if (!symbol.ours) return "";
  const bool reached = relocated.count(name) != 0;
  if (symbol.pappl_calls && !reached) return "PAPPL calls its own " + name + " past the application's";
  if (reached && dlsym(RTLD_DEFAULT, symbol.name) != symbol.ours)
    return "PAPPL's calls of " + name + " reach " + FileOf(dlsym(RTLD_DEFAULT, symbol.name)) +
           ", not the application's";
  return "";
}

}  // namespace

void* PapplAddress(PapplSymbol symbol) {
  static const auto addresses = [] {
    std::array<void*, size_t(PapplSymbol::kCount)> found{};
    // The definition after the application's: PAPPL's, unless another
    // library stands between them.
    for (const Symbol& s : kSymbols) found[size_t(s.id)] = dlsym(RTLD_NEXT, s.name);
    return found;
  }();
  return addresses[size_t(symbol)];
}

std::string PapplMismatch() {
  const Library library = FindPappl();
  if (library.path.empty()) return "Refusing to start: PAPPL's library (libpappl.so) is not loaded.";
  const std::string version = VersionOf(library);
  std::vector<std::string> problems;
  if (!Supported(version)) problems.push_back("this build is for PAPPL 1.3.x from 1.3.1 on");
  const std::set<std::string> relocated = RelocatedNames(library);
  for (const Symbol& symbol : kSymbols)
    if (std::string problem = Problem(symbol, library, relocated); !problem.empty()) problems.push_back(problem);
  if (problems.empty()) return "";
  std::string line = "Refusing to start on PAPPL " + (version.empty() ? "of an unknown version" : version) + " (" +
                     library.path + "): ";
  for (size_t i = 0; i < problems.size(); i++) line += (i ? "; " : "") + problems[i];
  return line + ".  The application mends faults of PAPPL 1.3.1 and runs only where its mends hold.";
}
