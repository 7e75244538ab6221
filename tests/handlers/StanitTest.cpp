// W32/Stanit: the repair of infected programs byte for byte, the dropper, and what the
// console says for every outcome.
#include <gtest/gtest.h>

#include <vector>

#include "HandlerFixture.h"
#include "base/Text.h"
#include "clean/Quarantine.h"
#include "handlers/StanitDetector.h"

namespace purgant::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::putLe16;
using fake::putLe32;

constexpr std::uint32_t kNtOffset = 0x80;
constexpr std::uint32_t kOwnEntry = 0x1000;  // the program's own entry point (an RVA)
constexpr std::size_t kVirusBody = 3666;     // bytes zeroed from the entry point on

// A program with two sections: .text (RVA 0x1000, file 0x400, 0x2000 bytes) and .data (RVA
// 0x3000, file 0x2400).  `textRaw` moves .text in the file; `pe32Plus` writes the 64-bit
// optional header.
struct Program {
  std::uint32_t entryRva = 0x1100;
  std::uint32_t textRaw = 0x400;
  bool pe32Plus = false;
  std::size_t size = 0x3400;
};

Bytes buildProgram(const Program& p) {
  Bytes b(p.size, 0);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x20 + i % 91);
  b[0] = 'M';
  b[1] = 'Z';
  putLe32(b, 60, kNtOffset);
  b[kNtOffset] = 'P';
  b[kNtOffset + 1] = 'E';
  b[kNtOffset + 2] = b[kNtOffset + 3] = 0;
  putLe16(b, kNtOffset + 4, p.pe32Plus ? 0x8664 : 0x14C);
  putLe16(b, kNtOffset + 6, 2);
  putLe16(b, kNtOffset + 20, p.pe32Plus ? 240 : 224);
  putLe16(b, kNtOffset + 24, p.pe32Plus ? 0x20B : 0x10B);
  putLe32(b, kNtOffset + 40, p.entryRva);
  const std::size_t sections = kNtOffset + 24 + (p.pe32Plus ? 240 : 224);
  auto section = [&](std::size_t at, std::uint32_t rva, std::uint32_t size, std::uint32_t raw) {
    putLe32(b, at + 8, size);
    putLe32(b, at + 12, rva);
    putLe32(b, at + 16, size);
    putLe32(b, at + 20, raw);
  };
  section(sections, 0x1000, 0x2000, p.textRaw);
  section(sections + 40, 0x3000, 0x1000, 0x2400);
  return b;
}

// The virus at file offset `at`: the entry stub holding the program's own entry point,
// then its body; the ten bytes after the body are the integrity check's.
void infect(Bytes& b, std::size_t at) {
  for (std::size_t i = at; i < at + kVirusBody + 1 && i < b.size(); ++i) b[i] = 0x90;
  const std::uint8_t stub[] = {0x52, 0x60, 0xB9, 0, 0, 0, 0, 0xE8, 0x44, 0x33};
  for (std::size_t i = 0; i < sizeof stub && at + i < b.size(); ++i) b[at + i] = stub[i];
  if (at + 7 <= b.size()) putLe32(b, at + 3, kOwnEntry);
  for (std::size_t i = at + 3667; i < at + 3677 && i < b.size(); ++i) b[i] = 0;
}

// What the repair must leave: the own entry point back in the header, the body zeroed.
Bytes repaired(Bytes b, std::size_t at) {
  putLe32(b, kNtOffset + 40, kOwnEntry);
  for (std::size_t i = at; i < at + kVirusBody && i < b.size(); ++i) b[i] = 0;
  return b;
}

class StanitTest : public HandlerFixture {
 protected:
  // Plants the file and fills the headers as the file matcher does.
  void plant(const std::u16string& path, const Bytes& bytes) {
    fake.addFile(path, bytes);
    setContext(bytes);
  }
  void setContext(const Bytes& bytes) {
    std::copy_n(bytes.begin(), headers.dos.size(), headers.dos.begin());
    std::copy_n(bytes.begin() + kNtOffset, headers.nt.size(), headers.nt.begin());
    const bool plus = bytes[kNtOffset + 24] == 0x0B && bytes[kNtOffset + 25] == 0x02;
    const std::size_t at = kNtOffset + 24 + (plus ? 240 : 224);
    headers.sectionTable.assign(bytes.begin() + at, bytes.begin() + at + 80);
  }
  void cleanFile(const std::u16string& path) { stanit.clean(ctl(), FileFinding{path, headers}); }

  StanitDetector stanit{cleaning()};
  pe::ExecutableHeaders headers;
};

TEST_F(StanitTest, RepairResults) {
  const std::size_t entry = 0x500;  // RVA 0x1100 in .text at file offset 0x400
  struct Row {
    const char* name;
    Program program;
    bool infected;
    std::size_t damageAt;  // 0: none; else a nonzero byte there
    RepairResult result;
    bool changed;
  };
  const Row rows[] = {
      {"repaired", {}, true, 0, RepairResult::done, true},
      {"64-bit headers", {.pe32Plus = true}, true, 0, RepairResult::done, true},
      {"no stub at the entry point", {}, false, 0, RepairResult::unchanged, false},
      {"damaged neighbour bytes", {}, true, entry + 3667 + 9, RepairResult::damaged, true},
      {"byte right after the body is not checked", {}, true, entry + 3666, RepairResult::done, true},
      {"file ends inside the checked bytes", {.size = entry + 3667 + 5}, true, 0, RepairResult::done, true},
      {"file ends inside the body", {.size = entry + 2000}, true, 0, RepairResult::done, true},
      {"entry point outside every section", {.entryRva = 0x9000}, true, 0, RepairResult::unchanged, false},
      {"entry point past the end of the file", {.textRaw = 0x8000}, true, 0, RepairResult::ioFailed, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::u16string path = u"C:\\apps\\p" + widen(std::to_string(n++)) + u".exe";
    Bytes original = buildProgram(row.program);
    if (row.infected && row.program.textRaw == 0x400) infect(original, entry);
    if (row.damageAt) original[row.damageAt] = 0xCC;
    plant(path, original);
    EXPECT_EQ(stanit.repairFile(path, headers), row.result) << row.name;
    const Bytes expected = row.changed ? repaired(original, entry) : original;
    EXPECT_EQ(fake.contents(path), expected) << row.name;
  }
}

TEST_F(StanitTest, FileFindingsOnTheConsole) {
  const std::string found =
      "<b>W32/Stanit was found in file C:\\apps\\x.exe !\r\n</b>attempting to repair executable ...";
  const std::string notRemoved = "<b>W32/Stanit was not removed!\r\n</b>";
  struct Row {
    const char* name;
    Program program;
    bool infected;
    bool locked;
    bool damaged;
    std::string tail;
    int counted;
    bool exists;
  };
  const Row rows[] = {
      {"repaired", {}, true, false, false, "done\r\n<b>W32/Stanit was successfully removed.\r\n</b>", 1, true},
      // The signature matched, but the entry point holds no stub: nothing was written.
      {"nothing to repair",
       {},
       false,
       false,
       false,
       "no virus code at the entry point, file left unchanged\r\n",
       0,
       true},
      {"damaged",
       {},
       true,
       false,
       true,
       "File was possibly destroyed by W32/Stanit and should be retrieved from backup.\r\n"
       "Virus component has been disabled.\r\n",
       0,
       true},
      // .text at file offset 0x200 and the entry point at its start: the dropper.
      {"dropper",
       {.entryRva = 0x1000, .textRaw = 0x200},
       false,
       false,
       false,
       "file is dropper, removing executable ...done\r\n",
       1,
       false},
      {"cannot open", {}, true, true, false, "failed to open\r\n" + notRemoved, 0, true},
      {"read fails", {.textRaw = 0x8000}, false, false, false, "failed\r\n" + notRemoved, 0, true},
  };
  for (const auto& row : rows) {
    const std::u16string path = u"C:\\apps\\x.exe";
    Bytes bytes = buildProgram(row.program);
    if (row.infected) infect(bytes, 0x500);
    if (row.damaged) bytes[0x500 + 3670] = 1;
    plant(path, bytes);
    fake.file(path)->locked = row.locked;
    cleaning().state.removedPaths.assign(cleaning().state.removedPaths.size(), u"");
    const std::size_t before = console().size();
    const int countedBefore = stats().repairedOrRemovedFiles;
    const std::uint64_t readBefore = fake.bytesRead();
    cleanFile(path);
    std::string tail = row.tail;
    if (row.damaged) {
      // The program may be lost: the console names its kept original.
      const std::u16string kept = cleaning().quarantine.keptCopy(cleaning().quarantine.journal().entries.back().id);
      ASSERT_FALSE(kept.empty());
      Bytes copy = fake.contents(kept);
      quarantineTransform(copy.data(), copy.size(), 0);
      EXPECT_EQ(copy, bytes) << "the copy holds the infected original";
      tail += "The infected original is kept in \"" + toUtf8(kept) + "\".\r\n";
    }
    EXPECT_EQ(console().substr(before), found + tail) << row.name;
    EXPECT_EQ(stats().repairedOrRemovedFiles - countedBefore, row.counted) << row.name;
    EXPECT_EQ(fake.exists(path), row.exists) << row.name;
    if (std::string(row.name) == "dropper") {
      // The repair never reads it; the quarantine copies it once and reads its copy back.
      EXPECT_EQ(fake.bytesRead() - readBefore, 2 * bytes.size()) << "the dropper is only kept";
    }
  }
}

TEST_F(StanitTest, NothingIsWrittenBeforeTheOriginalIsKept) {
  // No quarantine can be made: its folders would lie on a missing drive.
  fake.setFolder(os::CSIDL_COMMON_APPDATA, u"Q:\\data");
  fake.setModuleFileName(u"Q:\\purgant.exe");
  restartServices();
  StanitDetector unkept(cleaning());
  Bytes infected = buildProgram({});
  infect(infected, 0x500);
  plant(u"C:\\apps\\x.exe", infected);
  EXPECT_EQ(unkept.repairFile(u"C:\\apps\\x.exe", headers), RepairResult::notKept);
  EXPECT_EQ(fake.contents(u"C:\\apps\\x.exe"), infected);
  const std::size_t before = console().size();
  unkept.clean(ctl(), FileFinding{u"C:\\apps\\x.exe", headers});
  EXPECT_EQ(console().substr(before),
            "<b>W32/Stanit was found in file C:\\apps\\x.exe !\r\n</b>attempting to repair executable ...failed\r\n"
            "<b>W32/Stanit was not removed!\r\n</b>");
  EXPECT_EQ(fake.contents(u"C:\\apps\\x.exe"), infected);
}

TEST_F(StanitTest, MemoryFindingEndsTheProcessAndTouchesNoFile) {
  const Bytes program = buildProgram({});
  Bytes infected = program;
  infect(infected, 0x500);
  fake.addFile(u"C:\\apps\\run.exe", infected);
  addRunningProcess(77, u"C:\\apps\\run.exe");
  const std::u16string module = u"C:\\apps\\run.exe";
  const std::uint32_t pid = 77;
  stanit.clean(ctl(), ProcessFinding{pid, module, false});
  const std::string warnings =
      "<b>WARNING DO NOT RUN OR START ANY PROGRAMS!\r\n</b>"
      "<b>WARNING DO NOT INTERRUPT THE SCANNING PROCESS!\r\n</b>"
      "<b>WARNING AFTER COMPLETION RESCAN YOUR SYSTEM!\r\n</b>";
  EXPECT_EQ(console(), "<b>W32/Stanit file infector was found in memory !\r\n</b>" + warnings +
                           "terminating process ...done\r\n"
                           "<b>W32/Stanit was successfully removed from memory.\r\n</b>");
  EXPECT_FALSE(running(77));
  EXPECT_EQ(stats().terminatedProcesses, 1);
  EXPECT_EQ(fake.contents(u"C:\\apps\\run.exe"), infected);

  // The same image found again (a second chunk): the same lines, the process is already gone.
  const std::size_t before = console().size();
  stanit.clean(ctl(), ProcessFinding{pid, module, true});
  EXPECT_EQ(console().substr(before), console().substr(0, before));
  EXPECT_EQ(stats().terminatedProcesses, 1);
}

}  // namespace
}  // namespace purgant::testing
