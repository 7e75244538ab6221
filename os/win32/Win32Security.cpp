// FileApi on Win32, the parts about file security: folders and files created with the
// quarantine's administrators-only descriptor, objects opened as themselves (a reparse point
// is not followed), and their attributes, owner and DACL read from the open handle.
//
// The security functions are looked up in ADVAPI32.DLL at run time: Windows 9x/ME has no
// file security (its ADVAPI32 lacks them or answers ERROR_CALL_NOT_IMPLEMENTED), NT 4.0
// lacks SetSecurityDescriptorControl; the program must start on all of them.
#include "os/win32/Win32Os.h"
#include "os/win32/Win32Security.h"
#include "os/win32/Win32Support.h"

#include <aclapi.h>

#include <cstring>
#include <type_traits>

namespace purgant::os {
using namespace win32;

namespace {

struct SecurityFunctions {
  using AllocateSid = BOOL(WINAPI*)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                    DWORD, PSID*);
  using FreeSid = PVOID(WINAPI*)(PSID);
  using SidEqual = BOOL(WINAPI*)(PSID, PSID);
  using GetInfo = DWORD(WINAPI*)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                 PSECURITY_DESCRIPTOR*);
  using AclInit = BOOL(WINAPI*)(PACL, DWORD, DWORD);
  using AddAllowed = BOOL(WINAPI*)(PACL, DWORD, DWORD, PSID);
  using AddAllowedEx = BOOL(WINAPI*)(PACL, DWORD, DWORD, DWORD, PSID);
  using DescriptorInit = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, DWORD);
  using SetOwner = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, PSID, BOOL);
  using SetDacl = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL);
  using SetControl = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL, SECURITY_DESCRIPTOR_CONTROL);
  using GetLength = DWORD(WINAPI*)(PSID);

  AllocateSid allocateSid = nullptr;
  FreeSid freeSid = nullptr;
  SidEqual sidEqual = nullptr;
  GetInfo getInfo = nullptr;
  AclInit aclInit = nullptr;
  AddAllowed addAllowed = nullptr;
  AddAllowedEx addAllowedEx = nullptr;  // Windows 2000 and later
  DescriptorInit descriptorInit = nullptr;
  SetOwner setOwner = nullptr;
  SetDacl setDacl = nullptr;
  SetControl setControl = nullptr;  // Windows 2000 and later
  GetLength sidLength = nullptr;
  bool nt = false;

  bool complete() const {
    return nt && allocateSid && freeSid && sidEqual && getInfo && aclInit && addAllowed && descriptorInit && setOwner &&
           setDacl && sidLength;
  }
};

const SecurityFunctions& security() {
  static const SecurityFunctions functions = [] {
    SecurityFunctions f;
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    f.nt = GetVersionExW(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
    // Loaded with the program (it imports ADVAPI32.DLL): never looked up in the search order.
    const HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    if (!advapi) return f;
    const auto find = [&](auto& pointer, const char* name) {
      pointer = entryPoint<std::remove_reference_t<decltype(pointer)>>(
          reinterpret_cast<ProcAddress>(GetProcAddress(advapi, name)));
    };
    find(f.allocateSid, "AllocateAndInitializeSid");
    find(f.freeSid, "FreeSid");
    find(f.sidEqual, "EqualSid");
    find(f.getInfo, "GetSecurityInfo");
    find(f.aclInit, "InitializeAcl");
    find(f.addAllowed, "AddAccessAllowedAce");
    find(f.addAllowedEx, "AddAccessAllowedAceEx");
    find(f.descriptorInit, "InitializeSecurityDescriptor");
    find(f.setOwner, "SetSecurityDescriptorOwner");
    find(f.setDacl, "SetSecurityDescriptorDacl");
    find(f.setControl, "SetSecurityDescriptorControl");
    find(f.sidLength, "GetLengthSid");
    return f;
  }();
  return functions;
}

// A well-known SID of the NT authority, freed with the object.
class NtSid {
 public:
  NtSid(DWORD first, DWORD second, BYTE count) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    const auto& f = security();
    if (f.complete() && !f.allocateSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, &sid_)) sid_ = nullptr;
  }
  ~NtSid() {
    if (sid_) security().freeSid(sid_);
  }
  NtSid(const NtSid&) = delete;
  NtSid& operator=(const NtSid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

NtSid& administratorsSid() {
  static NtSid sid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2);
  return sid;
}
NtSid& systemSid() {
  static NtSid sid(SECURITY_LOCAL_SYSTEM_RID, 0, 1);
  return sid;
}

Trustee trusteeOf(PSID sid) {
  const auto& f = security();
  if (!sid) return Trustee::other;
  if (administratorsSid().get() && f.sidEqual(sid, administratorsSid().get())) return Trustee::administrators;
  if (systemSid().get() && f.sidEqual(sid, systemSid().get())) return Trustee::system;
  return Trustee::other;
}

}  // namespace

namespace win32 {

AdminOnlyDescriptor::AdminOnlyDescriptor() {
  const auto& f = security();
  PSID admins = administratorsSid().get();
  PSID system = systemSid().get();
  if (!f.complete() || !admins || !system) return;
  const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + f.sidLength(admins) +
                        f.sidLength(system);
  acl_.assign(aclSize, 0);
  descriptor_.assign(SECURITY_DESCRIPTOR_MIN_LENGTH, 0);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  PSECURITY_DESCRIPTOR descriptor = descriptor_.data();
  // Full control, also for what is created below (object and container inherit; NT 4.0
  // lacks the call that sets the flags, and every object of the store gets this descriptor
  // explicitly anyway).
  const auto allow = [&](PSID sid) {
    return f.addAllowedEx ? f.addAllowedEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                           FILE_ALL_ACCESS, sid)
                          : f.addAllowed(acl, ACL_REVISION, FILE_ALL_ACCESS, sid);
  };
  const bool built = f.aclInit(acl, aclSize, ACL_REVISION) && allow(system) && allow(admins) &&
                     f.descriptorInit(descriptor, SECURITY_DESCRIPTOR_REVISION) && f.setOwner(descriptor, admins, FALSE) &&
                     f.setDacl(descriptor, TRUE, acl, FALSE);
  if (!built) return;
  // Not inherited from the parent (Windows 2000 and later; NT 4.0 has no automatic inheritance).
  if (f.setControl) f.setControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor;
  attributes_.bInheritHandle = FALSE;
  valid_ = true;
}

}  // namespace win32

bool Win32Os::createAdminOnlyDirectory(std::u16string_view path) {
  AdminOnlyDescriptor descriptor;
  return CreateDirectoryW(wide(path).c_str(), descriptor.attributes()) != 0;
}

Handle Win32Os::openObject(std::u16string_view path) {
  // FILE_LIST_DIRECTORY (a data right) makes the open take part in the sharing checks, so
  // that leaving out FILE_SHARE_DELETE keeps others from renaming or deleting the object.
  return toHandle(CreateFileW(wide(path).c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::uint32_t Win32Os::objectAttributes(Handle object) {
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!GetFileInformationByHandle(toNative(object), &information)) return INVALID_FILE_ATTRIBUTES;
  return information.dwFileAttributes;
}

std::optional<ObjectSecurity> Win32Os::objectSecurity(Handle object) {
  const auto& f = security();
  if (!f.complete()) return std::nullopt;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (f.getInfo(toNative(object), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  ObjectSecurity out;
  out.owner = trusteeOf(owner);
  out.nullDacl = dacl == nullptr;
  if (dacl) {
    // The entries are read in place: each begins with an ACE_HEADER; allowed and denied
    // entries of the basic kinds carry their mask and SID at the same offsets.
    const BYTE* at = reinterpret_cast<const BYTE*>(dacl) + sizeof(ACL);
    const BYTE* end = reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize;
    for (WORD i = 0; i < dacl->AceCount && at + sizeof(ACE_HEADER) <= end; ++i) {
      ACE_HEADER header;
      std::memcpy(&header, at, sizeof header);
      if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > end) break;
      AccessEntry entry;
      entry.inheritOnly = (header.AceFlags & INHERIT_ONLY_ACE) != 0;
      if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(at);
        entry.allow = header.AceType == ACCESS_ALLOWED_ACE_TYPE;
        entry.mask = ace->Mask;
        entry.trustee = trusteeOf(const_cast<DWORD*>(&ace->SidStart));
      } else {
        // An entry of another kind (object, callback, ...) is counted as one that may
        // grant every right to someone else: the check refuses what it cannot read.
        entry.allow = true;
        entry.mask = GENERIC_ALL;
        entry.trustee = Trustee::other;
      }
      out.entries.push_back(entry);
      at += header.AceSize;
    }
  }
  LocalFree(descriptor);
  return out;
}

}  // namespace purgant::os
