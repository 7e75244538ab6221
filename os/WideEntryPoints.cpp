/*
 * Binds a list of entry points to addresses through an EntryPointLoader and words the message when
 * that fails. bindWideEntryPoints picks a source for each entry, loads the library behind it by
 * full path and fills the caller's table slot by slot, stopping at the first failure. The
 * BindResult it returns points at the failed entry, from which bindFailureText later builds its
 * text, so the entries must outlive the result.
 */
#include "os/WideEntryPoints.h"

#include <array>

namespace purgant::os {
namespace {

constexpr WideEntryPoint kEntries[] = {
#define PURGANT_WIDE_ENTRY(library, name, bytes, source) {#name, SystemLibrary::library, Windows9xSource::source},
#include "os/WideEntryPoints.inc"
#undef PURGANT_WIDE_ENTRY
};

std::u16string inFolder(std::u16string_view folder, std::u16string_view file) {
  std::u16string path(folder);
  path += u'\\';
  path += file;
  return path;
}

std::u16string widenAscii(const char* text) {
  std::u16string wide;
  // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a different
  // character.
  for (; *text != '\0'; ++text) wide += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return wide;
}

// unicows.dll from the program's folder, then from the system folder; 0 when neither holds it.
ModuleHandle loadLayer(EntryPointLoader& loader) {
  for (const std::u16string& folder : {loader.programFolder(), loader.systemFolder()}) {
    if (folder.empty()) continue;
    if (const ModuleHandle layer = loader.loadLibrary(inFolder(folder, kLayerForUnicode))) return layer;
  }
  return 0;
}

}  // namespace

std::span<const WideEntryPoint> wideEntryPoints() { return kEntries; }

std::u16string_view systemLibraryName(SystemLibrary library) {
  switch (library) {
    case SystemLibrary::kernel32: return u"KERNEL32.DLL";
    case SystemLibrary::advapi32: return u"ADVAPI32.DLL";
    case SystemLibrary::user32: return u"USER32.DLL";
    case SystemLibrary::gdi32: return u"GDI32.DLL";
    case SystemLibrary::shell32: return u"SHELL32.DLL";
  }
  return u"";
}

BindResult bindWideEntryPoints(EntryPointLoader& loader, std::span<const WideEntryPoint> entries,
                               std::span<ProcAddress> table) {
  BindResult result;
  result.windows9x = isWindows9xFamily(loader.getVersion());
  ModuleHandle layer = 0;
  if (result.windows9x) {
    layer = loadLayer(loader);
    if (layer == 0) {
      result.failure = BindFailure::layerMissing;
      return result;
    }
    result.layer = layer;
  }
  const std::u16string systemFolder = loader.systemFolder();
  // Handles are kept per library, so a library is loaded for its first entry and reused by the
  // later ones. The index is the enum's value, which must stay below kSystemLibraryCount.
  std::array<ModuleHandle, kSystemLibraryCount> libraries{};
  for (std::size_t i = 0; i < entries.size() && i < table.size(); ++i) {
    const WideEntryPoint& entry = entries[i];
    ModuleHandle from = layer;
    if (!result.windows9x || entry.on9x == Windows9xSource::system) {
      ModuleHandle& library = libraries[static_cast<std::size_t>(entry.library)];
      if (library == 0 && !systemFolder.empty())
        library = loader.loadLibrary(inFolder(systemFolder, systemLibraryName(entry.library)));
      if (library == 0) {
        result.failure = BindFailure::libraryMissing;
        result.missing = &entry;
        return result;
      }
      from = library;
    }
    table[i] = loader.getProcAddress(from, entry.name);
    if (table[i] == 0) {
      result.failure = BindFailure::entryMissing;
      result.missing = &entry;
      return result;
    }
  }
  // A table of 3 slots for 5 entries binds the first 3 and then reports entries[3] as missing.
  if (table.size() < entries.size()) {
    result.failure = BindFailure::entryMissing;
    result.missing = &entries[table.size()];
  }
  return result;
}

std::u16string bindFailureText(const BindResult& result) {
  // On the 9x family an entry taken from a system library gets the ordinary entry-point text, even
  // though the Layer is in use.
  const bool layerEntry = result.missing != nullptr && result.missing->on9x == Windows9xSource::layer;
  if (result.failure == BindFailure::layerMissing ||
      (result.windows9x && result.failure == BindFailure::entryMissing && layerEntry)) {
    return u"This program needs the Microsoft Layer for Unicode (unicows.dll) on Windows 95, 98 and ME.";
  }
  if (result.missing == nullptr) return u"";
  const std::u16string library(systemLibraryName(result.missing->library));
  if (result.failure == BindFailure::libraryMissing)
    return u"The dynamic link library " + library + u" could not be found.";
  return u"The procedure entry point " + widenAscii(result.missing->name) +
         u" could not be located in the dynamic link library " + library + u".";
}

}  // namespace purgant::os
