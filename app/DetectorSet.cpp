#include "app/DetectorSet.h"

#include <optional>
#include <string>

#include "app/ExitCode.h"
#include "base/Bytes.h"
#include "base/Messages.h"
#include "script/ScriptDetector.h"
#include "script/ScriptParser.h"

namespace purgant {

namespace {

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

int assembleControllerParts(Services& services, const DetectorFactories& factories, ControllerParts& parts,
                            bool silent) {
  parts = ControllerParts{};
  os::Os& os = services.platform.os();
  parts.administrator = services.platform.checkAdministrator();

  if (services.platform.versionQueryFailed()) {
    if (!silent) os.messageBox(0, message(MessageId::versionInfoErrorBox), nullptr, os::MB_OK);
    return app::toInt(app::ExitCode::versionQueryFailed);
  }

  std::vector<MalwareDescription> descriptions;
  if (const auto resource = os.loadResource(u"SCRIPTFILE", u"#161")) {
    std::u16string text = bytes::utf16le(*resource);
    // The script starts with a byte-order mark; a script saved without one loses nothing.
    if (!text.empty() && text.front() == u'\uFEFF') text.erase(0, 1);
    ScriptParser parser(services.folders, std::move(text));
    parser.setSilent(silent);
    if (parser.parse() == ParseResult::failed) {
      const std::u16string caption = u"Error";
      if (!silent) {
        os.messageBox(0, u"The application will not start until you fix the previous parse error.", &caption,
                      os::MB_OK);
      }
      return app::toInt(app::ExitCode::scriptParseError);
    }
    descriptions = parser.takeDescriptions();
  }

  if (factories.builtIns) parts.detectors = factories.builtIns(services.cleaning);
  for (const MalwareDescription& d : descriptions) {
    SignatureDescriptor memory;
    SignatureDescriptor file;
    const Compiled memoryResult = compileDescriptor(d.memorySignature, memory);
    if (memoryResult == Compiled::absent) parts.missingMemorySignatures = true;
    const Compiled fileResult = compileDescriptor(d.fileSignature, file);
    if (memoryResult == Compiled::failed || fileResult == Compiled::failed) continue;
    parts.detectors.push_back(
        std::make_unique<ScriptDetector>(services.cleaning, memory, file, d.baseName, d.variantName, d.actions));
  }
  // The quarantine's store is scanned like any folder: the originals it keeps are
  // transformed and match no signature, and anything else there is no longer hidden.
  if (factories.scanners) parts.scanners = factories.scanners(services.platform);
  return 0;
}

}  // namespace purgant
