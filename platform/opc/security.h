// OPC Security: the NT-account and the private (user and password) logon of
// an OPC server object.
#pragma once

#include "platform/win.h"

struct IOPCSecurityNT : IUnknown {
  virtual HRESULT IsAvailableNT(BOOL* pbAvailable) = 0;
  virtual HRESULT QueryMinImpersonationLevel(DWORD* pdwMinImpLevel) = 0;
  virtual HRESULT ChangeUser() = 0;

 protected:
  ~IOPCSecurityNT() = default;
};
inline constexpr IID IID_IOPCSecurityNT = {
    0x7AA83A01, 0x6C77, 0x11D3, {0x84, 0xF9, 0x00, 0x00, 0x86, 0x30, 0xA3, 0x8B}};

struct IOPCSecurityPrivate : IUnknown {
  virtual HRESULT IsAvailablePriv(BOOL* pbAvailable) = 0;
  virtual HRESULT Logon(LPCWSTR szUserID, LPCWSTR szPassword) = 0;
  virtual HRESULT Logoff() = 0;

 protected:
  ~IOPCSecurityPrivate() = default;
};
inline constexpr IID IID_IOPCSecurityPrivate = {
    0x7AA83A02, 0x6C77, 0x11D3, {0x84, 0xF9, 0x00, 0x00, 0x86, 0x30, 0xA3, 0x8B}};
