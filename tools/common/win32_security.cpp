// SPDX-License-Identifier: Apache-2.0
#include "win32_security.h"

#include <aclapi.h>
#include <sddl.h>

namespace tavor::tools::win32 {

namespace {

// Another's access that makes a file not private: its data, its access list
// or its owner.
constexpr ACCESS_MASK kFileAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                    GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
// And a folder: its entries, its access list or its owner.
constexpr ACCESS_MASK kFolderAccess = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Returns a copy of the SID's bytes, or an empty vector on failure, which both callers test for
// before they use it.
std::vector<BYTE> CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This first call has no buffer and serves to learn the size; a size still 0 afterwards skips
  // the real query.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  std::vector<BYTE> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // The SID pointer leads into `buffer`, which ends with this function, so the bytes are copied
    // out.
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const BYTE* bytes = static_cast<const BYTE*>(user);
    sid.assign(bytes, bytes + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// SYSTEM and the Administrators group.
bool IsTrustedAnyway(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) != FALSE || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != FALSE;
}

// The account's name ("Everyone", "DESK\\guest"), else its SID.
std::string SidText(PSID sid) {
  char name[256];
  char domain[256];
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return domain_size > 0 && domain[0] != '\0' ? std::string(domain) + "\\" + name : std::string(name);
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "another account";
  std::string result = text;
  LocalFree(text);
  return result;
}

}  // namespace

std::wstring Wide(const std::string& text) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here. The
  // lengths passed below are explicit, so no terminator ends up in the result.
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(std::size_t(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), wide.data(), size);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(std::size_t(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// The system allocates the message, hence the pointer's own address in the call and the LocalFree.
// Trailing periods, blanks and line ends are cut so that the text fits inside a sentence: "Access
// is denied." loses its period. A code without a message gives "error 1234".
std::string ErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "";
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}

// The descriptor holds pointers to user_ and list_, and attributes_ points to the descriptor, so
// the members must stay in place as long as the attributes are in use. Either early return skips
// the assignments to made_ and attributes_.
PrivateSecurity::PrivateSecurity() : user_(CurrentUser()) {
  if (user_.empty()) return;
  const PSID user = user_.data();
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(user);
  if (SetEntriesInAclW(1, &entry, nullptr, &list_) != ERROR_SUCCESS) return;
  // Initialization has to come first, as it clears the descriptor. The protected flag keeps the
  // parent folder's inheritable entries out, leaving the one entry for the user.
  made_ = InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorOwner(&descriptor_, user, FALSE) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, list_, FALSE) &&
          SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
}

PrivateSecurity::~PrivateSecurity() {
  // SetEntriesInAclW allocated the list; the descriptor must not be used after this.
  if (list_ != nullptr) LocalFree(list_);
}

// An empty result means private; otherwise it is the reason, worded to follow the name of the
// object. Failing to find the user or read the list counts as not private.
std::string WhyNotPrivate(HANDLE handle, bool folder) {
  std::vector<BYTE> user = CurrentUser();
  if (user.empty()) return "the current user is not known";
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &list, nullptr, &descriptor);
      error != ERROR_SUCCESS) {
    return "its access list cannot be read: " + ErrorText(error);
  }
  std::string why;
  // A folder may also belong to SYSTEM or the Administrators group; a file must belong to the
  // user.
  if (owner == nullptr || (!EqualSid(owner, user.data()) && !(folder && IsTrustedAnyway(owner)))) {
    why = "it belongs to another user";
  } else if (list == nullptr) {
    why = "it has no access list, so everyone may open it";
  } else {
    const ACCESS_MASK others = folder ? kFolderAccess : kFileAccess;
    for (DWORD i = 0; i < list->AceCount && why.empty(); ++i) {
      ACE_HEADER* header = nullptr;
      // Entries of other types, such as denials, are passed over, and an inherit-only entry
      // applies to children, not to this object.
      if (!GetAce(list, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
          (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
        continue;
      }
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      const PSID who = &allowed->SidStart;
      // Rights outside the mask do not matter: an entry that lets everyone list a folder passes,
      // one that lets them add files does not.
      if (EqualSid(who, user.data()) || IsTrustedAnyway(who) || (allowed->Mask & others) == 0) continue;
      why = std::string("its access list lets ") + SidText(who) + (folder ? " change it" : " read or write it");
    }
  }
  // owner, list and the SIDs in it all lie inside this block, so it is freed after SidText has
  // run.
  LocalFree(descriptor);
  return why;
}

}  // namespace tavor::tools::win32
