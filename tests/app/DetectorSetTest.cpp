// Building the controller's parts exactly as start-up does: administrator answer, script,
// compiled signatures, detectors after the built-ins, scanners.
#include <gtest/gtest.h>

#include "app/DetectorSet.h"
#include "resources/script_signatures.h"
#include "script/EmbeddedScript.h"
#include "script/ScriptDetector.h"
#include "support/FakeSystemTest.h"
#include "support/SilentParts.h"
#include "support/TestSink.h"

namespace purgant::testing {
namespace {

// Runs assembleControllerParts on a fake system and checks its return code, the detectors and
// scanners it hands back, and the message boxes it leaves. The fixture's assemble builds the
// services afresh from the fake on each call, so a test must plant its script resource or fault
// before calling it. standIns supplies four silent built-in detectors and two scanners, which is
// why a detector at index 4 or above comes from the script. StandInScanner does no scanning; it
// only lets a test see which context it was attached to.
class StandInScanner : public Scanner {
 public:
  explicit StandInScanner(ScannerKind kind) : kind_(kind) {}
  ScannerKind kind() const override { return kind_; }
  ScanResult scan(const DriveList*) override { return ScanResult::normalEnd; }
  // scan_ is inherited from Scanner. The first test compares it with the controller's address to
  // see that construction attached the scanner.
  ScanContext* attached() const { return scan_; }

 private:
  ScannerKind kind_;
};

// Both factories ignore their argument, so the parts are the same whatever the fake reports. The
// order matters to the tests: index 0 must be variant J and index 3 W32/Stanit, and the script's
// detectors are counted from 4.
DetectorFactories standIns() {
  DetectorFactories f;
  f.builtIns = [](Cleaning&) {
    std::vector<std::unique_ptr<Detector>> d;
    d.push_back(std::make_unique<SilentDetector>(SignatureValues{}, u"Sober", u"J"));
    d.push_back(std::make_unique<SilentDetector>(SignatureValues{}, u"Sober", u"P"));
    d.push_back(std::make_unique<SilentDetector>(SignatureValues{}, u"Sober", u"Y"));
    d.push_back(std::make_unique<SilentDetector>(SignatureValues{}, u"W32/Stanit", u"A"));
    return d;
  };
  f.scanners = [](const Platform&) {
    std::vector<std::unique_ptr<Scanner>> s;
    // Stays first: the first test takes scanners[0] as its memory scanner.
    s.push_back(std::make_unique<StandInScanner>(ScannerKind::memory));
    s.push_back(std::make_unique<StandInScanner>(ScannerKind::files));
    return s;
  };
  return f;
}

// Gives little-endian UTF-16 with a leading byte-order mark: "A" becomes FF FE 41 00. Each
// character gets a zero high byte, which is right only for characters up to 0xFF. No terminating
// NUL is added; a test that needs one appends it.
std::vector<std::uint8_t> utf16Script(const std::string& text) {
  std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
  for (unsigned char c : text) {
    bytes.push_back(c);
    bytes.push_back(0);
  }
  return bytes;
}

// Indexed by a half byte, 0 to 15, both in hexOf and where the planted signature bytes are turned
// back into text.
constexpr char kDigits[] = "0123456789ABCDEF";

// A signature text of `bytes` bytes that differs with the seed.
std::string hexOf(std::size_t bytes, unsigned seed) {
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Position and seed are mixed and cut to one byte. With seed 1 the text starts 658B: 0 + 101 +
    // 0 is 0x65, then 37 + 101 + 1 is 0x8B. Each byte gives two digits, so hexOf(31, 1) is 62
    // characters long.
    const std::size_t v = (i * 37 + seed * 101 + (i * i) % 13) & 0xFF;
    text.push_back(kDigits[v >> 4]);
    text.push_back(kDigits[v & 15]);
  }
  return text;
}

class DetectorSetTest : public FakeSystemTest {
 protected:
  // Assembles as start-up does, on services built (as at a program start) on the fake as
  // the test has set it up.
  int assemble(ControllerParts& parts, bool silent = false) {
    // Held by the fixture, so the services outlive a ControllerParts local to the test. A second
    // call in the same test replaces them, and with them whatever state they had gathered.
    services = std::make_unique<Services>(fake);
    return assembleControllerParts(*services, standIns(), parts, silent);
  }
  std::unique_ptr<Services> services;

  void installEmbeddedScript() {
    const auto bytes = embeddedScript();
    // Uses the same type and name as the tests that plant their own script, so a later setResource
    // with these two replaces this one.
    fake.setResource(u"SCRIPTFILE", u"#161", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
};

// Four built-ins and thirteen script blocks make 17. At least one block has no memory signature,
// hence the expected missingMemorySignatures.
TEST_F(DetectorSetTest, EmbeddedScriptGivesSeventeenDetectors) {
  installEmbeddedScript();
  ControllerParts parts;
  ASSERT_EQ(assemble(parts), 0) << ::testing::PrintToString(boxTexts());
  EXPECT_TRUE(fake.messageBoxes().empty());
  EXPECT_TRUE(parts.administrator);
  EXPECT_TRUE(parts.missingMemorySignatures);
  ASSERT_EQ(parts.detectors.size(), 17u);
  EXPECT_EQ(parts.detectors[0]->variantName(), u"J");
  EXPECT_EQ(parts.detectors[3]->baseName(), u"W32/Stanit");

  // Script detectors follow in script order, with the values of their compiled signatures.
  std::size_t next = 0;
  for (std::size_t i = 4; i < parts.detectors.size(); ++i) {
    // A null result means the detector is of another type; the assertion ends the test before d is
    // used.
    auto* d = dynamic_cast<ScriptDetector*>(parts.detectors[i].get());
    ASSERT_NE(d, nullptr) << i;
    const std::string name = toUtf8(d->displayName());
    EXPECT_EQ(d->takesProcessList(), 1) << name;
    const bool both = name == "TR/Spy.Banker.AATZ" || name == "W32/Induc.A";
    EXPECT_EQ(d->memoryLength(), both ? 126 : 0) << name;
    EXPECT_EQ(d->fileLength(), 126) << name;
    // Memory comes before file because kScriptSignatures lists them that way. next moves on once
    // for a detector with a file signature alone and twice for one with both, so a skipped or
    // swapped signature puts all later comparisons out of step.
    for (bool memory : {true, false}) {
      if (memory && !both) continue;
      const auto& planted = script_data::kScriptSignatures[next++];
      EXPECT_EQ(std::u16string(planted.name), d->displayName());
      std::string hex;
      // The high half goes first: 0x3F is appended as "3F".
      for (auto b : planted.bytes) hex += {kDigits[b >> 4], kDigits[b & 15]};
      // The expected values are worked out from the planted bytes, by compiling them and decoding
      // the result into a descriptor, so they do not depend on what the detector reports about
      // itself.
      const auto compiled = compileSignature(hex.c_str());
      ASSERT_TRUE(compiled) << name;
      const auto raw = decodeHex(compiled->data(), compiled->size());
      SignatureDescriptor expected;
      ASSERT_TRUE(SignatureDescriptor::fromBytes(raw.data(), raw.size(), expected));
      // Starts at 0, so the 5 expected below can only have been set by the accessor.
      int headLength = 0;
      const std::uint8_t* head = memory ? d->memoryHead(&headLength) : d->fileHead(&headLength);
      EXPECT_EQ(headLength, 5);
      // Reads as many bytes from head as expected.head holds; head has to be at least that long.
      EXPECT_TRUE(std::equal(expected.head.begin(), expected.head.end(), head)) << name;
      EXPECT_EQ(memory ? d->memoryAnchor() : d->fileAnchor(), expected.anchor) << name;
      EXPECT_EQ(memory ? d->memoryAnchorOffset() : d->fileAnchorOffset(), expected.anchorOffset) << name;
      EXPECT_EQ(memory ? d->memoryCrc() : d->fileCrc(), expected.crc) << name;
    }
  }
  // Nothing may be left over: an unused entry would mean that a block or one of its signatures was
  // lost on the way.
  EXPECT_EQ(next, script_data::kScriptSignatures.size());

  // The controller takes the parts over and attaches both scanners.
  TestSink sink;
  // Taken before the move, which empties parts. The scanner object itself stays where it is when
  // its unique_ptr changes hands, so the raw pointer remains good while the controller lives.
  auto* memoryScanner = static_cast<StandInScanner*>(parts.scanners[0].get());
  ScanController controller(sink, fake, std::move(parts));
  EXPECT_EQ(controller.detectors().size(), 17u);
  EXPECT_EQ(memoryScanner->attached(), &controller);
  EXPECT_TRUE(controller.missingMemorySignatures());
}

// No script is not an error: the result is 0 and the four built-ins remain. The memory flag stays
// false too, since there is no block that could lack a signature.
TEST_F(DetectorSetTest, MissingScriptLeavesTheBuiltInsSilently) {
  ControllerParts parts;
  ASSERT_EQ(assemble(parts), 0);
  EXPECT_EQ(parts.detectors.size(), 4u);
  EXPECT_EQ(parts.scanners.size(), 2u);
  EXPECT_FALSE(parts.missingMemorySignatures);
  EXPECT_TRUE(fake.messageBoxes().empty());
}

// A file signature of 31 bytes does not compile, while one of 32 does. The first block is lost
// whole, its usable 64-byte memory signature included, so 4 + 1 detectors remain. The start still
// succeeds and shows no box.
TEST_F(DetectorSetTest, BlockWithUncompilableSignatureIsDropped) {
  fake.setResource(
      u"SCRIPTFILE", u"#161",
      utf16Script("[MALWARE Short.sig]\r\nSIGNATURE_FILE " + hexOf(31, 1) + "\r\nSIGNATURE_MEM " + hexOf(64, 2) +
                  "\r\n\r\n"
                  "[MALWARE Good.one]\r\nSIGNATURE_MEM " +
                  hexOf(40, 3) + "\r\nSIGNATURE_FILE " + hexOf(32, 4) + "\r\nKILL_PROCESS\r\n"));
  ControllerParts parts;
  ASSERT_EQ(assemble(parts), 0) << ::testing::PrintToString(boxTexts());
  ASSERT_EQ(parts.detectors.size(), 5u);
  // The base name is the part of the block's name before the dot.
  EXPECT_EQ(parts.detectors[4]->baseName(), u"Good");
  EXPECT_EQ(parts.detectors[4]->memoryLength(), 40);
  EXPECT_EQ(parts.detectors[4]->fileLength(), 32);
  EXPECT_FALSE(parts.missingMemorySignatures) << "every block had a memory signature";
  EXPECT_TRUE(fake.messageBoxes().empty());
}

// One block without SIGNATURE_MEM is enough to set the flag. The detector is still made, with a
// memory length of 0.
TEST_F(DetectorSetTest, OnlyFileSignaturesMarkMemorySignaturesMissing) {
  fake.setResource(u"SCRIPTFILE", u"#161",
                   utf16Script("[MALWARE Files.only]\r\nSIGNATURE_FILE " + hexOf(48, 5) + "\r\nRESTORE_HOSTS\r\n"));
  ControllerParts parts;
  ASSERT_EQ(assemble(parts), 0);
  ASSERT_EQ(parts.detectors.size(), 5u);
  EXPECT_EQ(parts.detectors[4]->memoryLength(), 0);
  EXPECT_TRUE(parts.missingMemorySignatures);
}

TEST_F(DetectorSetTest, OnlyAByteOrderMarkIsDroppedFromTheScript) {
  const std::string script = "[MALWARE Bom.less]\r\nSIGNATURE_FILE " + hexOf(40, 8) + "\r\nRESTORE_HOSTS\r\n";
  for (const bool mark : {true, false}) {
    SCOPED_TRACE(mark ? "with a byte-order mark" : "without one");
    auto bytes = utf16Script(script);
    // Without its two mark bytes the resource starts directly with "[". Code that dropped the
    // first unit unconditionally would lose the bracket and with it the block.
    if (!mark) bytes.erase(bytes.begin(), bytes.begin() + 2);
    fake.setResource(u"SCRIPTFILE", u"#161", bytes);
    ControllerParts parts;
    ASSERT_EQ(assemble(parts), 0) << ::testing::PrintToString(boxTexts());
    ASSERT_EQ(parts.detectors.size(), 5u);
    EXPECT_EQ(parts.detectors[4]->baseName(), u"Bom");
  }
}

TEST_F(DetectorSetTest, ResourceTextEndsAtItsFirstNulAndOddByte) {
  auto bytes = utf16Script("[MALWARE Cut.here]\r\nSIGNATURE_FILE " + hexOf(40, 6) + "\r\nSIGNATURE_MEM " +
                           hexOf(40, 7) + "\r\n");
  const auto tail = utf16Script("GARBAGE LINE\r\n");
  // Two zero bytes are one UTF-16 NUL. What follows it must not reach the parser, where the
  // garbage line would be read as part of the block.
  bytes.push_back(0);
  bytes.push_back(0);
  // Skips the two mark bytes that utf16Script put in front of the tail.
  bytes.insert(bytes.end(), tail.begin() + 2, tail.end());
  bytes.push_back(0x41);  // an odd last byte
  fake.setResource(u"SCRIPTFILE", u"#161", bytes);
  ControllerParts parts;
  ASSERT_EQ(assemble(parts), 0) << ::testing::PrintToString(boxTexts());
  EXPECT_EQ(parts.detectors.size(), 5u);

  // An empty resource, half a mark and a mark with no text after it are all taken as no script:
  // the result is 0 and only the four built-ins are there.
  for (const auto& tiny : std::vector<std::vector<std::uint8_t>>{{}, {0xFF}, {0xFF, 0xFE}}) {
    fake.setResource(u"SCRIPTFILE", u"#161", tiny);
    ControllerParts none;
    EXPECT_EQ(assemble(none), 0);
    EXPECT_EQ(none.detectors.size(), 4u);
  }
}

// A block with a name and nothing in it is a parse error. Two boxes follow, one about the error
// and one saying that the start is given up. The parts stay empty on this path, so not even the
// built-ins or scanners are handed back.
TEST_F(DetectorSetTest, ParseErrorStopsStartWithMinusTwenty) {
  fake.setResource(u"SCRIPTFILE", u"#161", utf16Script("[MALWARE a.b]\r\n"));
  ControllerParts parts;
  EXPECT_EQ(assemble(parts), -20);
  const auto boxes = fake.messageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, std::u16string(u"Parse Error"));
  EXPECT_EQ(boxes[1].owner, 0u);
  EXPECT_EQ(boxes[1].text, u"The application will not start until you fix the previous parse error.");
  EXPECT_EQ(boxes[1].caption, std::u16string(u"Error"));
  EXPECT_TRUE(parts.detectors.empty());
  EXPECT_TRUE(parts.scanners.empty());
}

TEST_F(DetectorSetTest, FailedVersionQueryStopsStartWithMinusThree) {
  // A good script is planted so that the version query is the only thing that can fail.
  installEmbeddedScript();
  fake.failVersionQuery();
  ControllerParts parts;
  EXPECT_EQ(assemble(parts), -3);
  const auto boxes = fake.messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, 0u);
  EXPECT_EQ(boxes[0].text, u"error: unable to get OS version information\r\n");
  EXPECT_FALSE(boxes[0].caption.has_value()) << "the system's default caption";
  EXPECT_TRUE(parts.detectors.empty());
  EXPECT_FALSE(parts.administrator);
}

// Repeats the faults of the two tests above with silent set. The return codes must stay -20 and
// -3, since they are all that is left to tell the caller what happened.
TEST_F(DetectorSetTest, SilentStartShowsNoBoxAndGivesTheSameAnswers) {
  // Nobody watches a silent run: a box would wait for a click forever.
  fake.setResource(u"SCRIPTFILE", u"#161", utf16Script("[MALWARE a.b]\r\n"));
  ControllerParts parts;
  EXPECT_EQ(assemble(parts, true), -20);
  // Replaces the faulty script, so that the second result comes from the version query alone.
  installEmbeddedScript();
  fake.failVersionQuery();
  EXPECT_EQ(assemble(parts, true), -3);
  EXPECT_TRUE(fake.messageBoxes().empty()) << ::testing::PrintToString(boxTexts());
}

// The first test gets true from the fake's default user, so the false here comes from setUser.
// Lacking administrator rights does not stop the start: the result is still 0.
TEST_F(DetectorSetTest, AdministratorAnswerIsKept) {
  fake.setUser(u"tester", 1, true);
  ControllerParts parts;
  ASSERT_EQ(assemble(parts), 0);
  EXPECT_FALSE(parts.administrator);
}

}  // namespace
}  // namespace purgant::testing
