// GUID texts: StringFromGUID2, StringFromCLSID, StringFromIID, CLSIDFromString
// and IIDFromString.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/com/com.h"
#include "platform/com/runtime.h"

namespace kxcom {

namespace {

// Counts 32 hex digits, four hyphens and two braces but not the terminator, so buffers are
// declared with one more.
constexpr std::size_t kGuidTextLength = 38;

// Gives -1 for a character that is no hex digit, because 0 is itself a valid digit value.
int hexValue(OLECHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[at]; false on anything else.
bool readHex(LPCOLESTR text, std::size_t at, int digits, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = hexValue(text[at + i]);
    if (v < 0) return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 0x1F. Eight digits fill
    // the 32 bits exactly, so no caller can shift a digit out.
    value = (value << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

}  // namespace

std::wstring guidText(REFGUID g) {
  wchar_t text[kGuidTextLength + 1];
  // The casts match %X, which takes an unsigned int whatever type the GUID fields have. The first
  // two bytes of Data4 form the fourth group and the other six the last.
  std::swprintf(text, kGuidTextLength + 1, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The output is written only after the whole text has been read, so a failed parse leaves the
// caller's GUID as it was.
bool parseGuidText(LPCOLESTR text, GUID& guid) {
  if (!text) return false;
  // Stop at the first character past the expected length rather than run
  // std::wcslen over a text that may not be terminated where we think.
  std::size_t length = 0;
  while (length <= kGuidTextLength && text[length] != L'\0') ++length;
  // The loop ends at 39 for any longer text, so this one comparison turns away both short and long
  // input. It also makes the fixed indexes below valid.
  if (length != kGuidTextLength) return false;
  if (text[0] != L'{' || text[9] != L'-' || text[14] != L'-' || text[19] != L'-' || text[24] != L'-' ||
      text[37] != L'}')
    return false;
  std::uint32_t data1, data2, data3, byte;
  if (!readHex(text, 1, 8, data1) || !readHex(text, 10, 4, data2) || !readHex(text, 15, 4, data3)) return false;
  GUID parsed{};
  parsed.Data1 = data1;
  parsed.Data2 = static_cast<WORD>(data2);
  parsed.Data3 = static_cast<WORD>(data3);
  // Offsets of the byte pairs in the text. They step by two, except from 22 to 25, where the
  // hyphen at 24 is skipped.
  static constexpr std::size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!readHex(text, kByteAt[i], 2, byte)) return false;
    parsed.Data4[i] = static_cast<BYTE>(byte);
  }
  guid = parsed;
  return true;
}

// On success the caller owns the copy and frees it with CoTaskMemFree; when the allocation fails,
// *out is null.
HRESULT toTaskMemText(const std::wstring& text, LPOLESTR* out) {
  const SIZE_T bytes = (text.size() + 1) * sizeof(OLECHAR);
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  *out = copy;
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), bytes);
  return S_OK;
}

}  // namespace kxcom

// Returns the characters written, terminator included. A buffer shorter than 39 gets 0 and is left
// untouched rather than given a cut-off text.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  constexpr int kCount = 39;  // with the terminator
  if (!lpsz || cchMax < kCount) return 0;
  const std::wstring text = kxcom::guidText(rguid);
  std::wmemcpy(lpsz, text.c_str(), kCount);
  return kCount;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (!lplpsz) return E_INVALIDARG;
  return kxcom::toTaskMemText(kxcom::guidText(rclsid), lplpsz);
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  // Windows answers a null text with CLSID_NULL.
  if (!lpsz) {
    *pclsid = CLSID_NULL;
    return S_OK;
  }
  // The opening brace alone decides the route: a malformed braced text fails here and is not tried
  // as a ProgID.
  if (lpsz[0] == L'{') return kxcom::parseGuidText(lpsz, *pclsid) ? S_OK : CO_E_CLASSSTRING;
  // Anything not braced is taken as a ProgID, as Windows does.
  const HRESULT hr = CLSIDFromProgID(lpsz, pclsid);
  return hr == REGDB_E_CLASSNOTREG ? CO_E_CLASSSTRING : hr;
}

// Unlike CLSIDFromString, this takes no ProgID, and a malformed text gives E_INVALIDARG rather
// than CO_E_CLASSSTRING.
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  if (!lpsz) {
    *lpiid = IID_NULL;
    return S_OK;
  }
  return kxcom::parseGuidText(lpsz, *lpiid) ? S_OK : E_INVALIDARG;
}
