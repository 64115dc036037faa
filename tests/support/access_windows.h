// Who may open a file on Windows: its access list as the tests read it.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <set>
#include <string>

namespace testsupport {

// The access list of the file at path: whether it is protected from its
// folder's, and the accounts it allows, as SID strings.
struct Access {
  bool ok = false, isProtected = false;
  std::set<std::string> allowed;
};

inline Access accessOf(const std::string& path) {
  Access a;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return a;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  a.ok = GetSecurityDescriptorControl(sd, &control, &revision) && dacl != nullptr;
  a.isProtected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; a.ok && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    char* sid = nullptr;
    if (ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid)) {
      a.allowed.insert(sid);
      LocalFree(sid);
    }
  }
  LocalFree(sd);
  return a;
}

inline std::string currentUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  alignas(TOKEN_USER) char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD len = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
  CloseHandle(token);
  char* sid = nullptr;
  if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return "";
  std::string out = sid;
  LocalFree(sid);
  return out;
}

// Wine keeps a file's access list as Unix permission bits and gives back
// one built from them: the accounts hold, a protected list does not.
inline bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace testsupport
