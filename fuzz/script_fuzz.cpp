// Fuzz target for the malware description script's tokenizer and parser.  The input is the
// script's UTF-16LE text (without its byte-order mark); the first byte's lowest bit also
// takes the shell's folder function away.  Build and run with clang: tools/fuzz.sh script
// The native tests link the same function and replay deterministic inputs through it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/Folders.h"
#include "os/fake/FakeWindows.h"
#include "script/ScriptParser.h"

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// What a successful parse promises about every description.
void requireInvariants(const std::vector<purgant::MalwareDescription>& descriptions) {
  for (const auto& d : descriptions) {
    if (!d.memorySignature && !d.fileSignature) std::abort();
    for (const auto* s : {&d.memorySignature, &d.fileSignature}) {
      if (!*s) continue;
      if ((*s)->size() < 2 || (*s)->size() % 2 != 0) std::abort();
      for (char c : **s) {
        if (!isHex(c)) std::abort();
      }
    }
    for (const auto& a : d.actions) {
      if (a.code < purgant::ActionCode::killProcess || a.code > purgant::ActionCode::addRegValue) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  purgant::fake::FakeWindows system;
  // An odd first byte takes the shell's folder function away, so macros can lack a value.
  if (size && (data[0] & 1)) system.removeExport(u"SHELL32.DLL", "SHGetSpecialFolderPathW");
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));

  purgant::Platform platform(system);
  purgant::Folders services(platform);
  purgant::ScriptParser parser(services, text);
  const int result = static_cast<int>(parser.parse());
  if (result != 0 && result != 1) std::abort();
  if (result == 0 && !parser.descriptions().empty()) std::abort();
  requireInvariants(parser.descriptions());
  return 0;
}
