/*
 * Stores one scan's items in vectors, with setters that move their arguments in under the lock.
 * Order matters between the calls: addAction links to whatever addFinding stored last, and clear()
 * drops both lists together so no index outlives its finding.
 */
#include "engine/ScanRecord.h"

#include <mutex>

namespace purgant {

void ScanRecord::clear() {
  std::lock_guard lock(mutex_);
  drives_.clear();
  findings_.clear();
  actions_.clear();
  notScanned_.clear();
  for (auto& count : notScannedCounts_) count = 0;
}

void ScanRecord::setDrives(std::vector<std::u16string> drives) {
  std::lock_guard lock(mutex_);
  drives_ = std::move(drives);
}

void ScanRecord::addFinding(FindingItem finding) {
  std::lock_guard lock(mutex_);
  findings_.push_back(std::move(finding));
}

void ScanRecord::addAction(ActionItem action) {
  std::lock_guard lock(mutex_);
  // With two findings stored the action gets index 1; with none, `finding` stays as the caller
  // passed it.
  if (!findings_.empty()) action.finding = findings_.size() - 1;
  actions_.push_back(std::move(action));
}

void ScanRecord::addNotScanned(NotScannedItem item) {
  std::lock_guard lock(mutex_);
  // Counted before the limit is tested, so item 10,001 raises its count although the list stays at
  // 10,000.
  notScannedCounts_[static_cast<std::size_t>(item.kind)] += 1;
  if (notScanned_.size() < kMaxListedNotScanned) notScanned_.push_back(std::move(item));
}

std::vector<std::u16string> ScanRecord::drives() const {
  std::lock_guard lock(mutex_);
  return drives_;
}

std::vector<FindingItem> ScanRecord::findings() const {
  std::lock_guard lock(mutex_);
  return findings_;
}

std::vector<ActionItem> ScanRecord::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<NotScannedItem> ScanRecord::notScanned() const {
  std::lock_guard lock(mutex_);
  return notScanned_;
}

std::size_t ScanRecord::notScannedCount(NotScannedKind kind) const {
  std::lock_guard lock(mutex_);
  return notScannedCounts_[static_cast<std::size_t>(kind)];
}

std::size_t ScanRecord::notScannedOnDisk() const {
  // Each call locks for itself, as holding the non-recursive lock here would spin forever; the sum
  // may therefore span concurrent additions.
  return notScannedCount(NotScannedKind::file) + notScannedCount(NotScannedKind::folder) +
         notScannedCount(NotScannedKind::reparsePoint);
}

std::size_t ScanRecord::notScannedInMemory() const {
  return notScannedCount(NotScannedKind::process) + notScannedCount(NotScannedKind::module);
}

}  // namespace purgant
