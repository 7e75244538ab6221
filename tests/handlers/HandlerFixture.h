// A Windows XP machine in memory with a scan controller and a recording console, for the
// tests of the cleaning code: C: is the Windows drive, C:\WINDOWS the Windows directory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/Services.h"
#include "base/Text.h"
#include "control/ScanController.h"
#include "os/fake/FakeWindows.h"
#include "script/MalwareDescription.h"
#include "support/TestSink.h"

namespace purgant::testing {

// One action of a script block, as the parser would give it.
inline ScriptAction action(ActionCode code, std::vector<std::u16string> arguments = {},
                           std::map<std::u16string, std::u16string> named = {}) {
  return ScriptAction{code, std::move(arguments), std::move(named)};
}

inline const std::u16string kWindowsDir = u"C:\\WINDOWS";
inline const std::u16string kSystemDir = u"C:\\WINDOWS\\system32";
inline const std::u16string kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::u16string kRunOnceKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

class HandlerFixture : public ::testing::Test {
 protected:
  HandlerFixture() {
    fake.setVersion("winxp");
    fake.addDrive(u'C', os::DRIVE_FIXED);
    fake.setWindowsDirectory(kWindowsDir);
    fake.setSystemDirectory(kSystemDir);
    fake.addDirectory(kSystemDir);
    os::install(&fake);
    services = std::make_unique<Services>(fake);
    controller = std::make_unique<ScanController>(sink, fake, ControllerParts{});
  }
  ~HandlerFixture() override {
    controller.reset();
    services.reset();
    os::install(nullptr);
  }
  // The cleaning operations, built anew (as at a program start) after the fake's version or
  // folders were changed.
  Cleaning& cleaning() { return services->cleaning; }
  void restartServices() { services = std::make_unique<Services>(fake); }

  ScanController& ctl() { return *controller; }
  ScanStatistics& stats() { return controller->statistics(); }
  std::string console() const { return sink.text(); }

  void addRunEntry(os::RootKey root, const std::u16string& key, const std::u16string& name,
                   const std::u16string& command, std::uint32_t type = os::REG_SZ) {
    fake.setString(root, key, name, command, type);
  }
  bool hasValue(os::RootKey root, const std::u16string& key, const std::u16string& name) {
    return fake.value(root, key, name).has_value();
  }
  // A running process whose main module is `path` (contents irrelevant here).
  void addRunningProcess(std::uint32_t id, const std::u16string& path) {
    fake.addProcess(id, {fake::FakeModule{path, 0x400000, 0, std::vector<std::uint8_t>(64, 0)}});
  }
  bool running(std::uint32_t id) {
    const fake::FakeProcess* p = fake.process(id);
    return p && p->running;
  }

  fake::FakeWindows fake;
  TestSink sink;
  std::unique_ptr<Services> services;
  // What a file finding carries for handlers that do not read headers.
  pe::ExecutableHeaders noHeaders;
  std::unique_ptr<ScanController> controller;
};

// Console helpers: a finding line (emphasised) and a companion line.
inline std::string finding(const std::string& name, const std::string& tail) { return "<b>" + name + tail + "</b>"; }
inline std::string companionLine(const std::string& path) { return "deleting companion file " + path + " ...done\r\n"; }

}  // namespace purgant::testing
