// The NTFS volumes of devices and image files, through os/ntfs (Images.h).
#include <cstdio>

#include "base/Text.h"
#include "offline/Images.h"
#include "os/StoreSecurity.h"
#include "os/ScopedHandle.h"

namespace purgant::offline {

namespace {

ntfs::Location locationOf(const ImageLocation& where) { return {where.device, where.offset, where.length}; }

// openVolume maps its volumes into files_, and files() hands out that same object, so a drive can
// be read through it as soon as it is mapped. Nothing here unmaps one again.
class NtfsImageFiles : public ImageFiles {
 public:
  os::FileApi& files() override { return files_; }

  std::optional<std::string> openVolume(char16_t letter, const ImageLocation& where, bool write,
                                        std::string& error) override {
    auto volume = ntfs::Volume::open(locationOf(where), write ? ntfs::Access::write : ntfs::Access::readOnly, error);
    if (!volume) return std::nullopt;
    // Sixteen hex digits and the terminator: serial 0x1A2B becomes 0000000000001A2B. The text is
    // made before mapVolume, because the move leaves volume empty.
    char serial[17];
    std::snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(volume->serialNumber()));
    files_.mapVolume(letter, std::move(volume));
    return std::string(serial);
  }

  std::optional<std::u16string> windowsFolderOf(const ImageLocation& where, std::string& error) override {
    auto volume = ntfs::Volume::open(locationOf(where), ntfs::Access::readOnly, error);
    if (!volume) return std::nullopt;
    // A separate object keeps this look out of files_, so the letter C cannot clash with a drive
    // mapped there. search is declared after look and is therefore destroyed before it.
    ntfs::NtfsFiles look;
    look.mapVolume(u'C', std::move(volume));
    os::FindData data;
    const os::ScopedSearch search(look, look.findFirstFile(u"C:\\*", data));
    if (!search) return std::u16string{};
    // findFirstFile has already filled data, so the first entry is tested before another is
    // fetched. A reparse point named Windows is passed over.
    do {
      const bool folder = (data.attributes & os::FILE_ATTRIBUTE_DIRECTORY) &&
                          !(data.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT);
      if (folder && (equalsNoCase(data.name, u"Windows") || equalsNoCase(data.name, u"WINNT"))) return data.name;
    } while (look.findNextFile(search.get(), data));
    return std::u16string{};
  }

  void protectStore(const std::u16string& folder) override {
    files_.setNewItemSecurity(folder, os::storeSecurityDescriptor(true), os::storeSecurityDescriptor(false));
  }

  // What the look in windowsFolderOf could not read is not included, since that used its own
  // object.
  std::vector<ntfs::NotReadable> notReadable() const override { return files_.notReadable(); }

 private:
  ntfs::NtfsFiles files_;
};

}  // namespace

std::unique_ptr<ImageFiles> makeImageFiles() { return std::make_unique<NtfsImageFiles>(); }

}  // namespace purgant::offline
