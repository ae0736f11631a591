// Data protection for the current user (stored passwords). Blobs are sealed
// with an authenticated cipher under a random per-user key kept in the file
// "protect.key" (mode 0600) beside the registry files; a blob that was
// changed, sealed under another key or with other entropy fails to unprotect.
// Nothing is ever stored or returned in clear text in place of a blob.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;
using PDATA_BLOB = DATA_BLOB*;

struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
};
using PCRYPTPROTECT_PROMPTSTRUCT = CRYPTPROTECT_PROMPTSTRUCT*;

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
constexpr DWORD CRYPTPROTECT_CRED_SYNC = 0x8;
constexpr DWORD CRYPTPROTECT_AUDIT = 0x10;
constexpr DWORD CRYPTPROTECT_NO_RECOVERY = 0x20;
constexpr DWORD CRYPTPROTECT_VERIFY_PROTECTION = 0x40;

constexpr DWORD CRYPTPROTECT_PROMPT_ON_UNPROTECT = 0x1;
constexpr DWORD CRYPTPROTECT_PROMPT_ON_PROTECT = 0x2;

// The output blob's pbData is allocated with LocalAlloc; free it with
// LocalFree. FALSE with GetLastError on failure: ERROR_INVALID_PARAMETER for
// bad arguments, ERROR_NOT_SUPPORTED for CRYPTPROTECT_LOCAL_MACHINE (there is
// no machine key), ERROR_ACCESS_DENIED when the key file is readable by
// others or not the user's own (it is then left alone, not replaced, so
// that blobs sealed under it are not lost), ERROR_INVALID_DATA for a key file
// of the wrong size, other Win32 codes for file errors.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                      CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);
// ppszDataDescr, when given, receives the description (LocalAlloc, LocalFree
// it). A blob that does not authenticate fails with ERROR_INVALID_DATA. No
// key file yet means no blob can be ours: ERROR_INVALID_DATA too, and no key
// is created.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                        CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);
