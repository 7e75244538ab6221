// purgant-scan run from a test: its exit code and what it wrote, the script blocks the tests
// plant, and the lines of an output that end in a given text.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/DetectorSet.h"
#include "files/FilePassRig.h"
#include "offline/ReadBack.h"
#include "offline/Scan.h"
#include "os/fake/FakeWindows.h"
#include "script/EmbeddedScript.h"
#include "support/ReportSchema.h"
#include "support/ScriptSignatures.h"

namespace purgant::testing {

// A script block with companion files in the system folder and a registry value to remove.
inline constexpr const char* kDropper = "TR/Drop.Agent.qna.2";
// One with companion files in the Windows folder and start-up entries to remove.
inline constexpr const char* kNetSky = "Worm/NetSky.P";

inline Bytes carrier(const char* block) { return infectedExecutable(scriptFileSignature(block), 0x1000); }

// A purgant-scan report, checked against the report's schema.
inline nlohmann::json readReport(const std::filesystem::path& path) {
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(schemaProblems(text), "");
  return nlohmann::json::parse(text);
}

// The journals below `root`.
inline std::vector<std::filesystem::path> journalsUnder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "journal.jsonl") found.push_back(entry.path());
  }
  return found;
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline Outcome run(const std::vector<std::string>& args, offline::RunReport* report = nullptr) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.code = offline::runScan(args, out, err, false, report);
  o.out = readBack(out);
  o.err = readBack(err);
  std::fclose(out);
  std::fclose(err);
  return o;
}

// The Windows program's file pass over drive C: of the in-memory Windows `windows` (its files
// and registry planted), with the folders a volume's Windows has and the detectors
// purgant-scan runs.
inline void runWindowsProgram(fake::FakeWindows& windows, const std::u16string& windowsFolder,
                              const std::u16string& systemFolder) {
  windows.setWindowsDirectory(windowsFolder);
  windows.setSystemDirectory(systemFolder);
  const auto script = embeddedScript();
  windows.setResource(u"SCRIPTFILE", u"#161", Bytes(script.begin(), script.end()));
  Services services(windows);
  ControllerParts parts;
  EXPECT_EQ(assembleControllerParts(services, offline::filePassFactories(), parts), 0);
  Scanner* scanner = parts.scanners.front().get();
  TestSink sink;
  ScanController controller(sink, windows, std::move(parts));
  const DriveList drives{u"C:"};
  EXPECT_EQ(scanner->scan(&drives), ScanResult::malwareFound);
}

inline std::vector<std::string> linesEndingWith(const std::string& text, const std::string& end) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    const std::string line = text.substr(start, stop - start);
    if (line.ends_with(end)) lines.push_back(line);
    start = stop + 1;
  }
  return lines;
}

}  // namespace purgant::testing
