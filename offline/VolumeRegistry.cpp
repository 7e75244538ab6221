#include "offline/VolumeRegistry.h"

#include "base/Text.h"

namespace purgant::offline {

namespace {

RegistryValueRecord recordOf(const os::RegistryEntry& entry) { return {entry.name, entry.type, entry.data}; }

}  // namespace

// hives_ is built from *volume_ and registry_ from hives_, so the class must keep declaring them
// in this order. The parameter is already moved from by then, hence volume_.
VolumeRegistry::VolumeRegistry(std::unique_ptr<hive::VolumeFiles> volume, const hive::HiveLayout& layout,
                               std::u16string drive)
    : volume_(std::move(volume)), hives_(*volume_, layout), registry_(hives_, std::move(drive)) {}

// kept_ and registry_ are destroyed before hives_, so the listener is removed while they still
// exist.
VolumeRegistry::~VolumeRegistry() { hives_.setListener(nullptr); }

void VolumeRegistry::keepIn(Quarantine& quarantine) {
  quarantine_ = &quarantine;
  quarantine.setRegistryKeptByHives(true);
  hives_.setListener(this);
}

std::u16string VolumeRegistry::windowsPath(const hive::Hive& hive) const { return registry_.windowsPath(hive); }

// Hives are told apart by address, so `hive` must be the object hives_ holds, not a copy. One that
// matches nothing is named by its file path.
std::pair<std::u16string, std::u16string> VolumeRegistry::keyOf(const hive::Hive& hive) const {
  if (&hive == hives_.software()) return {u"HKEY_LOCAL_MACHINE", u"Software"};
  if (&hive == hives_.system()) return {u"HKEY_LOCAL_MACHINE", u"System"};
  if (&hive == hives_.defaultUser()) return {u"HKEY_USERS", u".DEFAULT"};
  for (const hive::Profile& profile : hives_.profiles()) {
    if (&hive == profile.user) return {u"HKEY_USERS", profile.name};
    if (&hive == profile.classes) return {u"HKEY_USERS", profile.name + u"_Classes"};
  }
  return {u"HKEY_USERS", windowsPath(hive)};
}

bool VolumeRegistry::keepOriginal(const hive::Hive& hive, const hive::HiveFile&) {
  if (!quarantine_) return true;
  // Copied through the offline system's files, as every kept file is (its walk is confined
  // to the volume like the hive's own).
  const ChangeTicket ticket = quarantine_->beginHive(windowsPath(hive));
  if (!ticket.kept) return false;
  kept_[&hive] = {ticket, false};
  return true;
}

void VolumeRegistry::finish() {
  if (!quarantine_) return;
  for (auto& [hive, kept] : kept_) {
    if (!kept.changed) continue;
    const std::u16string path = windowsPath(*hive);
    quarantine_->complete(kept.ticket, outcome::done, &path);
    kept.changed = false;
  }
}

void VolumeRegistry::changed(const hive::Hive& hive, const hive::HiveChange& change) {
  if (!quarantine_) return;
  const std::u16string path = windowsPath(hive);
  const auto [root, top] = keyOf(hive);
  const std::u16string key = change.key.empty() ? top : top + u"\\" + change.key;
  const auto kept = kept_.find(&hive);
  switch (change.kind) {
    case hive::HiveChange::Kind::valueSet:
    case hive::HiveChange::Kind::valueDeleted:
      // A value added where there was none is not undone (nor on Windows): the hive's entry
      // says it holds one, and a restore does not write it back whole.
      if (!change.before && kept != kept_.end()) quarantine_->recordHiveAddition(kept->second.ticket);
      if (change.before) {
        quarantine_->recordHiveValue(
            path, root, key, change.valueName, recordOf(*change.before),
            change.after ? std::optional<RegistryValueRecord>(recordOf(*change.after)) : std::nullopt);
      }
      break;
    case hive::HiveChange::Kind::keyDeleted: {
      const std::size_t slash = change.key.find_last_of(u'\\');
      RegistryKeyRecord tree{slash == std::u16string::npos ? change.key : change.key.substr(slash + 1), {}, {}};
      for (const os::RegistryEntry& value : change.values) tree.values.push_back(recordOf(value));
      quarantine_->recordHiveKey(path, root, key, tree);
      break;
    }
    case hive::HiveChange::Kind::keyCreated:
      if (kept != kept_.end()) quarantine_->recordHiveAddition(kept->second.ticket);
      break;
  }
  // What the run left in the hive, for a restore to tell whether it changed since: once the
  // cleaning is over (finish).
  if (kept != kept_.end()) kept->second.changed = true;
}

}  // namespace purgant::offline
