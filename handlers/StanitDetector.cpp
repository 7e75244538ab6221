#include "handlers/StanitDetector.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/Format.h"
#include "base/Messages.h"
#include "control/PlatformServices.h"
#include "control/ScanController.h"
#include "engine/BuiltInSignatures.h"

namespace purgant {
namespace {

constexpr const char16_t* kFindingHead = u"W32/Stanit";

// Header fields the repair needs.  They sit at the same places in PE32 and PE32+ headers:
// NumberOfSections in the file header, AddressOfEntryPoint at offset 16 of the optional
// header, which follows the 4-byte signature and the 20-byte file header.
constexpr std::size_t kNtHeadersOffsetField = 60;  // e_lfanew in the MS-DOS header
constexpr std::size_t kNumberOfSectionsField = 6;  // in the NT headers
constexpr std::size_t kEntryPointField = 40;       // in the NT headers

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// push edx; pushad; mov ecx, <own entry point>; call ...
bool holdsEntryStub(const std::array<std::uint8_t, StanitDetector::kStubSize>& bytes) {
  return bytes[0] == 0x52 && bytes[1] == 0x60 && bytes[2] == 0xB9 && bytes[7] == 0xE8;
}

// A file opened for the repair, closed on every way out.
class OpenFile {
 public:
  OpenFile(os::FileApi& files, const std::u16string& path)
      : files_(files), handle_(files.openFile(path, os::OpenMode::readWrite)) {}
  ~OpenFile() {
    if (handle_) files_.closeFile(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool isOpen() const { return handle_ != os::kNoHandle; }
  std::int64_t length() { return files_.fileLength(handle_); }
  // The number of bytes read at `offset`, -1 when the seek fails.
  std::int64_t readAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (files_.seek(handle_, offset, os::SeekOrigin::begin) != offset) return -1;
    return files_.read(handle_, buffer, count);
  }
  bool writeAt(std::int64_t offset, const void* buffer, std::size_t count) {
    if (files_.seek(handle_, offset, os::SeekOrigin::begin) != offset) return false;
    return files_.write(handle_, buffer, count) == static_cast<std::int64_t>(count);
  }

 private:
  os::FileApi& files_;
  os::Handle handle_;
};

}  // namespace

StanitDetector::StanitDetector() : BuiltInDetector(kStanitSignatures, u"W32/Stanit", u"A") {}

int StanitDetector::repairFile(const std::u16string& path) {
  PlatformServices& platform = PlatformServices::instance();
  const ExecutableContext& context = platform.executable();
  const std::uint32_t ntHeadersOffset = le32(context.dosHeader.data() + kNtHeadersOffsetField);
  const std::uint16_t sectionCount = le16(context.ntHeaders.data() + kNumberOfSectionsField);
  const std::uint8_t* entryPointField = context.ntHeaders.data() + kEntryPointField;
  const std::uint8_t* sections = context.sectionTable ? context.sectionTable->data() : nullptr;
  const std::size_t sectionBytes = context.sectionTable ? context.sectionTable->size() : 0;
  const std::uint32_t entryOffset =
      PlatformServices::fileOffsetOfRva(sectionCount, sections, sectionBytes, le32(entryPointField));

  // The dropper is recognised from the headers alone; it is removed, never read or written.
  if (entryOffset == kDropperEntryOffset) return kRepairDropper;
  OpenFile file(platform.os(), path);
  if (!file.isOpen()) return kRepairCannotOpen;

  std::array<std::uint8_t, kStubSize> stub{};
  if (file.readAt(entryOffset, stub.data(), stub.size()) != static_cast<std::int64_t>(stub.size())) {
    return kRepairIoFailed;
  }
  if (!holdsEntryStub(stub)) return kRepairDone;

  // Nothing is written outside the file: a header field or a body that would lie past its
  // end means the context does not describe this file, and the file must not grow.
  const std::int64_t length = file.length();
  const std::int64_t fieldOffset = static_cast<std::int64_t>(ntHeadersOffset) + kEntryPointField;
  if (length < 0 || fieldOffset + 4 > length) return kRepairIoFailed;

  // The stub's immediate is the program's own entry point: put it back in the header.
  if (!file.writeAt(fieldOffset, stub.data() + 3, 4)) return kRepairIoFailed;
  const std::int64_t bodyEnd = std::min<std::int64_t>(static_cast<std::int64_t>(entryOffset) + kBodySize, length);
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(bodyEnd - entryOffset), 0);
  if (!file.writeAt(entryOffset, zeros.data(), zeros.size())) return kRepairIoFailed;

  // The virus settles in empty space; anything but zeros right after its body means it may
  // have overwritten the program's own code.
  std::array<std::uint8_t, 10> after{};
  const std::int64_t got =
      file.readAt(static_cast<std::int64_t>(entryOffset) + kCheckOffset, after.data(), after.size());
  if (got == static_cast<std::int64_t>(after.size())) {
    for (const std::uint8_t b : after) {
      if (b != 0) return kRepairDamaged;
    }
  }
  return kRepairDone;
}

void StanitDetector::clean(ScanController& controller, const std::u16string* path, void* target, int, int) {
  std::uint32_t processId = 0;
  if (!beginClean(path, target, processId)) return;
  if (processId != 0) {
    cleanMemoryFinding(controller, processId);
  } else {
    cleanFileFinding(controller, *path);
  }
}

void StanitDetector::cleanMemoryFinding(ScanController& controller, std::uint32_t processId) {
  controller.writeFinding(kFindingHead, message(MessageId::infectorFoundInMemory).c_str());
  for (const MessageId warning : {MessageId::doNotRun, MessageId::doNotInterrupt, MessageId::rescan}) {
    controller.writeFinding(message(MessageId::warning).c_str(), message(warning).c_str());
  }
  controller.write(message(MessageId::terminatingProcess));
  // The infected programs are repaired when the file pass reaches them; here only the
  // running copy is ended.  The outcome is not examined: a signature found in two chunks of
  // one image gives two findings, and the second finds its process already gone.
  services().terminateProcess(controller, processId);
  controller.write(message(MessageId::done));
  controller.writeFinding(kFindingHead, message(MessageId::removedFromMemory).c_str());
}

void StanitDetector::cleanFileFinding(ScanController& controller, const std::u16string& path) {
  controller.writeFinding(kFindingHead, format(message(MessageId::foundInFile), {path}).c_str());
  controller.write(message(MessageId::attemptingRepair));
  switch (repairFile(path)) {
    case kRepairDone:
      controller.write(message(MessageId::done));
      controller.writeFinding(kFindingHead, message(MessageId::removed).c_str());
      controller.statistics().repairedOrRemovedFiles += 1;
      break;
    case kRepairDamaged:
      controller.write(message(MessageId::possiblyDestroyed));
      controller.write(message(MessageId::componentDisabled));
      break;
    case kRepairDropper:
      // removeFile counts the removal itself.  A failure still ends the console line.
      if (services().removeFile(controller, path) != 0) {
        controller.write(message(MessageId::dropperRemoving));
        controller.write(message(MessageId::done));
      } else {
        controller.write(message(MessageId::failed));
      }
      break;
    case kRepairCannotOpen:
      controller.write(message(MessageId::failedToOpen));
      controller.writeFinding(kFindingHead, message(MessageId::notRemoved).c_str());
      break;
    default:
      controller.write(message(MessageId::failed));
      controller.writeFinding(kFindingHead, message(MessageId::notRemoved).c_str());
      break;
  }
}

}  // namespace purgant
