/*
 * Puts the controller's parts together in one pass that stops at the first fatal answer. The
 * version flag is tested before the script is loaded, and the script is parsed before a factory
 * runs, so a nonzero return leaves only the administrator answer set. Each parsed description has
 * its two signatures compiled into descriptors, from which one ScriptDetector is made.
 */
#include "control/DetectorSet.h"

#include <optional>
#include <string>

#include "base/Messages.h"
#include "control/PlatformServices.h"
#include "script/ScriptDetector.h"
#include "script/ScriptParser.h"

namespace purgant {

namespace {

constexpr int kVersionErrorMessage = 33;

// The parser and its descriptions stay alive as long as the controller.
struct ParsedScript {
  std::vector<MalwareDescription> descriptions;
};

// The resource text: UTF-16LE up to its first NUL or its end.
std::u16string resourceText(const std::vector<std::uint8_t>& bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // An odd last byte is ignored: 5 bytes give at most 2 characters.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Absent and failed are kept apart because a block without a signature still gets a detector,
// while one that fails to compile is dropped.
enum class Compiled { absent, ok, failed };

// The descriptor of a signature text: absent (zero descriptor), compiled, or failed.
Compiled compileDescriptor(const std::optional<std::string>& text, SignatureDescriptor& out) {
  out = SignatureDescriptor{};
  if (!text) return Compiled::absent;
  const std::optional<SignatureDescriptor> compiled = compileSignatureDescriptor(text->c_str());
  if (!compiled) return Compiled::failed;
  out = *compiled;
  return Compiled::ok;
}

}  // namespace

DetectorFactories& programFactories() {
  // Built on the first call, so code that fills it during static initialisation finds it ready.
  static DetectorFactories factories;
  return factories;
}

int assembleControllerParts(const DetectorFactories& factories, ControllerParts& parts) {
  parts = ControllerParts{};
  PlatformServices& services = PlatformServices::instance();
  os::Os& os = services.os();
  parts.administrator = services.checkAdministrator();

  if (services.versionQueryFailed()) {
    os.messageBox(0, message(kVersionErrorMessage), nullptr, os::MB_OK);
    return kScanVersionQueryFailed;
  }

  auto script = std::make_shared<ParsedScript>();
  if (const auto resource = os.loadResource(u"SCRIPTFILE", u"#161")) {
    std::u16string text = resourceText(*resource);
    // The first character is the byte-order mark; it is skipped by position.
    if (!text.empty()) text.erase(0, 1);
    ScriptParser parser(services, std::move(text));
    // Here 0 means failure, the reverse of this function's own return value.
    if (parser.parse() == 0) {
      const std::u16string caption = u"Error";
      os.messageBox(0, u"The application will not start until you fix the previous parse error.", &caption, os::MB_OK);
      return kScanScriptParseError;
    }
    script->descriptions = parser.takeDescriptions();
  }

  if (factories.builtIns) parts.detectors = factories.builtIns();
  for (const MalwareDescription& d : script->descriptions) {
    SignatureDescriptor memory;
    SignatureDescriptor file;
    const Compiled memoryResult = compileDescriptor(d.memorySignature, memory);
    // Set even when the file signature then fails and the block is dropped.
    if (memoryResult == Compiled::absent) parts.missingMemorySignatures = true;
    const Compiled fileResult = compileDescriptor(d.fileSignature, file);
    if (memoryResult == Compiled::failed || fileResult == Compiled::failed) continue;
    parts.detectors.push_back(std::make_unique<ScriptDetector>(memory, file, d.baseName, d.variantName, d.actions));
  }
  if (factories.scanners) parts.scanners = factories.scanners();
  // Moving the pointer leaves the descriptions where they are in memory, and parts now shares
  // their lifetime.
  parts.script = std::move(script);
  return 0;
}

}  // namespace purgant
