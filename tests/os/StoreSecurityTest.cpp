// The store's security descriptor as NTFS keeps it: owned by Administrators, full control
// for SYSTEM and Administrators only (passed on to folders and files below), not inherited.
#include <gtest/gtest.h>

#include "os/StoreSecurity.h"
#include "support/SecurityText.h"

namespace purgant::testing {
namespace {

TEST(StoreSecurity, OwnerAdministratorsAndAProtectedDaclForSystemAndAdministratorsOnly) {
  const std::vector<std::uint8_t> descriptor = os::storeSecurityDescriptor();
  EXPECT_EQ(securityText(descriptor),
            "O:S-1-5-32-544 G:S-1-5-32-544 D:P(A;3;0x1f01ff;S-1-5-18)(A;3;0x1f01ff;S-1-5-32-544)");
  // Self-relative, with a DACL and SE_DACL_PROTECTED, and nothing after the DACL.
  ASSERT_GE(descriptor.size(), 20u);
  EXPECT_EQ(descriptor[2] | (descriptor[3] << 8), 0x8000 | 0x1000 | 0x0004);
  const std::size_t dacl = descriptor[16] | (descriptor[17] << 8);
  EXPECT_EQ(dacl % 4, 0u);
  EXPECT_EQ(dacl + (descriptor[dacl + 2] | (descriptor[dacl + 3] << 8)), descriptor.size());
}

TEST(StoreSecurity, TheTextOfADescriptorTellsWhatIsWrongWithIt) {
  std::vector<std::uint8_t> descriptor = os::storeSecurityDescriptor();
  descriptor.resize(descriptor.size() - 1);  // the last entry cut short
  EXPECT_EQ(securityText(descriptor), "bad: DACL");
  descriptor = os::storeSecurityDescriptor();
  descriptor[3] &= 0xEF;  // SE_DACL_PROTECTED (0x1000) cleared: inherited
  EXPECT_EQ(securityText(descriptor).find("D:P"), std::string::npos);
}

}  // namespace
}  // namespace purgant::testing
