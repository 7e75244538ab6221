// Private parts of FakeWindows shared by its implementation files.
#pragma once

#include <condition_variable>
#include <mutex>

#include "os/fake/FakeWindows.h"

namespace purgant::fake {

struct FakeWindows::ThreadState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::uint32_t exitCode = 259;  // STILL_ACTIVE
};

struct FakeWindows::HandleObject {
  enum class Kind { file, object, search, process, thread, processSnapshot, moduleSnapshot, key };
  Kind kind = Kind::file;

  // file, object (a file or folder opened as itself)
  std::u16string fileKey;  // upper-case path of the file
  std::u16string stream;   // stream name, empty for the main data
  std::int64_t position = 0;
  bool canRead = false;
  bool canWrite = false;
  // backup reading of the file
  std::vector<std::uint8_t> backup;
  std::vector<std::pair<std::size_t, std::size_t>> backupData;  // [start, end) of each stream's data
  std::size_t backupPosition = 0;
  bool backupStarted = false;

  // search
  std::vector<os::FindData> entries;
  std::size_t next = 0;

  // process
  std::uint32_t processId = 0;
  std::uint32_t access = 0;

  // thread
  std::shared_ptr<ThreadState> thread;

  // snapshots
  std::vector<os::ProcessEntry> processEntries;
  std::vector<os::ModuleEntry> moduleEntries;

  // key
  os::RootKey root = os::RootKey::localMachine;
  std::u16string keyPath;  // below the root, original case, "" for the root itself
};

}  // namespace purgant::fake
