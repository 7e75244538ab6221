// The file signatures of the embedded malware description script, as bytes, with the name
// of the block each belongs to: what the tests and the benchmarks plant to be found by the
// program's own script detectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/Text.h"
#include "script/EmbeddedScript.h"

namespace purgant::testing {

struct ScriptSignature {
  std::string block;  // "TR/Drop.Agent.qna.2": the name after "[MALWARE "
  std::vector<std::uint8_t> bytes;
};

// In script order.
inline std::vector<ScriptSignature> scriptFileSignatures() {
  const auto raw = embeddedScript();
  std::u16string wide = bytes::utf16le(std::vector<std::uint8_t>(raw.begin(), raw.end()));
  if (!wide.empty() && wide.front() == u'\uFEFF') wide.erase(0, 1);  // the byte-order mark
  const std::string text = toUtf8(wide);
  std::vector<ScriptSignature> out;
  std::string block;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.starts_with("[") && line.ends_with("]")) {
      const std::size_t space = line.find(' ');
      block = line.substr(space + 1, line.size() - space - 2);
    }
    const std::string key = "SIGNATURE_FILE ";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string hex = line.substr(at + key.size());
    ScriptSignature s{block, {}};
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      s.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The file signature of the named block; empty when there is none.
inline std::vector<std::uint8_t> scriptFileSignature(const std::string& block) {
  for (ScriptSignature& s : scriptFileSignatures()) {
    if (s.block == block) return std::move(s.bytes);
  }
  return {};
}

}  // namespace purgant::testing
