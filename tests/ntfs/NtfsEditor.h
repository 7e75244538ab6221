// Editing an NTFS image through libntfs-3g itself, for what the tools cannot make in a test
// image (folders, links, flags, damage).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "os/ntfs/NtfsInternal.h"

extern "C" {
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/security.h>
}

namespace purgant::ntfs {

// Edits an image through libntfs-3g itself (read-write, hibernation and journal ignored),
// for what the tools cannot make.
class ImageEditor {
 public:
  explicit ImageEditor(const std::filesystem::path& image)
      : vol_(ntfs_mount(image.c_str(), NTFS_MNT_RECOVER | NTFS_MNT_IGNORE_HIBERFILE)) {}
  ~ImageEditor() {
    if (vol_) ntfs_umount(vol_, FALSE);
  }
  explicit operator bool() const { return vol_ != nullptr; }
  ntfs_volume* volume() { return vol_; }

  ntfs_inode* open(const std::string& path) { return ntfs_pathname_to_inode(vol_, nullptr, path.c_str()); }

  // Creates `name` in the folder `parent` ("/" or "/dir"), a file or a folder.
  bool create(const std::string& parent, const std::u16string& name, bool folder) {
    ntfs_inode* dir = open(parent);
    if (!dir) return false;
    std::vector<ntfschar> n(name.begin(), name.end());
    ntfs_inode* ni = ntfs_create(dir, 0, n.data(), static_cast<u8>(n.size()), folder ? S_IFDIR : S_IFREG);
    const bool made = ni != nullptr;
    if (ni) ntfs_inode_close(ni);
    ntfs_inode_close(dir);
    return made;
  }

  bool setReparse(const std::string& path, std::uint32_t tag, const std::vector<std::uint8_t>& data) {
    ntfs_inode* ni = open(path);
    if (!ni) return false;
    std::vector<std::uint8_t> value(8 + data.size());
    bytes::put32(value.data(), tag);
    value[4] = static_cast<std::uint8_t>(data.size());
    value[5] = static_cast<std::uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), value.begin() + 8);
    const int result =
        ntfs_set_ntfs_reparse_data(ni, reinterpret_cast<const char*>(value.data()), value.size(), 0);
    ntfs_inode_close(ni);
    return result == 0;
  }

  bool addFlags(const std::string& path, std::uint32_t flags) {
    ntfs_inode* ni = open(path);
    if (!ni) return false;
    ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | cpu_to_le32(flags));
    ntfs_inode_mark_dirty(ni);
    return ntfs_inode_close(ni) == 0;
  }

  // Writes `bytes` at `offset` of the file's unnamed stream (growing it, holes left sparse).
  bool write(const std::string& path, std::int64_t offset, const std::vector<std::uint8_t>& bytes) {
    ntfs_inode* ni = open(path);
    if (!ni) return false;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    bool ok = na && ntfs_attr_pwrite(na, offset, static_cast<s64>(bytes.size()), bytes.data()) ==
                        static_cast<s64>(bytes.size());
    if (na) ntfs_attr_close(na);
    return ntfs_inode_close(ni) == 0 && ok;
  }

  // Lets `edit` change the first attribute of `type` of the file in place; the record is
  // written back with its fixups.
  bool editAttribute(const std::string& path, ATTR_TYPES type, const std::function<bool(ATTR_RECORD*)>& edit) {
    ntfs_inode* ni = open(path);
    if (!ni) return false;
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    bool ok = ctx && ntfs_attr_lookup(type, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0 && edit(ctx->attr);
    if (ctx) ntfs_attr_put_search_ctx(ctx);
    if (ok) ntfs_inode_mark_dirty(ni);
    return ntfs_inode_close(ni) == 0 && ok;
  }

  // Byte offset of MFT record `number` in the image (the MFT of a fresh volume is contiguous).
  std::uint64_t recordOffset(std::uint64_t number) const {
    return static_cast<std::uint64_t>(vol_->mft_lcn) * vol_->cluster_size + number * vol_->mft_record_size;
  }

 private:
  ntfs_volume* vol_;
};

}  // namespace purgant::ntfs
