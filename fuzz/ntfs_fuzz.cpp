// Fuzz target for the NTFS reader: a small NTFS volume (made once with mkntfs and ntfscp:
// a folder, files, a named stream) damaged by the input, opened read-only and walked as a
// scan walks it: every folder listed, every file and stream read.  The input is a list of
// patches, each a 4-byte offset into the image (modulo its size), a length byte and that
// many bytes.  Without the tools there is no image, and every input passes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "os/ScopedHandle.h"
#include "os/ntfs/NtfsFiles.h"

// libntfs-3g's mount, giving up on a damaged volume, can leave the inode it was opening
// unfreed (ntfs_device_mount's error path); nothing of it reaches this program, which has
// no way to free it.  Only what leaks from inside the library's mount is let be: that needs
// the whole stack of each allocation, which the library, built without frame pointers,
// gives only to the slower unwinder (a quarter fewer inputs a second).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:ntfs_device_mount\n"; }

namespace {

using namespace purgant;

// Tries the four directories in order and returns the first path this process may execute; PATH is
// not consulted. An empty string means the tool was found in none of them.
std::string tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The undamaged image, built on first use.
const std::vector<std::uint8_t>& baseImage() {
  // A function-local static, so the tools run once per process. A failed build is kept too: the
  // empty image stays and later inputs don't try again.
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> bytes;
    const std::string mkntfs = tool("mkntfs"), ntfscp = tool("ntfscp");
    if (mkntfs.empty() || ntfscp.empty()) return bytes;
    char folder[] = "/tmp/purgant-ntfs-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) return bytes;
    const std::string dir = folder, img = dir + "/v.img", src = dir + "/src";
    if (std::FILE* f = std::fopen(src.c_str(), "wb")) {
      // The pattern repeats every 251 bytes, so neighbouring 1024-byte clusters differ. 70000
      // bytes need 69 such clusters.
      for (int i = 0; i < 70000; ++i) std::fputc(i * 7 % 251, f);
      std::fclose(f);
    }
    const std::string quiet = " >/dev/null 2>&1";
    // The chain stops at the first command that fails. Order matters: truncate gives the file its
    // size, mkntfs formats it, then ntfscp fills it; `-N s` writes the same source into a stream
    // named s.
    const bool made = std::system(("truncate -s 2M " + img + quiet).c_str()) == 0 &&
                      std::system((mkntfs + " -F -Q -q -c 1024 " + img + quiet).c_str()) == 0 &&
                      std::system((ntfscp + " -f " + img + " " + src + " /a.exe" + quiet).c_str()) == 0 &&
                      std::system((ntfscp + " -f -N s " + img + " " + src + " /a.exe" + quiet).c_str()) == 0 &&
                      std::system((ntfscp + " -f " + img + " " + src + " /b.txt" + quiet).c_str()) == 0;
    if (made) {
      if (std::FILE* f = std::fopen(img.c_str(), "rb")) {
        int c = 0;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
      }
    }
    std::system(("rm -rf " + dir).c_str());
    return bytes;
  }();
  return image;
}

// Reads at most 64 buffers, which is 8 MiB with the caller's 131072 bytes. The bound is needed
// because a damaged record can claim a far larger size than the 2 MiB image.
void readWhole(ntfs::NtfsFiles& files, const std::u16string& path, std::vector<std::uint8_t>& buffer) {
  const os::ScopedFile file(files, files.openFile(path, os::OpenMode::read));
  if (!file) return;
  for (int chunk = 0; chunk < 64 && files.read(file.get(), buffer.data(), buffer.size()) > 0; ++chunk) {
  }
}

// Damage can make a folder contain itself, so recursion is limited twice: by depth, and by
// `budget`, which all levels share through the reference.
void walk(ntfs::NtfsFiles& files, const std::u16string& folder, int depth, int& budget,
          std::vector<std::uint8_t>& buffer) {
  if (depth > 8) return;
  os::FindData entry;
  const os::ScopedSearch search(files, files.findFirstFile(folder + u"\\*.*", entry));
  if (!search) return;
  do {
    if (--budget < 0) return;
    // In a do-while loop `continue` still evaluates the condition, so the search moves on to the
    // next entry.
    if (entry.name == u"." || entry.name == u"..") continue;
    const std::u16string path = folder + u"\\" + entry.name;
    if (entry.attributes & os::FILE_ATTRIBUTE_DIRECTORY) {
      if (!(entry.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT)) walk(files, path, depth + 1, budget, buffer);
      continue;
    }
    readWhole(files, path, buffer);
    const os::ScopedFile file(files, files.openFile(path, os::OpenMode::backupRead));
    if (!file) continue;
    std::uintptr_t context = 0;
    std::uint32_t got = 0;
    std::uint8_t head[20];
    std::vector<std::u16string> streams;
    // Each stream starts with a 20-byte header: the data size is at offset 8 and the name's length
    // in bytes at offset 16. The limit of 16 ends a damaged list that would go on.
    while (streams.size() < 16 && files.backupRead(0, file.get(), head, 20, got, false, context) && got == 20) {
      // The modulo keeps a damaged length from causing a huge allocation; a length of 1030 becomes
      // 6.
      std::vector<std::uint8_t> name(bytes::le32(head + 16) % 1024);
      if (!files.backupRead(0, file.get(), name.data(), static_cast<std::uint32_t>(name.size()), got, false, context)) break;
      std::u16string text;
      for (std::size_t i = 0; i + 1 < got; i += 2) text.push_back(static_cast<char16_t>(bytes::le16(&name[i])));
      // Cuts the six characters of ":$DATA", so ":s:$DATA" becomes ":s", ready to append to the
      // path. Six characters or fewer leave an empty suffix, and the file itself is read again.
      streams.push_back(text.substr(0, text.size() > 6 ? text.size() - 6 : 0));
      std::uint64_t skipped = 0;
      const std::uint64_t size = bytes::le64(head + 8);
      // Skips the data so that the next read begins at the following header; `context` carries the
      // position between calls.
      if (size && !files.backupSeek(0, file.get(), size, skipped, context)) break;
    }
    // The call with the abort flag set ends the backup read and releases its context. Both breaks
    // above lead here too, while the file is still open.
    files.backupRead(0, file.get(), nullptr, 0, got, true, context);
    for (const std::u16string& stream : streams) readWhole(files, path + stream, buffer);
  } while (files.findNextFile(search.get(), entry));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t>& base = baseImage();
  if (base.empty()) return 0;
  std::vector<std::uint8_t> image = base;
  // Bytes 10 00 00 00 02 AA BB write AA at offset 16 and BB at 17. If a patch reaches the end of
  // the image, its unused bytes are parsed as the next patch.
  for (std::size_t at = 0; at + 5 <= size;) {
    const std::size_t offset = bytes::le32(data + at) % image.size();
    const std::size_t length = data[at + 4];
    at += 5;
    for (std::size_t i = 0; i < length && at < size && offset + i < image.size(); ++i) image[offset + i] = data[at++];
  }
  const int fd = ::memfd_create("ntfs-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size())) {
    std::string error;
    auto volume = ntfs::Volume::open({"/proc/self/fd/" + std::to_string(fd)}, ntfs::Access::readOnly, error);
    if (!volume && error.empty()) std::abort();  // a refusal always says why
    if (volume) {
      ntfs::NtfsFiles files;
      files.mapVolume(u'C', std::move(volume));
      std::vector<std::uint8_t> buffer(131072);
      int budget = 200;
      walk(files, u"C:", 0, budget, buffer);
      // The scoped searches and files have ended with the walk, so a handle still counted here was
      // leaked by the reader.
      if (files.openHandles() != 0) std::abort();
    }
  }
  ::close(fd);
  return 0;
}
