// BSTRs live in plain malloc blocks: a DWORD byte count, the characters, and a
// wide null. No cache, so that AddressSanitizer sees every allocation and free.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/oleauto.h"

namespace {

constexpr std::size_t kPrefix = sizeof(DWORD);
static_assert(kPrefix % alignof(DWORD) == 0 && kPrefix % alignof(OLECHAR) == 0);

DWORD* headerOf(BSTR text) { return reinterpret_cast<DWORD*>(reinterpret_cast<char*>(text) - kPrefix); }

// Room for `bytes` rounded up to whole characters plus a wide null, so that a
// byte count that is no multiple of the character size still ends in a full
// null character.
BSTR allocateBytes(std::size_t bytes) {
  constexpr std::size_t limit = std::numeric_limits<DWORD>::max() - 2 * sizeof(OLECHAR) - kPrefix;
  if (bytes > limit) return nullptr;
  std::size_t rounded = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) * sizeof(OLECHAR);
  std::size_t total = kPrefix + rounded + sizeof(OLECHAR);
  auto* block = static_cast<char*>(std::malloc(total));
  if (!block) return nullptr;
  *reinterpret_cast<DWORD*>(block) = static_cast<DWORD>(bytes);
  std::memset(block + kPrefix + bytes, 0, total - kPrefix - bytes);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

}  // namespace

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
  BSTR text = allocateBytes(len);
  if (!text) return nullptr;
  if (psz)
    std::memcpy(text, psz, len);
  else
    std::memset(text, 0, len);
  return text;
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui > std::numeric_limits<DWORD>::max() / sizeof(OLECHAR)) return nullptr;
  BSTR text = allocateBytes(std::size_t{ui} * sizeof(OLECHAR));
  if (!text) return nullptr;
  if (strIn)
    std::memcpy(text, strIn, std::size_t{ui} * sizeof(OLECHAR));
  else
    std::memset(text, 0, std::size_t{ui} * sizeof(OLECHAR));
  return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  std::size_t length = std::wcslen(psz);
  if (length > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(length));
}

// The new text is made before the old one is freed, so a source pointing into
// the old text stays readable.
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  BSTR fresh = nullptr;
  if (psz) {
    fresh = SysAllocString(psz);
    if (!fresh) return FALSE;
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

// As on Windows, a null source keeps the old characters (as far as they reach).
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  BSTR fresh = SysAllocStringLen(nullptr, len);
  if (!fresh) return FALSE;
  if (psz) {
    std::memmove(fresh, psz, std::size_t{len} * sizeof(OLECHAR));
  } else if (*pbstr) {
    UINT keep = SysStringByteLen(*pbstr);
    if (keep > len * sizeof(OLECHAR)) keep = len * sizeof(OLECHAR);
    std::memcpy(fresh, *pbstr, keep);
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(headerOf(bstrString));
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? *headerOf(bstr) : 0; }

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }
