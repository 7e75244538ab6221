// Replays a fuzz target's committed inputs through its entry function (linked in beside
// this file): its seeds, fuzz/corpus/<target>/, and the inputs that once broke it,
// fuzz/regressions/<target>/.  Each input's name is printed before it runs, so that a crash
// names the input that caused it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/FuzzEntry.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CommittedInputs : public ::testing::TestWithParam<std::string> {};

TEST_P(CommittedInputs, Replay) {
  const fs::path fuzz = PURGANT_FUZZ_FOLDER;
  std::vector<fs::path> inputs = filesUnder(fuzz / "corpus" / GetParam());
  ASSERT_FALSE(inputs.empty()) << "no seeds in " << fuzz / "corpus" / GetParam();
  const std::vector<fs::path> regressions = filesUnder(fuzz / "regressions" / GetParam());
  inputs.insert(inputs.end(), regressions.begin(), regressions.end());
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::printf("replaying %s\n", path.c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CommittedInputs, ::testing::Values(std::string(kFuzzTarget)),
                         [](const auto& instance) { return instance.param; });

}  // namespace
