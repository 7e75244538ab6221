// Fuzz target for the offline registry's walk of a hive file: tools/fuzz.sh hive [seconds].
// Any input is either refused with a reason or walked whole; a change to a walked hive
// either fails or leaves a hive that opens again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "os/hive/Hive.h"

namespace {

using purgant::hive::Hive;
using purgant::hive::KeyPath;

// Every key below `key`, every value read; the number of keys seen.
std::size_t walk(const Hive& hive, KeyPath& key) {
  if (key.size() > purgant::hive::kMaxKeyDepth || !hive.values(key)) std::abort();
  std::size_t keys = 1;
  for (const auto& name : hive.subkeys(key).value_or(std::vector<std::u16string>{})) {
    key.push_back(name);
    keys += walk(hive, key);
    key.pop_back();
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  purgant::hive::MemoryVolume volume;
  const purgant::hive::VolumePath file = {"config", "SOFTWARE"};
  volume.put(file, std::vector<std::uint8_t>(data, data + size));
  Hive hive(volume, file);
  if (!hive.readable()) {
    if (hive.problem().rfind("hive unreadable: ", 0) != 0) std::abort();
    return 0;
  }
  KeyPath root;
  walk(hive, root);

  // Changes: a value set, the first value of the root deleted, a key made and removed.
  const std::vector<std::uint8_t> text = {'x', 0, 0, 0};
  hive.setValue({}, {u"Fuzz", 1, text});
  if (const auto values = hive.values({}); values && !values->empty()) hive.deleteValue({}, values->front().name);
  bool created = false;
  if (hive.createKey({u"FuzzKey"}, created) == purgant::os::RegResult::ok && created) hive.deleteKey({u"FuzzKey"});
  Hive again(volume, file);
  if (!again.readable()) std::abort();
  return 0;
}
