// Fuzz target for the hosts file rewrites (reset and removal of a name): tools/fuzz.sh hosts [seconds].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clean/TextRewrite.h"

namespace {

// Every line of `after` is the line of `before` at the same place, or that line behind "# ".
void requireSameLinesOrCommented(std::string_view before, std::string_view after) {
  const auto old = purgant::hostsPieces(before);
  const auto now = purgant::hostsPieces(after);
  if (old.size() != now.size()) std::abort();
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (now[i] != old[i] && (now[i].substr(0, 2) != "# " || now[i].substr(2) != old[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte gives the length of the name to remove; the rest is the file.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nameLength = size ? std::min<std::size_t>(data[0] % 32, size - 1) : 0;
  const std::string name = size ? input.substr(1, nameLength) : std::string();
  const std::string text = size ? input.substr(1 + nameLength) : std::string();

  static constexpr std::string_view kTail = "\r\n127.0.0.1\t\tlocalhost\r\n";
  const std::string restored = purgant::restoredHostsText(text);
  if (restored.size() < kTail.size() || restored.substr(restored.size() - kTail.size()) != kTail) std::abort();
  requireSameLinesOrCommented(text, std::string_view(restored).substr(0, restored.size() - kTail.size()));

  if (const auto removed = purgant::hostsTextWithout(text, name)) {
    requireSameLinesOrCommented(text, *removed);
    if (purgant::hostsTextWithout(*removed, name)) std::abort();  // nothing left to comment out
  }
  return 0;
}
