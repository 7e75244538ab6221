// The three Sober variants the program knows by code rather than by script.
//
// Each carries a memory and a file signature and cleans a finding by ending the infected
// process, removing the infected executable, deleting the start-up entries that launch it
// and deleting the companion files the variant drops in the Windows or system directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "handlers/BuiltInDetector.h"

namespace purgant {

class SoberDetector : public BuiltInDetector {
 public:
  using BuiltInDetector::BuiltInDetector;

  // A file the worm drops next to itself.
  enum class Folder { windows, system };
  struct Companion {
    Folder folder;
    const char16_t* name;  // appended to the folder as it stands ("\\...")
  };

  // Removes one companion file and writes its line, also when there was nothing left to
  // remove ("done"); a removal neither made nor scheduled ends it in "failed".
  void deleteCompanion(ScanContext& scan, const std::u16string& path);
  // Deletes every REG_SZ value of Run and RunOnce (machine and current user) whose command
  // contains `path`, ignoring case.  Writes nothing.
  void cleanStartupEntries(ScanStatistics& statistics, const std::u16string& path);

 protected:
  // The companion's full path; empty when the system names no such folder.
  std::u16string companionPath(const Companion& companion);
  void deleteCompanions(ScanContext& scan, std::span<const Companion> companions);
  // A companion that is also searched for in the start-up keys:
  // "cleaning registry keys ...<path>...done".
  void deleteStartedCompanion(ScanContext& scan, const Companion& companion);
  // The lines of a memory finding for Sober.P and Sober.Y: the process and the module.
  void endProcessAndModule(ScanContext& scan, const std::u16string& path, std::uint32_t processId);
  // The lines of a file finding: announcement and removal of the file.
  void removeInfectedFile(ScanContext& scan, const std::u16string& path);
  // "removing executable ..." and the removal's outcome.
  void removeExecutable(ScanContext& scan, const std::u16string& path);
  // Removes `path` and ends the line with the outcome: "done" also when nothing was left
  // to remove, "failed" for a removal neither made nor scheduled.
  void writeRemoval(ScanContext& scan, const std::u16string& path);
  // The end of a "cleaning registry keys ..." line: the start-up entries naming `path` go.
  void cleanRegistry(ScanContext& scan, const std::u16string& path);
  void announceMemoryFinding(ScanContext& scan);
  void finish(ScanContext& scan);
};

class SoberJDetector : public SoberDetector {
 public:
  explicit SoberJDetector(Cleaning& cleaning);
  void clean(ScanContext& scan, const Finding& finding) override;
};

class SoberPDetector : public SoberDetector {
 public:
  explicit SoberPDetector(Cleaning& cleaning);
  void clean(ScanContext& scan, const Finding& finding) override;
};

class SoberYDetector : public SoberDetector {
 public:
  explicit SoberYDetector(Cleaning& cleaning);
  void clean(ScanContext& scan, const Finding& finding) override;
};

}  // namespace purgant
