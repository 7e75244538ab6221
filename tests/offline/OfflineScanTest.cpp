// purgant-scan over planted trees: the command's options and exit codes, report-only runs
// that change nothing, --clean that removes exactly what the Windows program removes from
// the same files (its lines and report from the scan's record), the same run with and
// without its reading threads, named streams as extended
// attributes and on a real NTFS volume, trees with a link loop, a pipe and an empty file,
// and names that would forge or hide output lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/DetectorSet.h"
#include "base/Messages.h"
#include "files/FilePassRig.h"
#include "offline/ScanRun.h"
#include "offline/Scan.h"
#include "scan/ExecutableMatcher.h"
#include "scan/FileScanner.h"
#include "support/ReportSchema.h"
#include "support/ScriptSignatures.h"
#include "support/SecurityText.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;

// Every file of a tree with its contents, mode and extended attributes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + "|" + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      const Bytes bytes = readFile(p);
      state += "|" + std::string(bytes.begin(), bytes.end());
    }
    char names[4096];
    const ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const std::string name(names + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      char value[65536];
      const ssize_t v = ::lgetxattr(p.c_str(), name.c_str(), value, sizeof value);
      state += "|" + name + "=" + std::string(value, v > 0 ? static_cast<std::size_t>(v) : 0);
    }
    files[fs::relative(p, root).string()] = state;
  }
  return files;
}

class OfflineScan : public TempTreeTest {
 protected:
  // A Windows volume: two infected programs, the companions their blocks name (with the
  // case of the names unlike the script's), a clean program and a text file.
  void plantVolume(const fs::path& volume) {
    writeFile(volume / "WINDOWS" / "SYSTEM32" / "SQLSODBC.chm", Bytes(400, 's'));
    writeFile(volume / "WINDOWS" / "FvProtect.exe", cleanExecutable());
    writeFile(volume / "WINDOWS" / "zip1.TMP", Bytes(10, 'z'));
    writeFile(volume / "WINDOWS" / "win.ini", Bytes{'[', 'w', ']', '\r', '\n'});
    writeFile(volume / "Users" / "ann" / "Downloads" / "setup.exe", carrier(kDropper));
    writeFile(volume / "Program Files" / "tool" / "tool.exe", carrier(kNetSky));
    writeFile(volume / "Program Files" / "tool" / "clean.exe", cleanExecutable());
    writeFile(volume / "readme.txt", Bytes(1000, 'r'));
  }
};

TEST_F(OfflineScan, OptionsAndExitCodes) {
  const fs::path clean = root_ / "clean", infected = root_ / "infected";
  writeFile(clean / "a.exe", cleanExecutable());
  writeFile(infected / "b.exe", carrier(kDropper));
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string inOut, inErr;
  };
  const std::string c = clean.string(), i = infected.string();
  const std::vector<Row> rows{
      {{"--help"}, 0, "Usage: purgant-scan", ""},
      {{"-h"}, 0, "--windows DIR", ""},
      {{"-h"}, 0, "--restore JOURNAL", ""},
      {{"--version"}, 0, "purgant-scan (Purgant Removal Tool) 3.0.1.18\n", ""},
      {{}, 2, "", "no PATH to scan"},
      {{"--bogus", c}, 2, "", "unknown option --bogus"},
      {{c, "--json"}, 2, "", "--json needs a value"},
      {{"--clean=yes", c}, 2, "", "takes no value"},
      {{"--quarantine", "", c}, 2, "", "--quarantine needs a folder"},
      {{"--restore", "journal"}, 2, "", "no such journal"},
      {{"--restore", "journal", "--clean", c}, 2, "", "cannot be combined"},
      {{"--restore", (root_ / "missing").string(), c}, 2, "", "no such journal"},
      {{"--restore", c, c}, 2, "", "no such journal"},
      {{(root_ / "missing").string()}, 2, "", "cannot access"},
      {{"--windows", (root_ / "missing").string(), c}, 2, "", "is not a folder"},
      {{c}, 0, "Infected files: 0", ""},
      {{i}, 1, "b.exe: TR/Drop.Agent.qna.2 FOUND", ""},
      {{"--quiet", c, i}, 1, "Infected files: 1", ""},
      {{(infected / "b.exe").string()}, 1, "Scanned files: 1", ""},
      {{"--", i}, 1, "FOUND", ""},
      {{"--threads", "two", c}, 2, "", "--threads needs a number of threads"},
      {{"--threads=", c}, 2, "", "--threads needs a number of threads"},
      {{"--threads", "0", i}, 1, "b.exe: TR/Drop.Agent.qna.2 FOUND", ""},
      {{"--threads=2", i}, 1, "b.exe: TR/Drop.Agent.qna.2 FOUND", ""},
  };
  for (const Row& row : rows) {
    const Outcome o = run(row.args);
    const std::string what = ::testing::PrintToString(row.args);
    EXPECT_EQ(o.code, row.code) << what << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(row.inOut), std::string::npos) << what << "\n" << o.out;
    EXPECT_NE(o.err.find(row.inErr), std::string::npos) << what << "\n" << o.err;
  }
  // Unreadable roots are errors too, unless the tests run with the rights to read anything.
  fs::create_directories(root_ / "locked");
  fs::permissions(root_ / "locked", fs::perms::none);
  if (::access((root_ / "locked").c_str(), R_OK) != 0) {
    EXPECT_EQ(run({(root_ / "locked").string()}).code, 2);
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(OfflineScan, ReportOnlyLeavesTheTreeByteIdentical) {
  const fs::path volume = root_ / "vol";
  plantVolume(volume);
  const auto before = snapshot(volume);
  offline::RunReport report;
  const Outcome o = run({volume.string(), "--json", (root_ / "report.json").string()}, &report);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(snapshot(volume), before);
  const std::vector<std::string> found = linesEndingWith(o.out, " FOUND");
  EXPECT_EQ(found, (std::vector<std::string>{
                       (volume / "Program Files/tool/tool.exe").string() + ": Worm/NetSky.P FOUND",
                       (volume / "Users/ann/Downloads/setup.exe").string() + ": TR/Drop.Agent.qna.2 FOUND",
                   }));
  EXPECT_EQ(report.windowsFolder, (volume / "WINDOWS").string());
  EXPECT_EQ(o.out.find("removed"), std::string::npos);

  // The report says the same, in the Windows program's report shape.
  const nlohmann::json json = readReport(root_ / "report.json");
  EXPECT_EQ(json["result"]["exitCode"], 1);
  EXPECT_EQ(json["result"]["scanCode"], 0);
  ASSERT_EQ(json["findings"].size(), 2u);
  EXPECT_EQ(json["findings"][1]["detector"], "TR/Drop.Agent.qna.2");
  EXPECT_EQ(json["findings"][1]["path"], (volume / "Users/ann/Downloads/setup.exe").string());
  // The cleaning ran as a run that only scans: no file was touched, and the registry steps,
  // which this volume cannot take (it has no hives), are listed as such.
  ASSERT_FALSE(json["actions"].empty());
  for (const auto& action : json["actions"]) {
    EXPECT_TRUE(action.contains("key")) << action.dump();
    EXPECT_EQ(action["outcome"], "notAppliedOffline") << action.dump();
  }
  EXPECT_EQ(json["summary"]["infectedFiles"], 2);
  EXPECT_EQ(json["drives"], nlohmann::json::array({"C:"}));
  EXPECT_EQ(json["offline"]["drives"][0]["path"], volume.string());
  EXPECT_EQ(json["offline"]["windowsFolder"], (volume / "WINDOWS").string());
  EXPECT_TRUE(json["offline"]["cleaning"].empty());
}

// Every regular file below `root` with its contents, by relative path.
std::map<std::string, Bytes> contentsOf(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
  }
  return files;
}

// The files outside the volume's quarantine (whose run folders are named by the time).
std::map<std::string, Bytes> withoutQuarantine(std::map<std::string, Bytes> files) {
  std::erase_if(files, [](const auto& file) { return file.first.find("Purgant/Quarantine/") != std::string::npos; });
  return files;
}

// The Windows program over the same files on the in-memory Windows: which files are left,
// with what contents ("C:\" -> "").
std::map<std::string, Bytes> windowsRun(const fs::path& volume) {
  fake::FakeWindows windows;
  for (const auto& entry : fs::recursive_directory_iterator(volume)) {
    if (!entry.is_regular_file()) continue;
    std::u16string path = u"C:\\" + widen(fs::relative(entry.path(), volume).string());
    for (auto& ch : path) ch = ch == u'/' ? u'\\' : ch;
    windows.addFile(path, readFile(entry.path()));
  }
  runWindowsProgram(windows, u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32");
  std::map<std::string, Bytes> left;
  for (const std::u16string& path : windows.allPaths()) {
    const fake::FakeFile* f = windows.file(path);
    if (!f || f->isDirectory() || path.size() <= 3) continue;
    std::string relative = toUtf8(path.substr(3));
    for (auto& ch : relative) ch = ch == '\\' ? '/' : ch;
    left[relative] = windows.contents(path);
  }
  return left;
}

TEST_F(OfflineScan, CleanRemovesWhatTheWindowsProgramRemoves) {
  const fs::path volume = root_ / "vol";
  plantVolume(volume);
  const std::map<std::string, Bytes> expected = windowsRun(volume);
  // The Windows program did remove something: the infected files and the companions.
  EXPECT_EQ(expected.count("Users/ann/Downloads/setup.exe"), 0u);
  EXPECT_EQ(expected.count("WINDOWS/SYSTEM32/SQLSODBC.chm"), 0u);
  EXPECT_EQ(expected.count("WINDOWS/FvProtect.exe"), 0u);
  EXPECT_EQ(expected.count("Program Files/tool/clean.exe"), 1u);

  offline::RunReport report;
  const Outcome o = run({"--clean", volume.string(), "--json", (root_ / "report.json").string()}, &report);
  EXPECT_EQ(o.code, 1) << o.err;
  // Both runs kept what they changed in the volume's quarantine; everything else must be
  // the same.
  const std::map<std::string, Bytes> left = contentsOf(volume);
  EXPECT_NE(withoutQuarantine(left).size(), left.size()) << "the originals were kept";
  EXPECT_EQ(withoutQuarantine(left), withoutQuarantine(expected));

  const std::string setup = (volume / "Users/ann/Downloads/setup.exe").string();
  EXPECT_NE(o.out.find(setup + ": TR/Drop.Agent.qna.2 FOUND\n" + setup + ": removed\n"), std::string::npos) << o.out;
  // A removed companion is named as the malware description names it, in the volume's folder.
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return text;
  };
  EXPECT_NE(lower(o.out).find(lower((volume / "WINDOWS/SYSTEM32/SQLSODBC.chm").string() + ": removed\n")),
            std::string::npos)
      << o.out;
  EXPECT_NE(lower(o.out).find(lower((volume / "WINDOWS/zip1.TMP").string() + ": removed\n")), std::string::npos);
  // What needs the running Windows is listed, not done.
  EXPECT_NE(o.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32: not applied "
                       "offline (removal of the registry value \"aux2\")\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("CurrentVersion\\Run: not applied offline (search of the registry key for entries naming "),
            std::string::npos);
  EXPECT_NE(o.out.find("Removed or repaired: 2\n"), std::string::npos);
  // The quarantine's own files (its journal, the kept originals) are no change of a finding.
  EXPECT_EQ(o.out.find("Quarantine"), std::string::npos) << o.out;

  // The report: each removal with its kept original, by host paths, and what is left to do.
  const nlohmann::json json = readReport(root_ / "report.json");
  const auto removal = std::find_if(json["actions"].begin(), json["actions"].end(),
                                    [&](const nlohmann::json& a) { return a.value("path", "") == setup; });
  ASSERT_NE(removal, json["actions"].end()) << json["actions"].dump(1);
  EXPECT_EQ((*removal)["finding"], 1);
  EXPECT_EQ((*removal)["outcome"], "done");
  const std::string kept = (*removal)["quarantine"];
  EXPECT_EQ(kept.rfind(volume.string() + "/", 0), 0u) << kept;
  EXPECT_TRUE(fs::is_directory(kept.substr(0, kept.rfind('#')))) << kept;
  EXPECT_EQ(json["offline"]["cleaning"][1]["outcome"], "removed");
  const nlohmann::json notApplied = {
      {"change", "not applied offline"},
      {"path", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32"},
      {"step", "removal of the registry value \"aux2\""},
      {"value", "aux2"}};
  const nlohmann::json& changes = json["offline"]["cleaning"][1]["changes"];
  EXPECT_NE(std::find(changes.begin(), changes.end(), notApplied), changes.end()) << changes.dump(1);
  // The same step among the report's actions, under its finding.
  const nlohmann::json registryAction = {{"finding", 1},
                                         {"action", "deleteRegistryValue"},
                                         {"outcome", "notAppliedOffline"},
                                         {"key", notApplied["path"]},
                                         {"value", "aux2"},
                                         {"quarantine", nullptr}};
  EXPECT_NE(std::find(json["actions"].begin(), json["actions"].end(), registryAction), json["actions"].end())
      << json["actions"].dump(1);
  // Every change is one of the record's actions; none is the quarantine's.
  std::size_t listed = 0, notAppliedCount = 0;
  for (const auto& cleaned : json["offline"]["cleaning"]) {
    listed += 1 + cleaned["changes"].size();
    for (const auto& change : cleaned["changes"]) {
      EXPECT_EQ(change["path"].get<std::string>().find("Quarantine"), std::string::npos) << change.dump();
      notAppliedCount += change["change"] == "not applied offline" ? 1 : 0;
    }
  }
  EXPECT_EQ(listed, json["actions"].size()) << json["actions"].dump(1);
  EXPECT_EQ(json["offline"]["removedOrRepaired"], 2);
  EXPECT_GT(notAppliedCount, 0u);
  EXPECT_EQ(json["offline"]["notAppliedOffline"], notAppliedCount);
}

TEST_F(OfflineScan, ReadingThreadsChangeNoFindingOrderRecordOrCleaning) {
  // Large programs (a section of 1 MiB, so that its blocks go to the threads), infected at
  // different depths of their sections, in several folders, with the volume's companions:
  // cleaned once with every byte read on the walk's thread and once with three reading
  // threads, the two volumes, outputs and reports must be the same.
  const auto large = [](const char* block, std::size_t at) {
    Bytes code(std::size_t{1} << 20, 0x90);
    const Bytes sig = block ? scriptFileSignature(block) : Bytes{};
    std::copy(sig.begin(), sig.end(), code.begin() + static_cast<std::ptrdiff_t>(at));
    return PeBuilder().section(".text", 0x1000, code).entryPoint(0x1000).build();
  };
  const auto plant = [&](const fs::path& volume) {
    plantVolume(volume);
    writeFile(volume / "Users" / "ann" / "AppData" / "late.exe", large(kNetSky, 7 * kFileChunkStep + 300));
    writeFile(volume / "Users" / "ann" / "AppData" / "early.exe", large(kDropper, 100));
    writeFile(volume / "Users" / "bob" / "border.exe", large(kDropper, 3 * kFileChunkStep + kFileChunk - 20));
    writeFile(volume / "Users" / "bob" / "big_clean.exe", large(nullptr, 0));
  };
  struct Result {
    Outcome o;
    nlohmann::json report;
    std::map<std::string, Bytes> left;
  };
  const auto cleanWith = [&](const std::string& threads) {
    const fs::path volume = root_ / ("vol" + threads);
    plant(volume);
    const fs::path report = root_ / ("report" + threads + ".json");
    Result r;
    r.o = run({"--clean", "--threads", threads, "--json", report.string(), volume.string()});
    // Without the volume's own name, the run folder's time and the report's times and names.
    const auto local = [&](std::string text) {
      for (std::size_t at; (at = text.find(volume.string())) != std::string::npos;) {
        text.replace(at, volume.string().size(), "VOL");
      }
      for (std::size_t at; (at = text.find(report.string())) != std::string::npos;) {
        text.replace(at, report.string().size(), "REPORT");
      }
      return std::regex_replace(text, std::regex("Quarantine/[0-9]{8}-[0-9]{6}(-[0-9]+)?"), "Quarantine/RUN");
    };
    r.o.out = local(r.o.out);
    r.o.out.erase(r.o.out.find("Time:"));
    r.o.err = local(r.o.err);
    r.report = nlohmann::json::parse(local(readReport(report).dump()));
    const std::function<void(nlohmann::json&)> timeless = [&](nlohmann::json& j) {
      if (j.is_array()) {
        for (auto& item : j) timeless(item);
      } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end();) {
          const std::string key = it.key();
          const bool timed = key == "started" || key == "ended" || key == "commandLine" || key.ends_with("Seconds") ||
                             key.ends_with("KBps") || key == "seconds";
          if (timed) {
            it = j.erase(it);
          } else {
            timeless(*it);
            ++it;
          }
        }
      }
    };
    timeless(r.report);
    r.left = withoutQuarantine(contentsOf(volume));
    return r;
  };
  const Result one = cleanWith("0"), three = cleanWith("3");
  EXPECT_EQ(one.o.code, 1) << one.o.err;
  EXPECT_EQ(three.o.code, one.o.code) << three.o.err;
  EXPECT_EQ(three.o.out, one.o.out);
  EXPECT_EQ(three.o.err, one.o.err);
  EXPECT_EQ(three.report.dump(1), one.report.dump(1));
  EXPECT_EQ(three.left, one.left);
  // Not an empty comparison: the large programs were found, in the walk's order.
  const std::vector<std::string> found = linesEndingWith(one.o.out, " FOUND");
  const std::vector<std::string> expected{
      "VOL/Program Files/tool/tool.exe: Worm/NetSky.P FOUND",
      "VOL/Users/ann/AppData/early.exe: TR/Drop.Agent.qna.2 FOUND",
      "VOL/Users/ann/AppData/late.exe: Worm/NetSky.P FOUND",
      "VOL/Users/ann/Downloads/setup.exe: TR/Drop.Agent.qna.2 FOUND",
      "VOL/Users/bob/border.exe: TR/Drop.Agent.qna.2 FOUND",
  };
  EXPECT_EQ(found, expected) << one.o.out;
}

TEST_F(OfflineScan, RestoreGivesTheCleanedTreeBack) {
  const fs::path volume = root_ / "vol";
  plantVolume(volume);
  const std::map<std::string, Bytes> before = contentsOf(volume);
  ASSERT_EQ(run({"--clean", volume.string()}).code, 1);
  const std::vector<fs::path> journals = journalsUnder(volume);
  ASSERT_EQ(journals.size(), 1u);
  ASSERT_NE(withoutQuarantine(contentsOf(volume)), before);

  const Outcome o = run({"--restore", journals[0].string(), volume.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find((volume / "Users/ann/Downloads/setup.exe").string() + ": restored\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find((volume / "WINDOWS/SYSTEM32/SQLSODBC.chm").string() + ": restored\n"), std::string::npos);
  EXPECT_NE(o.out.find("Skipped: 0\n"), std::string::npos) << o.out;
  EXPECT_EQ(withoutQuarantine(contentsOf(volume)), before);
}

TEST_F(OfflineScan, QuarantineElsewhereAndARestoreThatSkips) {
  // The originals kept off the volume; the PATH is a user's folder, so the volume and the
  // store each get a drive of their own.
  const fs::path volume = root_ / "vol", store = root_ / "kept" / "store";
  plantVolume(volume);
  const std::map<std::string, Bytes> before = contentsOf(volume);
  const std::string users = (volume / "Users").string(), windows = (volume / "WINDOWS").string();
  ASSERT_EQ(run({"--clean", "--quarantine", store.string(), "--windows", windows, users}).code, 1);
  EXPECT_TRUE(journalsUnder(volume).empty());
  const std::vector<fs::path> journals = journalsUnder(store);
  ASSERT_EQ(journals.size(), 1u);
  const fs::path setup = volume / "Users/ann/Downloads/setup.exe";
  EXPECT_FALSE(fs::exists(setup));

  // Something new took the removed file's place: it is left alone and the restore says so.
  writeFile(setup, Bytes(7, 'n'));
  const Outcome o = run({"--restore", journals[0].string(), "--windows", windows, users});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.out.find(setup.string() + ": skipped ("), std::string::npos) << o.out;
  EXPECT_NE(o.out.find((volume / "WINDOWS/SYSTEM32/SQLSODBC.chm").string() + ": restored\n"), std::string::npos);
  EXPECT_EQ(readFile(setup), Bytes(7, 'n'));
  std::map<std::string, Bytes> expected = before;
  expected[fs::relative(setup, volume).string()] = Bytes(7, 'n');
  EXPECT_EQ(contentsOf(volume), expected);
}

TEST_F(OfflineScan, NamedStreamsAreReadFromExtendedAttributes) {
  const fs::path file = root_ / "vol" / "notes.txt";
  writeFile(file, Bytes(100, 'n'));
  // Small, since some file systems keep little room for extended attributes.
  Bytes code(0x200, 0x90);
  const Bytes signature = scriptFileSignature(kDropper);
  std::copy(signature.begin(), signature.end(), code.begin() + 0x40);
  const Bytes hidden = PeBuilder().section(".text", 0x1000, code).entryPoint(0x1000).build();
  if (::setxattr(file.c_str(), "user.evil.exe", hidden.data(), hidden.size(), 0) != 0) {
    GTEST_SKIP() << "the file system of /tmp keeps no user extended attributes: " << std::strerror(errno);
  }
  const std::string empty;
  ASSERT_EQ(::setxattr(file.c_str(), "user.empty", empty.data(), 0, 0), 0);
  const Outcome found = run({(root_ / "vol").string()});
  EXPECT_EQ(found.code, 1) << found.err;
  EXPECT_EQ(linesEndingWith(found.out, " FOUND"),
            std::vector<std::string>{file.string() + ":evil.exe: TR/Drop.Agent.qna.2 FOUND"});
  EXPECT_NE(found.out.find("Scanned streams: 1\n"), std::string::npos) << found.out;

  const Outcome cleaned = run({"--clean", (root_ / "vol").string()});
  EXPECT_EQ(cleaned.code, 1);
  EXPECT_NE(cleaned.out.find(file.string() + ":evil.exe: removed\n"), std::string::npos) << cleaned.out;
  EXPECT_LT(::getxattr(file.c_str(), "user.evil.exe", nullptr, 0), 0);
  EXPECT_EQ(readFile(file), Bytes(100, 'n'));
  EXPECT_EQ(run({(root_ / "vol").string()}).code, 0);
}

// A shell command's exit status (its output discarded).
int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// An NTFS image mounted by ntfs-3g for the length of a test, unmounted when it goes.
class NtfsMount {
 public:
  NtfsMount(const fs::path& image, const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = shell("ntfs-3g " + options + " '" + image.string() + "' '" + at.string() + "'") == 0;
  }
  ~NtfsMount() {
    if (mounted_ && shell("umount '" + at_.string() + "'") != 0) shell("fusermount -u '" + at_.string() + "'");
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A PE whose code section (of `size` bytes) holds the block's signature.
Bytes streamCarrier(const char* block, std::size_t size) {
  Bytes code(size, 0x90);
  const Bytes signature = scriptFileSignature(block);
  std::copy(signature.begin(), signature.end(), code.begin() + 0x40);
  return PeBuilder().section(".text", 0x1000, code).entryPoint(0x1000).build();
}

// The run journal of `volume` that is not in `older`.
fs::path newJournal(const fs::path& volume, const std::vector<fs::path>& older) {
  for (const fs::path& journal : journalsUnder(volume)) {
    if (std::find(older.begin(), older.end(), journal) == older.end()) return journal;
  }
  return {};
}

// A named stream of a file on a mount with streams_interface=windows, read as "file:name".
Bytes streamFile(const std::string& file, const std::string& stream) { return readFile(file + ":" + stream); }

// The value of an extended attribute, or "(none)".
std::string attributeOf(const std::string& file, const std::string& name) {
  std::vector<char> value(65536);
  const ssize_t n = ::getxattr(file.c_str(), name.c_str(), value.data(), value.size());
  return n < 0 ? "(none)" : std::string(value.data(), static_cast<std::size_t>(n));
}

// The NTFS security descriptor of a file on a mount by ntfs-3g, as text.
std::string securityOf(const fs::path& path) {
  std::vector<std::uint8_t> value(65536);
  const ssize_t n = ::getxattr(path.c_str(), "system.ntfs_acl", value.data(), value.size());
  if (n < 0) return "(none)";
  value.resize(static_cast<std::size_t>(n));
  return securityText(value);
}

// A real NTFS volume: named streams written into the image with ntfscp, the image mounted
// by ntfs-3g.  Through the default interface (extended attributes) a small stream is found,
// removed and put back byte for byte, and one over 64 KiB cannot be read whole: it is listed
// as not scanned, never counted as scanned.  Mounted with streams_interface=windows both are
// read whole, found, removed and put back; a large one restored through the default
// interface is skipped with that reason, and the small one goes back beside it.
TEST_F(OfflineScan, NamedStreamsOnARealNtfsVolume) {
  if (shell("command -v mkntfs && command -v ntfscp && command -v ntfs-3g") != 0) {
    GTEST_SKIP() << "mkntfs, ntfscp or ntfs-3g is missing (tools/setup.sh installs ntfs-3g)";
  }
  const fs::path image = root_ / "ntfs.img", mount = root_ / "mnt";
  { std::ofstream(image).close(); }
  fs::resize_file(image, 16 << 20);
  ASSERT_EQ(shell("mkntfs -q -F -f '" + image.string() + "'"), 0);
  const Bytes small = streamCarrier(kDropper, 0x200), large = streamCarrier(kNetSky, 80 * 1024);
  ASSERT_GT(large.size(), 65536u);
  writeFile(root_ / "notes", Bytes(100, 'n'));
  writeFile(root_ / "small", small);
  writeFile(root_ / "large", large);
  const std::string img = "'" + image.string() + "' ";
  ASSERT_EQ(shell("ntfscp " + img + "'" + (root_ / "notes").string() + "' notes.txt"), 0);
  ASSERT_EQ(shell("ntfscp -N evil.exe " + img + "'" + (root_ / "small").string() + "' notes.txt"), 0);
  ASSERT_EQ(shell("ntfscp -N big.exe " + img + "'" + (root_ / "large").string() + "' notes.txt"), 0);
  const std::string notes = (mount / "notes.txt").string();
  const std::string smallText(small.begin(), small.end());

  {
    const NtfsMount mounted(image, mount, "");
    if (!mounted.mounted()) GTEST_SKIP() << "ntfs-3g cannot mount here (needs root and /dev/fuse)";
    const Outcome o = run({mount.string(), "--json", (root_ / "report.json").string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(linesEndingWith(o.out, " FOUND"),
              std::vector<std::string>{notes + ":evil.exe: TR/Drop.Agent.qna.2 FOUND"});
    EXPECT_NE(o.out.find("Scanned streams: 1\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Not scanned: 1\n"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(notes + ":big.exe: not scanned (named stream over 64 KiB"), std::string::npos) << o.err;
    const nlohmann::json notScanned = readReport(root_ / "report.json")["notScanned"];
    const nlohmann::json big = {{"kind", "file"}, {"path", notes + ":big.exe"}, {"error", 0}};
    EXPECT_NE(std::find(notScanned["items"].begin(), notScanned["items"].end(), big), notScanned["items"].end())
        << notScanned.dump(1);
    EXPECT_EQ(readReport(root_ / "report.json")["summary"]["streams"], 1);

    // The small one is removed, and the restore writes it back as the attribute it was.
    // The file has a short DOS name, as Windows gives most long names: ntfs-3g counts it as
    // a second link, but the volume is mounted whole, so no name of the file lies elsewhere.
    ASSERT_EQ(::setxattr(notes.c_str(), "system.ntfs_dos_name", "NOTES~1.TXT", 11, 0), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(notes.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    const Outcome cleaned = run({"--clean", mount.string()});
    EXPECT_EQ(cleaned.code, 1) << cleaned.err;
    EXPECT_NE(cleaned.out.find(notes + ":evil.exe: removed\n"), std::string::npos) << cleaned.out;
    EXPECT_EQ(attributeOf(notes, "user.evil.exe"), "(none)");
    EXPECT_EQ(readFile(notes), Bytes(100, 'n'));
    const fs::path journal = newJournal(mount, {});
    ASSERT_FALSE(journal.empty());
    // The store's folders and files have the Windows program's own store descriptor.
    const fs::path runFolder = journal.parent_path();
    ASSERT_EQ(runFolder.parent_path(), mount / "Purgant" / "Quarantine");
    const std::string store = "O:S-1-5-32-544 G:S-1-5-32-544 D:P(A;3;0x1f01ff;S-1-5-18)(A;3;0x1f01ff;S-1-5-32-544)";
    for (const fs::path& made : {mount / "Purgant", runFolder.parent_path(), runFolder}) EXPECT_EQ(securityOf(made), store) << made;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(runFolder)) {
      EXPECT_EQ(securityOf(entry.path()), store) << entry.path();
      ++files;
    }
    EXPECT_GE(files, 2u);  // the journal and the kept stream
    EXPECT_NE(securityOf(notes), store);
    const Outcome restored = run({"--restore", journal.string(), mount.string()});
    EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find(notes + ":evil.exe: restored\n"), std::string::npos) << restored.out;
    EXPECT_TRUE(attributeOf(notes, "user.evil.exe") == smallText) << "the stream differs";
    EXPECT_EQ(attributeOf(notes, "user.evil.exe.purgant-new"), "(none)");
    EXPECT_EQ(readFile(notes), Bytes(100, 'n'));
  }
  fs::path whole;  // the journal of a cleaning that removed both streams
  {
    const NtfsMount mounted(image, mount, "-o streams_interface=windows");
    ASSERT_TRUE(mounted.mounted());
    const Outcome o = run({mount.string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(linesEndingWith(o.out, " FOUND"),
              (std::vector<std::string>{notes + ":evil.exe: TR/Drop.Agent.qna.2 FOUND",
                                        notes + ":big.exe: Worm/NetSky.P FOUND"}));
    EXPECT_NE(o.out.find("Scanned streams: 2\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Not scanned: 0\n"), std::string::npos) << o.out;

    // Both go and come back whole, as the files "file:name" of this interface.  (ntfs-3g
    // answers a rename of such a file with success and leaves it as it was, so a restore
    // that renamed a new stream into place would report a stream it never wrote.)
    const std::vector<fs::path> before = journalsUnder(mount);
    const Outcome cleaned = run({"--clean", mount.string()});
    EXPECT_EQ(cleaned.code, 1) << cleaned.err;
    EXPECT_NE(cleaned.out.find(notes + ":big.exe: removed\n"), std::string::npos) << cleaned.out;
    EXPECT_FALSE(fs::exists(notes + ":big.exe"));
    const fs::path journal = newJournal(mount, before);
    ASSERT_FALSE(journal.empty());
    const Outcome restored = run({"--restore", journal.string(), mount.string()});
    EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find(notes + ":big.exe: restored\n"), std::string::npos) << restored.out;
    EXPECT_TRUE(streamFile(notes, "big.exe") == large) << "the stream differs";
    EXPECT_TRUE(streamFile(notes, "evil.exe") == small) << "the stream differs";
    EXPECT_FALSE(fs::exists(notes + ":big.exe.purgant-new"));

    const std::vector<fs::path> restoredOnce = journalsUnder(mount);
    ASSERT_EQ(run({"--clean", mount.string()}).code, 1);
    whole = newJournal(mount, restoredOnce);
    ASSERT_FALSE(whole.empty());
  }
  {
    const NtfsMount mounted(image, mount, "");
    ASSERT_TRUE(mounted.mounted());
    const Outcome restored = run({"--restore", whole.string(), mount.string()});
    EXPECT_EQ(restored.code, 1) << restored.out << restored.err;
    EXPECT_NE(restored.out.find(notes + ":big.exe: skipped (" + toUtf8(message(MessageId::skipTooLarge)) + ")\n"),
              std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find(notes + ":evil.exe: restored\n"), std::string::npos) << restored.out;
    EXPECT_TRUE(attributeOf(notes, "user.evil.exe") == smallText) << "the stream differs";
    EXPECT_EQ(attributeOf(notes, "user.big.exe"), "(none)");
    EXPECT_EQ(attributeOf(notes, "user.big.exe.purgant-new"), "(none)");
  }
}

TEST_F(OfflineScan, LinksLoopsPipesAndEmptyFilesEndTheWalk) {
  const fs::path tree = root_ / "tree";
  writeFile(tree / "a" / "evil.exe", carrier(kDropper));
  writeFile(tree / "a" / "empty.exe", {});
  writeFile(root_ / "outside" / "elsewhere.exe", carrier(kNetSky));
  fs::create_directory_symlink("..", tree / "a" / "up");                       // a loop
  fs::create_symlink(root_ / "outside" / "elsewhere.exe", tree / "link.exe");  // leaves the tree
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);                       // a read would block
  const Outcome o = run({tree.string(), "--json", (root_ / "report.json").string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(linesEndingWith(o.out, " FOUND"),
            std::vector<std::string>{(tree / "a/evil.exe").string() + ": TR/Drop.Agent.qna.2 FOUND"});
  EXPECT_NE(o.out.find("Scanned files: 1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Not scanned: 3\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find((tree / "a/up").string() + ": not scanned (symbolic link not followed)"), std::string::npos);
  EXPECT_NE(o.err.find((tree / "link.exe").string() + ": not scanned (symbolic link not followed)"), std::string::npos);
  EXPECT_NE(o.err.find((tree / "pipe").string() + ": not scanned (special file"), std::string::npos) << o.err;
  // The report lists each once: the links as reparse points, as Windows calls its links.
  const nlohmann::json notScanned = readReport(root_ / "report.json")["notScanned"];
  EXPECT_EQ(notScanned["counts"]["reparsePoint"], 2) << notScanned.dump(1);
  EXPECT_EQ(notScanned["counts"]["file"], 1);
  std::set<std::pair<std::string, std::string>> items;
  for (const auto& item : notScanned["items"]) items.emplace(item["kind"], item["path"]);
  EXPECT_EQ(items, (std::set<std::pair<std::string, std::string>>{{"reparsePoint", (tree / "a/up").string()},
                                                                  {"reparsePoint", (tree / "link.exe").string()},
                                                                  {"file", (tree / "pipe").string()}}));
  // --clean never writes through the link.
  const Bytes outside = readFile(root_ / "outside" / "elsewhere.exe");
  EXPECT_EQ(run({"--clean", "--quiet", tree.string()}).code, 1);
  EXPECT_EQ(readFile(root_ / "outside" / "elsewhere.exe"), outside);
  EXPECT_TRUE(fs::is_symlink(tree / "link.exe"));
}

// A host name may hold a newline or any other control: printed as it is, it could forge a
// FOUND line or hide one.  Exactly the controls, DEL and the backslash are escaped; the
// report keeps the exact name.
TEST_F(OfflineScan, NamesCannotForgeOrHideLines) {
  const fs::path tree = root_ / "tree";
  const std::string forged = "a\nb.exe";                  // would print "b.exe: ... FOUND"
  const std::string hidden = "x\r\t\x01\x7f y.exe";  // "\r" would hide the start of its line
  writeFile(tree / forged, carrier(kDropper));
  writeFile(tree / hidden, carrier(kNetSky));
  // A backslash is a separator to Windows and a colon names a stream: a file whose name
  // holds one is still read, found and cleaned as itself (and a pipe is not opened).
  const std::string separated = "c\\d.exe", colon = "e:f.exe";
  writeFile(tree / separated, carrier(kDropper));
  writeFile(tree / colon, carrier(kDropper));
  writeFile(tree / "c" / "d.exe", cleanExecutable());  // what "c\d.exe" would lead to
  ASSERT_EQ(::mkfifo((tree / "p\\q\n").c_str(), 0600), 0);
  const Outcome o = run({"--clean", tree.string(), "--json", (root_ / "report.json").string()});
  EXPECT_EQ(o.code, 1) << o.err;
  const std::string t = tree.string();
  std::vector<std::string> found = linesEndingWith(o.out, " FOUND");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{
                       t + "/a\\nb.exe: TR/Drop.Agent.qna.2 FOUND",
                       t + "/c\\\\d.exe: TR/Drop.Agent.qna.2 FOUND",
                       t + "/e:f.exe: TR/Drop.Agent.qna.2 FOUND",
                       t + "/x\\r\\t\\x01\\x7F y.exe: Worm/NetSky.P FOUND",
                   }));
  EXPECT_NE(o.out.find("Scanned files: 5\n"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(tree / separated));
  EXPECT_FALSE(fs::exists(tree / colon));
  EXPECT_TRUE(fs::exists(tree / "c" / "d.exe"));
  EXPECT_NE(o.out.find("\n" + t + "/a\\nb.exe: removed\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find(t + "/p\\\\q\\n: not scanned (special file"), std::string::npos) << o.err;
  // No line of the output begins with what followed a control in a name.
  for (const std::string& text : {o.out, o.err}) {
    EXPECT_EQ(text.find("\nb.exe"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
  std::set<std::string> paths;
  const nlohmann::json report = readReport(root_ / "report.json");
  for (const auto& finding : report["findings"]) paths.insert(finding["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{(tree / forged).string(), (tree / hidden).string(),
                                          (tree / separated).string(), (tree / colon).string()}));

  const std::vector<fs::path> journals = journalsUnder(tree);
  ASSERT_EQ(journals.size(), 1u);
  const Outcome restored = run({"--restore", journals[0].string(), tree.string()});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find(t + "/a\\nb.exe: restored\n"), std::string::npos) << restored.out;
  EXPECT_TRUE(fs::exists(tree / forged));
  EXPECT_EQ(readFile(tree / separated), carrier(kDropper));
  EXPECT_EQ(readFile(tree / colon), carrier(kDropper));
  EXPECT_EQ(readFile(tree / "c" / "d.exe"), cleanExecutable());
}

TEST_F(OfflineScan, WindowsFolderNamedOnTheCommandLine) {
  // The PATH is a user's folder; the Windows folder lies beside it on the volume.
  const fs::path volume = root_ / "vol";
  plantVolume(volume);
  const Outcome o = run({"--clean", "--windows", (volume / "WINDOWS").string(), (volume / "Users").string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_FALSE(fs::exists(volume / "Users/ann/Downloads/setup.exe"));
  EXPECT_FALSE(fs::exists(volume / "WINDOWS/SYSTEM32/SQLSODBC.chm"));
  // Outside the PATH nothing was scanned.
  EXPECT_TRUE(fs::exists(volume / "Program Files/tool/tool.exe"));
}

}  // namespace
}  // namespace purgant::testing
