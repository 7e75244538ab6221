// A whole scan on an in-memory Windows: forged carriers of the built-in signatures and of a
// script block, planted as running processes and as files, found by the real memory and file
// passes and cleaned by the real handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "HandlerFixture.h"
#include "app/JsonReport.h"
#include "app/Report.h"
#include "handlers/BuiltInDetectors.h"
#include "scan/FileScanner.h"
#include "scan/MemoryScanner.h"
#include "script/ScriptDetector.h"
#include "support/CrcForge.h"
#include "support/MachineState.h"
#include "support/ReportSchema.h"

namespace purgant::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::putLe16;
using fake::putLe32;

const SignatureValues& valuesOf(const Detector& d) {
  return static_cast<const SignatureDetector&>(d).signatureValues();
}

// A PE32 image of one .text section (file offset 0x400, RVA 0x1000) holding `payload` at
// `at`; the same bytes serve as the file and as the image in memory.
Bytes program(const Bytes& payload, std::size_t at = 0x200, std::uint32_t entryRva = 0x1000) {
  const std::size_t textSize = 0x2000;
  Bytes b(0x400 + textSize, 0);
  for (std::size_t i = 0x400; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x30 + i % 37);
  std::copy(payload.begin(), payload.end(), b.begin() + 0x400 + static_cast<std::ptrdiff_t>(at));
  b[0] = 'M';
  b[1] = 'Z';
  putLe32(b, 60, 0x80);
  putLe32(b, 0x80, 0x00004550);
  putLe16(b, 0x84, 0x14C);
  putLe16(b, 0x86, 1);
  putLe16(b, 0x94, 224);
  putLe16(b, 0x98, 0x10B);
  putLe32(b, 0x98 + 16, entryRva);
  putLe32(b, 0x98 + 56, 0x3000);  // SizeOfImage
  const std::size_t section = 0x98 + 224;
  putLe32(b, section + 8, textSize);
  putLe32(b, section + 12, 0x1000);
  putLe32(b, section + 16, textSize);
  putLe32(b, section + 20, 0x400);
  return b;
}

class EndToEndTest : public HandlerFixture {
 protected:
  EndToEndTest() {
    const Platform& platform = services->platform;
    ControllerParts parts;
    parts.detectors = makeBuiltInDetectors(cleaning());
    // A script block with a file signature only, so running executables are checked on disk.
    std::mt19937 rng(5);
    agentSignature.resize(126);
    for (auto& b : agentSignature) b = static_cast<std::uint8_t>(rng());
    const auto text = compileSignature(encodeHex(agentSignature.data(), agentSignature.size()).c_str());
    const Bytes raw = decodeHex(text->data(), text->size());
    SignatureDescriptor file;
    SignatureDescriptor::fromBytes(raw.data(), raw.size(), file);
    parts.detectors.push_back(std::make_unique<ScriptDetector>(
        cleaning(), SignatureDescriptor{}, file, u"TR", u"Agent.imh",
        std::vector<ScriptAction>{{ActionCode::killProcess, {u"%infected_processes%"}, {}},
                                  {ActionCode::removeFile, {u"%infected_file%"}, {}}}));
    parts.missingMemorySignatures = true;
    parts.scanners.push_back(std::make_unique<MemoryScanner>(platform));
    parts.scanners.push_back(std::make_unique<FileScanner>(platform));
    controller.reset();
    controller = std::make_unique<ScanController>(sink, fake, std::move(parts));
    for (const auto& d : controller->detectors()) detectors.push_back(d.get());
  }

  void runningCarrier(std::uint32_t id, const std::u16string& path, const Bytes& image) {
    fake.addFile(path, image);
    fake.addProcess(id, {fake::FakeModule{path, 0x400000, 0, image}});
  }

  void scan() {
    controller->startScan(nullptr, nullptr);
    controller->waitForWorker();
  }

  Bytes agentSignature;
  std::vector<Detector*> detectors;  // Sober.J, Sober.P, Sober.Y, W32/Stanit, TR/Agent.imh

  // Carriers of every kind: running processes (Sober.J, W32/Stanit, a script block and a
  // clean one), a companion file and a start-up entry, infected files (Sober.P, a W32/Stanit
  // victim) and a clean file.  Answers the victim's bytes.
  Bytes plant() {
    const Bytes soberJ = program(forgeSignature(memoryShape(valuesOf(*detectors[0])), 1));
    const Bytes stanitImage = program(forgeSignature(memoryShape(valuesOf(*detectors[3])), 2));
    const Bytes agent = program(agentSignature);
    runningCarrier(60, u"C:\\run\\jworm.exe", soberJ);
    runningCarrier(61, u"C:\\run\\stanit.exe", stanitImage);
    runningCarrier(62, u"C:\\run\\agent.exe", agent);
    runningCarrier(63, u"C:\\run\\fine.exe", program({}));
    fake.addFile(u"C:\\WINDOWS\\system32\\dgsfzipp.gmx", "j");
    addRunEntry(os::RootKey::currentUser, kRunKey, u"j", u"C:\\run\\jworm.exe");

    fake.addFile(u"C:\\files\\soberp.exe", program(forgeSignature(fileShape(valuesOf(*detectors[1])), 3)));
    // W32/Stanit at the entry point (RVA 0x1100, file offset 0x500): the stub with the own
    // entry point 0x1000, the body with the signature, then zeros.
    Bytes body(3667, 0x77);
    const std::uint8_t stub[] = {0x52, 0x60, 0xB9, 0x00, 0x10, 0x00, 0x00, 0xE8, 0x01, 0x02};
    std::copy(std::begin(stub), std::end(stub), body.begin());
    const Bytes stanitSig = forgeSignature(fileShape(valuesOf(*detectors[3])), 4);
    std::copy(stanitSig.begin(), stanitSig.end(), body.begin() + 0x100);
    body.resize(3667 + 10, 0);
    const Bytes infected = program(body, 0x100, 0x1100);
    fake.addFile(u"C:\\files\\stanit.exe", infected);
    fake.addFile(u"C:\\files\\clean.exe", program({}));
    return infected;
  }
};

TEST_F(EndToEndTest, FoundAndCleanedByARealScan) {
  const Bytes infected = plant();
  scan();

  const std::string log = console();
  for (const char* line :
       {"<b>Sober.J was found in memory !\r\n</b>", "<b>W32/Stanit file infector was found in memory !\r\n</b>",
        "<b>TR.Agent.imh was found in memory !\r\n</b>terminating process ...done\r\n"
        "removing executables ...done\r\n<b>TR.Agent.imh was successfully removed.\r\n</b>",
        "<b>Sober.P was found in file C:\\files\\soberp.exe !\r\n</b>removing executable ...done\r\n",
        "<b>W32/Stanit was found in file C:\\files\\stanit.exe !\r\n</b>"
        "attempting to repair executable ...done\r\n<b>W32/Stanit was successfully removed.\r\n</b>"}) {
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nconsole:\n" << log;
  }
  for (std::uint32_t id : {60u, 61u, 62u}) EXPECT_FALSE(running(id)) << id;
  EXPECT_TRUE(running(63));
  EXPECT_FALSE(fake.exists(u"C:\\run\\jworm.exe"));
  EXPECT_FALSE(fake.exists(u"C:\\run\\agent.exe"));
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\system32\\dgsfzipp.gmx"));
  EXPECT_FALSE(hasValue(os::RootKey::currentUser, kRunKey, u"j"));
  EXPECT_FALSE(fake.exists(u"C:\\files\\soberp.exe"));
  EXPECT_TRUE(fake.exists(u"C:\\files\\clean.exe"));

  Bytes repaired = infected;
  putLe32(repaired, 0x98 + 16, 0x1000);
  std::fill(repaired.begin() + 0x500, repaired.begin() + 0x500 + 3666, 0);
  EXPECT_EQ(fake.contents(u"C:\\files\\stanit.exe"), repaired);

  EXPECT_EQ(stats().infectedProcesses, 3);
  EXPECT_EQ(stats().terminatedProcesses, 3);
  // The file pass also meets the W32/Stanit carrier's file, whose entry point holds no
  // stub: it is left unchanged and not counted.
  EXPECT_EQ(stats().infectedFiles, 3);
  EXPECT_NE(log.find("<b>W32/Stanit was found in file C:\\run\\stanit.exe !\r\n</b>attempting to repair executable "
                     "...no virus code at the entry point, file left unchanged\r\n"),
            std::string::npos)
      << log;
  // jworm.exe, dgsfzipp.gmx, agent.exe, soberp.exe removed; one Stanit file repaired.
  EXPECT_EQ(stats().repairedOrRemovedFiles, 5);
}

TEST_F(EndToEndTest, ScanOnlyFindsTheSameAndChangesNothing) {
  plant();
  cleaning().state.scanOnly = true;
  const std::string before = machineState(fake);

  scan();

  EXPECT_EQ(machineState(fake), before);
  const std::string log = console();
  for (const char* line :
       {"<b>Sober.J was found in memory !\r\n</b>terminating process ...skipped (scan only)\r\n"
        "removing executable ...skipped (scan only)\r\n",
        "<b>TR.Agent.imh was found in memory !\r\n</b>terminating process ...skipped (scan only)\r\n"
        "removing executables ...skipped (scan only)\r\n<b>TR.Agent.imh was not removed (scan only).\r\n</b>",
        "<b>Sober.P was found in file C:\\files\\soberp.exe !\r\n</b>removing executable ...skipped (scan only)\r\n",
        "<b>W32/Stanit was found in file C:\\files\\stanit.exe !\r\n</b>"
        "attempting to repair executable ...skipped (scan only)\r\n<b>W32/Stanit was not removed (scan "
        "only).\r\n</b>"}) {
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nconsole:\n" << log;
  }
  EXPECT_EQ(log.find("successfully"), std::string::npos) << log;
  EXPECT_EQ(stats().infectedProcesses, 3);
  // The running carriers of Sober.J and TR/Agent.imh stay on disk, so the file pass meets
  // them too: the W32/Stanit victim and carrier, soberp.exe and agent.exe.
  EXPECT_EQ(stats().infectedFiles, 4);
  EXPECT_EQ(stats().terminatedProcesses, 0);
  EXPECT_EQ(stats().repairedOrRemovedFiles, 0);
  EXPECT_EQ(stats().renamedFiles, 0);
  EXPECT_FALSE(cleaning().state.rebootNeeded);
}

// The /JSON report of a real scan: a memory finding, a file finding, a locked file, a
// denied folder and a process that goes away before it can be read; the report is checked
// by content and against docs/report.schema.json.
TEST_F(EndToEndTest, TheReportListsFindingsActionsAndWhatWasNotScanned) {
  runningCarrier(60, u"C:\\run\\jworm.exe", program(forgeSignature(memoryShape(valuesOf(*detectors[0])), 1)));
  fake.addProcess(70, {fake::FakeModule{u"C:\\run\\gone.exe", 0x400000, 0, program({})}});
  fake.onOpenProcess([this](std::uint32_t id, std::uint32_t access) {
    if (id == 70 && access == kProcessReadAccess && fake.process(70)) fake.process(70)->running = false;
  });
  fake.addFile(u"C:\\files\\soberp.exe", program(forgeSignature(fileShape(valuesOf(*detectors[1])), 3)));
  fake.addFile(u"C:\\files\\locked.exe", program({})).locked = true;
  fake.addFile(u"C:\\secret\\inside.exe", program({}));
  fake.file(u"C:\\secret")->unlistable = true;

  scan();

  app::RunReport run;
  run.version = u"3.0.1.18";
  run.options.silent = 1;
  run.options.jsonFileName = u"C:\\report.json";
  run.scans = 1;
  run.scanCode = 0;
  run.exitCode = app::processExitCode(0, app::scanOutcome(0, stats()), cleaning().state.rebootNeeded);
  const std::string text = app::jsonReport(run, &stats());
  const nlohmann::json report = nlohmann::json::parse(text);

  EXPECT_EQ(report["drives"], nlohmann::json::array({"C:"}));
  const nlohmann::json& findings = report["findings"];
  ASSERT_EQ(findings.size(), 2u) << text;
  EXPECT_EQ(findings[0], nlohmann::json({{"detector", "Sober.J"},
                                         {"kind", "process"},
                                         {"processId", 60},
                                         {"image", "C:\\run\\jworm.exe"},
                                         {"module", "C:\\run\\jworm.exe"}}));
  EXPECT_EQ(findings[1],
            nlohmann::json({{"detector", "Sober.P"}, {"kind", "file"}, {"path", "C:\\files\\soberp.exe"}}));

  // Each finding's own actions, with their outcomes.  A file that was removed was kept in
  // the quarantine first, and the action names its journal entry; a process has none.
  const auto actionsOf = [&](int finding) {
    std::vector<std::string> out;
    for (const auto& action : report["actions"]) {
      if (action["action"] == "remove" && action["outcome"] == "done") {
        EXPECT_TRUE(action["quarantine"].is_string() &&
                    action["quarantine"].get<std::string>().find("Quarantine\\") != std::string::npos)
            << action;
      } else if (action["action"] == "terminate") {
        EXPECT_TRUE(action["quarantine"].is_null()) << action;
      }
      if (action["finding"] != finding) continue;
      out.push_back(action["action"].get<std::string>() + " " +
                    (action.contains("path") ? action["path"].get<std::string>()
                                             : std::to_string(action["processId"].get<int>())) +
                    " " + action["outcome"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(actionsOf(0), (std::vector<std::string>{"terminate 60 done", "remove C:\\run\\jworm.exe done"}));
  EXPECT_EQ(actionsOf(1), (std::vector<std::string>{"remove C:\\files\\soberp.exe done"}));

  const nlohmann::json& notScanned = report["notScanned"];
  EXPECT_EQ(
      notScanned["counts"],
      nlohmann::json({{"file", 1}, {"folder", 1}, {"reparsePoint", 0}, {"streams", 1}, {"process", 1}, {"module", 0}}));
  const auto listed = [&](const nlohmann::json& item) {
    return std::find(notScanned["items"].begin(), notScanned["items"].end(), item) != notScanned["items"].end();
  };
  EXPECT_TRUE(listed({{"kind", "file"}, {"path", "C:\\files\\locked.exe"}, {"error", 32}})) << text;
  EXPECT_TRUE(listed({{"kind", "folder"}, {"path", "C:\\secret"}, {"error", 5}})) << text;
  EXPECT_TRUE(listed({{"kind", "process"}, {"processId", 70}, {"name", "gone.exe"}, {"error", 87}})) << text;
  EXPECT_FALSE(notScanned["truncated"].get<bool>());

  EXPECT_EQ(report["summary"]["infectedFiles"], stats().infectedFiles);
  EXPECT_EQ(report["summary"]["infectedProcesses"], stats().infectedProcesses);
  EXPECT_EQ(report["summary"]["repairedOrRemovedFiles"], stats().repairedOrRemovedFiles);
  EXPECT_EQ(report["summary"]["terminatedProcesses"], 1);
  EXPECT_EQ(report["result"]["exitCode"], 1);

  const std::string problems = schemaProblems(text);
  EXPECT_EQ(problems, "") << text;
}

}  // namespace
}  // namespace purgant::testing
