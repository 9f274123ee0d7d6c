// Test support: the security another user's program gives an object it makes.
#pragma once

#include <windows.h>
#include <sddl.h>

#include "Objects.h"

// Owned by another user, with the access list dacl. The owner's own rights go with that user, as
// they would on a machine with two users.
class TOtherUsersSecurity {
 public:
  explicit TOtherUsersSecurity(PACL dacl) {
    if (!ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1001", &owner_)) return;
    InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl, FALSE);
    SetSecurityDescriptorOwner(&descriptor_, owner_, FALSE);
  }
  ~TOtherUsersSecurity() { LocalFree(owner_); }
  TOtherUsersSecurity(const TOtherUsersSecurity&) = delete;
  TOtherUsersSecurity& operator=(const TOtherUsersSecurity&) = delete;
  SECURITY_ATTRIBUTES* Attributes() { return owner_ ? &attributes_ : nullptr; }

 private:
  PSID owner_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
};

// The access list of the product's shared security.
inline PACL SharedAcl() {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorDacl(GetSharedSecurityDescriptor(), &present, &acl, &defaulted);
  return acl;
}
