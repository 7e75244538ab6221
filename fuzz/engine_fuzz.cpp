// Fuzz target: the signature engine on arbitrary input (tools/fuzz.sh engine).
//
// The input is used three ways: as hexadecimal text for both decoders; when it compiles,
// its own bytes must be found at offset 0 by both matchers; and as scanned data against a
// fixed index of the built-in signatures.  The matchers run with both scan loops, which
// must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/BuiltInSignatures.h"
#include "engine/Detector.h"
#include "engine/EngineTestSupport.h"
#include "engine/Signature.h"

namespace {

using namespace purgant;

using testing::FakeDetector;

// The built-in signatures.  The loop buildIndex chose is kept aside, since the fuzz input
// runs through that loop and the portable one in turn.
DetectionIndex& builtInIndex() {
  static FakeDetector detectors[] = {FakeDetector(kSoberJSignatures), FakeDetector(kSoberPSignatures),
                                     FakeDetector(kSoberYSignatures), FakeDetector(kStanitSignatures)};
  static Detector* const raw[] = {&detectors[0], &detectors[1], &detectors[2], &detectors[3]};
  static DetectionIndex index = buildIndex(raw, 4);
  return index;
}

const ScanLoop kChosenLoop = builtInIndex().loop;

struct Matches {
  const IndexEntry* file;
  std::size_t offset;
  const IndexEntry* memory;
  bool operator==(const Matches&) const = default;
};

Matches matchBoth(DetectionIndex& index, ScanLoop loop, const std::uint8_t* data, std::size_t size) {
  index.loop = loop;
  Matches m{};
  m.file = matchFile(index, data, size, &m.offset);
  m.memory = matchMemory(index, data, size);
  return m;
}

void checkSelfMatch(const char* text) {
  // Both forms of the compiler refuse the same texts, and the text form decodes to the
  // same descriptor.
  const auto compiled = compileSignatureDescriptor(text);
  const auto asText = compileSignature(text);
  if (compiled.has_value() != asText.has_value()) std::abort();
  if (!compiled) return;
  const SignatureDescriptor& d = *compiled;
  const std::vector<std::uint8_t> raw = decodeHex(asText->data(), asText->size());
  SignatureDescriptor decoded;
  if (!SignatureDescriptor::fromBytes(raw.data(), raw.size(), decoded) || decoded.toBytes() != d.toBytes())
    std::abort();
  const std::vector<std::uint8_t> bytes = decodeHex(text, std::strlen(text));
  if (d.length != bytes.size()) std::abort();
  FakeDetector detector(signatureValues(d, d));
  Detector* one[] = {&detector};
  DetectionIndex index = buildIndex(one, 1);
  for (const ScanLoop loop : {index.loop, ScanLoop::portable}) {
    index.loop = loop;
    std::size_t offset = 1;
    const bool file = matchFile(index, bytes.data(), bytes.size(), &offset) != nullptr;
    const bool memory = matchMemory(index, bytes.data(), bytes.size()) != nullptr;
    if (!file || !memory || offset != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  decodeHex(text.data(), text.size());
  checkSelfMatch(text.c_str());
  const Matches chosen = matchBoth(builtInIndex(), kChosenLoop, data, size);
  if (chosen.offset > size) std::abort();
  if (!(matchBoth(builtInIndex(), ScanLoop::portable, data, size) == chosen)) std::abort();
  return 0;
}
