// Hive files for the tests, made and read with libhivex directly (not through os/hive):
// the minimal hive of tests/support/HiveWriter.h filled with keys and values, and every key
// and value of a hive as libhivex reads it, one line each, for comparisons.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "support/HiveWriter.h"
#include "support/TempTree.h"

namespace purgant::testing {

// The start-up key of a SOFTWARE hive, as a path inside the hive.
inline const std::string kRun = "Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::vector<std::u16string> kRunPath = {u"Microsoft", u"Windows", u"CurrentVersion", u"Run"};

struct HiveValueSpec {
  std::string key;  // backslash path below the root
  std::string name;
  std::uint32_t type = 1;
  std::vector<std::uint8_t> data;
};

// REG_SZ data: UTF-16LE with its terminating NUL.
inline std::vector<std::uint8_t> sz(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

inline std::vector<std::uint8_t> dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

inline hive_node_h rawKey(hive_h* h, const std::string& path, bool create) {
  hive_node_h node = hivex_root(h);
  std::size_t start = 0;
  while (node && start < path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    hive_node_h next = hivex_node_get_child(h, node, part.c_str());
    if (!next && create) next = hivex_node_add_child(h, node, part.c_str());
    node = next;
    start = end + 1;
  }
  return node;
}

// Opens the hive at `path` for writing, lets `edit` change it, and commits it in place.
inline void editHive(const std::filesystem::path& path, const std::function<void(hive_h*)>& edit) {
  hive_h* h = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  ASSERT_NE(h, nullptr) << path;
  edit(h);
  EXPECT_EQ(hivex_commit(h, nullptr, 0), 0);
  hivex_close(h);
}

inline void addRaw(hive_h* h, const std::vector<std::string>& keys, const std::vector<HiveValueSpec>& values) {
  for (const auto& key : keys) ASSERT_NE(rawKey(h, key, true), 0u) << key;
  for (const auto& v : values) {
    const hive_node_h node = rawKey(h, v.key, true);
    ASSERT_NE(node, 0u) << v.key;
    hive_set_value set{};
    set.key = const_cast<char*>(v.name.c_str());
    std::memcpy(&set.t, &v.type, sizeof v.type);
    set.len = v.data.size();
    set.value = const_cast<char*>(reinterpret_cast<const char*>(v.data.data()));
    ASSERT_EQ(hivex_node_set_value(h, node, &set, 0), 0) << v.key << " " << v.name;
  }
}

// Writes a hive holding `keys` and `values` (their keys made as needed).
inline void writeHive(const std::filesystem::path& path, const std::vector<std::string>& keys,
                      const std::vector<HiveValueSpec>& values) {
  writeFile(path, minimalHive());
  editHive(path, [&](hive_h* h) { addRaw(h, keys, values); });
}

// Every key ("K <path>") and value ("V <path> | <name> | <type> | <hex data>") of the hive,
// in the hive's order; one line "unreadable" when libhivex cannot open it.
inline std::vector<std::string> dumpHive(const std::filesystem::path& path) {
  hive_h* h = hivex_open(path.c_str(), 0);
  if (!h) return {"unreadable"};
  std::vector<std::string> lines;
  std::function<void(hive_node_h, const std::string&)> walk = [&](hive_node_h node, const std::string& at) {
    lines.push_back("K " + at);
    hive_value_h* values = hivex_node_values(h, node);
    for (hive_value_h* v = values; v && *v; ++v) {
      char* name = hivex_value_key(h, *v);
      hive_type t{};
      std::size_t len = 0;
      char* data = hivex_value_value(h, *v, &t, &len);
      std::uint32_t type = 0;
      std::memcpy(&type, &t, sizeof type);
      lines.push_back("V " + at + " | " + name + " | " + std::to_string(type) + " | " +
                      bytes::lowerHex({reinterpret_cast<const std::uint8_t*>(data), len}));
      std::free(name);
      std::free(data);
    }
    std::free(values);
    hive_node_h* children = hivex_node_children(h, node);
    for (hive_node_h* c = children; c && *c; ++c) {
      char* name = hivex_node_name(h, *c);
      walk(*c, at.empty() ? name : at + "\\" + name);
      std::free(name);
    }
    std::free(children);
  };
  walk(hivex_root(h), "");
  hivex_close(h);
  return lines;
}

}  // namespace purgant::testing
