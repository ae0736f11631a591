#include "common/KXCmnTP_Marshaler.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/KXCmnDateTime.h"
#include "common/KXCmnList.h"
#include "common/KXCmnVariant.h"
#include "platform/win/utf.h"

namespace {

constexpr DWORD kObjectType = KXCMN_OBJTYPE_OTHER;
constexpr ULONGLONG kAllOnes = 0xFFFFFFFFFFFFFFFFULL;
// The DATE of 1 January 1601 00:00, the earliest a FILETIME can hold.
constexpr DATE kFirstFileTimeDate = -109205.0;
constexpr DWORD kMinimumCapacity = 16;

DWORD effectiveAlignment(DWORD size, DWORD alignment) {
  if (alignment == 0) alignment = size;
  if (alignment > 4) alignment = 4;
  if (alignment == 0 || alignment == 3) alignment = 1;
  return alignment;
}

ULONGLONG alignUp(ULONGLONG position, DWORD alignment) {
  return (position + alignment - 1) / alignment * alignment;
}

void putBigEndian(BYTE* target, ULONGLONG value, DWORD size) {
  for (DWORD i = 0; i < size; ++i) target[i] = static_cast<BYTE>(value >> (8 * (size - 1 - i)));
}

ULONGLONG getBigEndian(const BYTE* source, DWORD size) {
  ULONGLONG value = 0;
  for (DWORD i = 0; i < size; ++i) value = (value << 8) | source[i];
  return value;
}

// The element types that have an encoding of their own.
bool isWireElementType(VARTYPE type) {
  switch (type) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR:
    case VT_BOOL: case VT_VARIANT: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8:
    case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// The size of one element as Windows stores it (and the peer expects it);
// 0 for a type without one.
DWORD windowsElementSize(VARTYPE type) {
  switch (type) {
    case VT_I1: case VT_UI1:
      return 1;
    case VT_I2: case VT_BOOL: case VT_UI2:
      return 2;
    case VT_I4: case VT_R4: case VT_UI4: case VT_INT: case VT_UINT: case VT_BSTR:
      return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8:
      return 8;
    case VT_VARIANT:
      return 16;
    default:
      return 0;
  }
}

// The fewest wire bytes one element takes, so that a count can be checked
// against what is left of the message before anything is allocated for it.
DWORD minimumWireSize(VARTYPE type) {
  switch (type) {
    case VT_I1: case VT_UI1:
      return 1;
    case VT_I2: case VT_BOOL: case VT_UI2: case VT_VARIANT:
      return 2;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8:
      return 8;
    default:
      return 4;
  }
}

// The element type the writer announces for an array (see marshalSafeArray).
VARTYPE chooseElementType(const SAFEARRAY* array, VARTYPE requested) {
  // Interface and record arrays hold pointers: their bits mean nothing to the
  // peer and would disclose our addresses, so they go as "no array".
  if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH | FADF_RECORD)) return VT_EMPTY;
  const bool bstrs = (array->fFeatures & FADF_BSTR) != 0;
  const bool variants = (array->fFeatures & FADF_VARIANT) != 0;
  // A BSTR is a 4-byte pointer on the peer's side, whatever it is here.
  const DWORD size = bstrs ? 4 : array->cbElements;
  if (requested == VT_BSTR) {
    if (bstrs) return VT_BSTR;
  } else if (requested == VT_VARIANT) {
    if (variants && size == 16) return VT_VARIANT;
  } else if (!bstrs && !variants && isWireElementType(requested) && windowsElementSize(requested) == size) {
    // Only plain values may be taken as numbers: the cells of a BSTR or
    // VARIANT array are pointers and tagged values.
    return requested;
  }
  switch (size) {
    case 1: return VT_UI1;
    case 2: return VT_I2;
    case 4: return bstrs ? VT_BSTR : VT_I4;
    case 8: return VT_R8;
    case 16: return variants ? VT_VARIANT : VT_EMPTY;
    default: return VT_EMPTY;
  }
}

// The array forms a VARIANT may carry on the wire: VT_ARRAY alone, without
// VT_BYREF (whose parray would be a SAFEARRAY**) or VT_VECTOR.
bool isArrayType(VARTYPE vt) { return (vt & ~VT_TYPEMASK) == VT_ARRAY; }

// A null array keeps the VARIANT's own type when a VARIANT may hold it.
bool isValidArrayBase(VARTYPE base) { return base >= VT_I2 && base <= VT_UINT && base != 15; }

}  // namespace

BOOL isTPMessageLengthAllowed(DWORD declaredLength) {
  return declaredLength <= KXCMN_TP_MAX_MESSAGE_LENGTH ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Writer

KXCmnTP_Marshaler::KXCmnTP_Marshaler(WORD options) : KXCmnObject(kObjectType), m_options(options) {}

KXCmnTP_Marshaler::~KXCmnTP_Marshaler() { std::free(m_buffer); }

BOOL KXCmnTP_Marshaler::reset(DWORD size) {
  std::free(m_buffer);
  m_buffer = nullptr;
  m_capacity = 0;
  m_position = 0;
  m_length = 0;
  m_lastOffset = 0;
  if (size > KXCMN_TP_MAX_MESSAGE_LENGTH) size = KXCMN_TP_MAX_MESSAGE_LENGTH;
  if (size < kMinimumCapacity) size = kMinimumCapacity;
  // Zero-filled, so that padding goes out as zero bytes.
  m_buffer = static_cast<BYTE*>(std::calloc(size, 1));
  if (!m_buffer) return FALSE;
  m_capacity = size;
  return TRUE;
}

void KXCmnTP_Marshaler::fail() {
  std::free(m_buffer);
  m_buffer = nullptr;
  m_capacity = 0;
}

BOOL KXCmnTP_Marshaler::prepareWrite(DWORD size, DWORD alignment) {
  if (!m_buffer) return FALSE;
  alignment = effectiveAlignment(size, alignment);
  const ULONGLONG offset = alignUp(m_position, alignment);
  const ULONGLONG end = offset + size;
  // A message the peer would refuse is as incomplete as one we had no memory
  // for.
  if (end > KXCMN_TP_MAX_MESSAGE_LENGTH) {
    fail();
    return FALSE;
  }
  if (end > m_capacity) {
    ULONGLONG grown = end * 2;
    if (grown > KXCMN_TP_MAX_MESSAGE_LENGTH) grown = KXCMN_TP_MAX_MESSAGE_LENGTH;
    auto* buffer = static_cast<BYTE*>(std::realloc(m_buffer, grown));
    if (!buffer) {
      fail();
      return FALSE;
    }
    std::memset(buffer + m_capacity, 0, grown - m_capacity);
    m_buffer = buffer;
    m_capacity = static_cast<DWORD>(grown);
  }
  m_lastOffset = static_cast<DWORD>(offset);
  m_position = static_cast<DWORD>(end);
  if (m_position > m_length) m_length = m_position;
  return TRUE;
}

BOOL KXCmnTP_Marshaler::marshalBYTE(BYTE value) {
  if (!prepareWrite(1, 1)) return FALSE;
  m_buffer[m_lastOffset] = value;
  return TRUE;
}

BOOL KXCmnTP_Marshaler::marshalWORD(WORD value) {
  if (!prepareWrite(2, 2)) return FALSE;
  putBigEndian(m_buffer + m_lastOffset, value, 2);
  return TRUE;
}

BOOL KXCmnTP_Marshaler::marshalDWORD(DWORD value) {
  if (!prepareWrite(4, 4)) return FALSE;
  putBigEndian(m_buffer + m_lastOffset, value, 4);
  return TRUE;
}

BOOL KXCmnTP_Marshaler::marshalInt64(DWORD low, DWORD high) {
  if (!prepareWrite(8, 4)) return FALSE;
  putBigEndian(m_buffer + m_lastOffset, high, 4);
  putBigEndian(m_buffer + m_lastOffset + 4, low, 4);
  return TRUE;
}

BOOL KXCmnTP_Marshaler::marshalBytes(const void* bytes, DWORD count) {
  if (!prepareWrite(count, 1)) return FALSE;
  if (count) std::memcpy(m_buffer + m_lastOffset, bytes, count);
  return TRUE;
}

BOOL KXCmnTP_Marshaler::marshalDateTime(const FILETIME& time) {
  const ULONGLONG value = kxwin::fileTimeToUInt64(time);
  const ULONGLONG wire = value == 0 ? kAllOnes : value / 10;
  return marshalInt64(static_cast<DWORD>(wire), static_cast<DWORD>(wire >> 32));
}

BOOL KXCmnTP_Marshaler::marshalDATE(DATE date) {
  // fromDATE leaves 0 for a DATE it cannot convert, and 0 goes as all ones.
  KXCmnDateTime time;
  time.fromDATE(&date);
  return marshalDateTime(time.getFileTime());
}

BOOL KXCmnTP_Marshaler::marshalString(const wchar_t* text) {
  return marshalText(text, text ? std::wcslen(text) : 0);
}

BOOL KXCmnTP_Marshaler::marshalBSTR(BSTR text) { return marshalText(text, text ? SysStringLen(text) : 0); }

BOOL KXCmnTP_Marshaler::marshalText(const wchar_t* text, size_t count) {
  // wchar_t holds UTF-32 here: the peer's UTF-16 is made explicitly, with
  // surrogate pairs, and sent little-endian as Windows keeps it in memory.
  try {
    const std::wstring_view view(text ? text : L"", count);
    if (m_options & KXCMN_TP_OPTION_UTF16) {
      const std::u16string units = kxwin::toUtf16(view);
      const ULONGLONG bytes = ULONGLONG{units.size()} * 2;
      if (bytes > KXCMN_TP_MAX_MESSAGE_LENGTH) {
        fail();
        return FALSE;
      }
      if (!marshalDWORD(static_cast<DWORD>(bytes)) || !prepareWrite(static_cast<DWORD>(bytes), 1)) return FALSE;
      BYTE* target = m_buffer + m_lastOffset;
      for (char16_t unit : units) {
        *target++ = static_cast<BYTE>(unit);
        *target++ = static_cast<BYTE>(unit >> 8);
      }
      return TRUE;
    }
    const std::string bytes = kxwin::toUtf8(view);
    if (bytes.size() > KXCMN_TP_MAX_MESSAGE_LENGTH) {
      fail();
      return FALSE;
    }
    return marshalDWORD(static_cast<DWORD>(bytes.size())) &&
           marshalBytes(bytes.data(), static_cast<DWORD>(bytes.size()));
  } catch (const std::bad_alloc&) {
    return marshalDWORD(0);
  }
}

BOOL KXCmnTP_Marshaler::marshalVariant(const VARIANT* value) {
  if (!value) return marshalWORD(VT_EMPTY);
  const VARTYPE vt = value->vt;
  if (!marshalWORD(vt)) return FALSE;
  if (isArrayType(vt)) return marshalSafeArray(value->parray, vt & VT_TYPEMASK);
  switch (vt) {
    case VT_EMPTY:
      return TRUE;
    case VT_I2: case VT_BOOL: case VT_UI2:
      return marshalWORD(value->uiVal);
    case VT_I4: case VT_R4: case VT_UI4: case VT_INT: case VT_UINT:
      return marshalDWORD(value->ulVal);
    case VT_R8: case VT_CY: case VT_I8: case VT_UI8:
      // dblVal, cyVal and llVal share the same eight bytes.
      return marshalInt64(static_cast<DWORD>(value->ullVal), static_cast<DWORD>(value->ullVal >> 32));
    case VT_DATE:
      return marshalDATE(value->date);
    case VT_BSTR:
      return marshalBSTR(value->bstrVal);
    case VT_I1: case VT_UI1:
      return marshalBYTE(value->bVal);
    default:
      // No encoding: the type alone tells the peer what it cannot read.
      return TRUE;
  }
}

BOOL KXCmnTP_Marshaler::marshalSafeArray(SAFEARRAY* array, VARTYPE elementType) {
  if (!array || array->cDims == 0) return marshalWORD(VT_EMPTY);
  const VARTYPE type = chooseElementType(array, elementType);
  if (!marshalWORD(type)) return FALSE;
  if (type == VT_EMPTY) return TRUE;
  if (!marshalWORD(array->cDims)) return FALSE;
  // The bounds in the order the descriptor stores them, which is the reverse
  // of the order they were given to SafeArrayCreate.
  ULONGLONG count = 1;
  for (USHORT i = 0; i < array->cDims; ++i) {
    const SAFEARRAYBOUND& bound = array->rgsabound[i];
    if (!marshalDWORD(bound.cElements) || !marshalDWORD(static_cast<DWORD>(bound.lLbound))) return FALSE;
    count *= bound.cElements;
  }
  // The type and bounds are out already: elements that cannot follow leave
  // a message the peer would misread, so the writer fails as a whole.
  BOOL done = FALSE;
  if (SUCCEEDED(SafeArrayLock(array))) {
    done = marshalElements(array, type, count);
    SafeArrayUnlock(array);
  }
  if (!done) fail();
  return done;
}

BOOL KXCmnTP_Marshaler::marshalElements(SAFEARRAY* array, VARTYPE type, ULONGLONG count) {
  const auto* data = static_cast<const BYTE*>(array->pvData);
  const DWORD stride = array->cbElements;
  if (count == 0) return TRUE;
  if (!data) return FALSE;
  if (type == VT_I1 || type == VT_UI1) {
    if (count > KXCMN_TP_MAX_MESSAGE_LENGTH) {
      fail();
      return FALSE;
    }
    return marshalBytes(data, static_cast<DWORD>(count));
  }
  for (ULONGLONG i = 0; i < count; ++i) {
    const BYTE* cell = data + i * stride;
    BOOL written = FALSE;
    switch (type) {
      case VT_I2: case VT_BOOL: case VT_UI2: {
        WORD value;
        std::memcpy(&value, cell, sizeof value);
        written = marshalWORD(value);
        break;
      }
      case VT_I4: case VT_R4: case VT_UI4: case VT_INT: case VT_UINT: {
        DWORD value;
        std::memcpy(&value, cell, sizeof value);
        written = marshalDWORD(value);
        break;
      }
      case VT_R8: case VT_CY: case VT_I8: case VT_UI8: {
        ULONGLONG value;
        std::memcpy(&value, cell, sizeof value);
        written = marshalInt64(static_cast<DWORD>(value), static_cast<DWORD>(value >> 32));
        break;
      }
      case VT_DATE: {
        DATE value;
        std::memcpy(&value, cell, sizeof value);
        written = marshalDATE(value);
        break;
      }
      case VT_BSTR: {
        BSTR value;
        std::memcpy(&value, cell, sizeof value);
        written = marshalBSTR(value);
        break;
      }
      case VT_VARIANT:
        written = marshalVariant(reinterpret_cast<const VARIANT*>(cell));
        break;
      default:
        break;
    }
    if (!written) return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Reader

KXCmnTP_UnMarshaler::KXCmnTP_UnMarshaler(WORD options) : KXCmnObject(kObjectType), m_options(options) {}

KXCmnTP_UnMarshaler::~KXCmnTP_UnMarshaler() { std::free(m_data); }

BOOL KXCmnTP_UnMarshaler::reserve(DWORD capacity) {
  if (capacity <= m_capacity) return TRUE;
  auto* data = static_cast<BYTE*>(std::realloc(m_data, capacity));
  if (!data) return FALSE;
  m_data = data;
  m_capacity = capacity;
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::appendData(const void* bytes, DWORD count) {
  const ULONGLONG length = ULONGLONG{m_length} + count;
  if (length > KXCMN_TP_MAX_MESSAGE_LENGTH) return FALSE;
  if (length > m_capacity) {
    ULONGLONG grown = ULONGLONG{m_capacity} * 2;
    if (grown < length) grown = length;
    if (grown < kMinimumCapacity) grown = kMinimumCapacity;
    if (grown > KXCMN_TP_MAX_MESSAGE_LENGTH) grown = KXCMN_TP_MAX_MESSAGE_LENGTH;
    if (!reserve(static_cast<DWORD>(grown))) return FALSE;
  }
  if (count) std::memcpy(m_data + m_length, bytes, count);
  m_length = static_cast<DWORD>(length);
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::setData(const void* bytes, DWORD count) {
  m_length = 0;
  m_position = 0;
  m_lastOffset = 0;
  return appendData(bytes, count);
}

BOOL KXCmnTP_UnMarshaler::prepareRead(DWORD size, DWORD alignment) {
  alignment = effectiveAlignment(size, alignment);
  const ULONGLONG offset = alignUp(m_position, alignment);
  const ULONGLONG end = offset + size;
  // Kept in range, so that a position past the end never wraps back into
  // the data.
  m_lastOffset = offset > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<DWORD>(offset);
  m_position = end > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<DWORD>(end);
  return m_data && end <= m_length ? TRUE : FALSE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalBYTE(BYTE* value) {
  if (!prepareRead(1, 1)) return FALSE;
  *value = m_data[m_lastOffset];
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalChar(CHAR* value) {
  BYTE byte;
  if (!unmarshalBYTE(&byte)) return FALSE;
  *value = static_cast<CHAR>(byte);
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalWORD(WORD* value) {
  if (!prepareRead(2, 2)) return FALSE;
  *value = static_cast<WORD>(getBigEndian(m_data + m_lastOffset, 2));
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalShort(SHORT* value) {
  WORD word;
  if (!unmarshalWORD(&word)) return FALSE;
  *value = static_cast<SHORT>(word);
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalDWORD(DWORD* value) {
  if (!prepareRead(4, 4)) return FALSE;
  *value = static_cast<DWORD>(getBigEndian(m_data + m_lastOffset, 4));
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalInt(LONG* value) {
  DWORD dword;
  if (!unmarshalDWORD(&dword)) return FALSE;
  *value = static_cast<LONG>(dword);
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalInt64(LONGLONG* value) {
  if (!prepareRead(8, 4)) return FALSE;
  *value = static_cast<LONGLONG>(getBigEndian(m_data + m_lastOffset, 8));
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalBytes(void* buffer, DWORD count) {
  if (!prepareRead(count, 1)) return FALSE;
  if (count) std::memcpy(buffer, m_data + m_lastOffset, count);
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalLength(DWORD* count) {
  DWORD value;
  if (!unmarshalDWORD(&value)) return FALSE;
  if (value > m_length) {
    *count = 0;
    moveToEnd();
    return FALSE;
  }
  *count = value;
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalDateTime(FILETIME* time) {
  LONGLONG wire;
  if (!unmarshalInt64(&wire)) return FALSE;
  const auto micro = static_cast<ULONGLONG>(wire);
  // A negative value is the zero FILETIME (the writer sends all ones). So is
  // one whose hundred-nanosecond count would not fit 64 bits: no writer sends
  // it, and multiplying it would wrap to an unrelated time.
  const bool zero = wire < 0 || micro > std::numeric_limits<ULONGLONG>::max() / 10;
  *time = kxwin::fileTimeFromUInt64(zero ? 0 : micro * 10);
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalDATE(DATE* date) {
  FILETIME time;
  if (!unmarshalDateTime(&time)) return FALSE;
  DATE converted;
  if (KXCmnDateTime(time).toDATE(&converted) || KXCmnDateTime().toDATE(&converted)) {
    *date = converted;
  } else {
    // West of Greenwich the zero FILETIME has no local DATE either.
    *date = kFirstFileTimeDate;
  }
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalText(std::wstring& text) {
  DWORD count;
  if (!unmarshalLength(&count) || !prepareRead(count, 1)) return FALSE;
  const BYTE* bytes = m_data + m_lastOffset;
  try {
    if (m_options & KXCMN_TP_OPTION_UTF16) {
      std::u16string units(count / 2, u'\0');
      for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      text = kxwin::fromUtf16(units);
    } else {
      text = kxwin::fromUtf8(std::string_view(reinterpret_cast<const char*>(bytes), count));
    }
  } catch (const std::bad_alloc&) {
    moveToEnd();
    return FALSE;
  }
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalString(KXCmnString& text) {
  std::wstring value;
  if (!unmarshalText(value)) return FALSE;
  // assign stops at the first NUL, as the stored text does.
  text.assign(value.c_str(), static_cast<LONG>(value.size()));
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalBSTR(BSTR* text) {
  *text = nullptr;
  std::wstring value;
  if (!unmarshalText(value)) return FALSE;
  *text = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
  if (!*text) {
    moveToEnd();
    return FALSE;
  }
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalDWORDList(KXCmnList& list) {
  if (!list.isCreated()) list.create(KXCMN_LIST_SHAPE_LIST | KXCMN_LIST_KEY_NONE | KXCMN_LIST_PLAIN);
  list.removeAll();
  DWORD count;
  if (!unmarshalLength(&count)) return FALSE;
  for (DWORD i = 0; i < count; ++i) {
    DWORD value;
    if (!unmarshalDWORD(&value)) return FALSE;
    list.add(reinterpret_cast<void*>(static_cast<ULONG_PTR>(value)));
  }
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalVariant(VARIANT* value) { return unmarshalVariantAt(value, 0); }

BOOL KXCmnTP_UnMarshaler::unmarshalVariantAt(VARIANT* value, DWORD depth) {
  KXCmnVariant::variantClear(value);
  VariantInit(value);
  WORD vt;
  if (!unmarshalWORD(&vt)) return FALSE;
  // The value is read aside and the VARIANT gets its type only with it, so a
  // failed read never leaves a type without its value (a BSTR or array type
  // over a null or stale pointer).
  VARIANT read;
  VariantInit(&read);
  BOOL done = FALSE;
  if (isArrayType(vt)) {
    VARTYPE elementType = VT_EMPTY;
    done = unmarshalSafeArrayAt(&read.parray, &elementType, depth);
    if (done && read.parray) {
      // The array's own element type, which the peer may have chosen
      // differently from the VARIANT's.
      read.vt = VT_ARRAY | elementType;
    } else if (done) {
      done = isValidArrayBase(vt & VT_TYPEMASK);
      read.vt = done ? vt : VARTYPE{VT_EMPTY};
    }
  } else {
    read.vt = vt;
    switch (vt) {
      case VT_EMPTY:
        done = TRUE;
        break;
      case VT_I2: case VT_BOOL: case VT_UI2:
        done = unmarshalWORD(&read.uiVal);
        break;
      case VT_I4: case VT_R4: case VT_UI4: case VT_INT: case VT_UINT:
        done = unmarshalDWORD(&read.ulVal);
        break;
      case VT_R8: case VT_CY: case VT_I8: case VT_UI8:
        done = unmarshalInt64(&read.llVal);
        break;
      case VT_DATE:
        done = unmarshalDATE(&read.date);
        break;
      case VT_BSTR:
        done = unmarshalBSTR(&read.bstrVal);
        break;
      case VT_I1: case VT_UI1:
        done = unmarshalBYTE(&read.bVal);
        break;
      default:
        done = FALSE;
        break;
    }
  }
  if (done) *value = read;
  return done;
}

BOOL KXCmnTP_UnMarshaler::unmarshalSafeArray(SAFEARRAY** array, VARTYPE* elementType) {
  VARTYPE type = VT_EMPTY;
  const BOOL done = unmarshalSafeArrayAt(array, &type, 0);
  if (elementType) *elementType = type;
  return done;
}

BOOL KXCmnTP_UnMarshaler::unmarshalSafeArrayAt(SAFEARRAY** array, VARTYPE* elementType, DWORD depth) {
  *array = nullptr;
  *elementType = VT_EMPTY;
  WORD wireType;
  if (!unmarshalWORD(&wireType)) return FALSE;
  if (wireType == VT_EMPTY) return TRUE;
  if (depth >= KXCMN_TP_MAX_ARRAY_NESTING || !isWireElementType(wireType)) {
    moveToEnd();
    return FALSE;
  }
  WORD dimensions;
  if (!unmarshalWORD(&dimensions) || dimensions == 0 || ULONGLONG{dimensions} * 8 > m_length) {
    moveToEnd();
    return FALSE;
  }
  std::vector<SAFEARRAYBOUND> bounds(dimensions);
  // The product of the counts is checked step by step against the message,
  // so that it can neither wrap nor promise more elements than the bytes
  // left could hold.
  ULONGLONG count = 1;
  for (SAFEARRAYBOUND& bound : bounds) {
    DWORD lowerBound;
    if (!unmarshalDWORD(&bound.cElements) || !unmarshalDWORD(&lowerBound)) {
      moveToEnd();
      return FALSE;
    }
    bound.lLbound = static_cast<LONG>(lowerBound);
    count *= bound.cElements;
    if (count == 0 || count > m_length) {
      moveToEnd();
      return FALSE;
    }
  }
  const ULONGLONG left = m_position <= m_length ? m_length - m_position : 0;
  if (count * minimumWireSize(wireType) > left) {
    moveToEnd();
    return FALSE;
  }
  // SafeArrayCreate stores the bounds in the reverse of the order given; the
  // wire carries them in descriptor order, so they are given reversed to
  // come back in the descriptor as they were sent, with the array's shape.
  std::vector<SAFEARRAYBOUND> creation(bounds.rbegin(), bounds.rend());
  SAFEARRAY* created = KXCmnVariant::safeArrayCreate(wireType, dimensions, creation.data());
  if (!created) {
    moveToEnd();
    return FALSE;
  }
  VARTYPE arrayType = wireType;
  if (FAILED(SafeArrayGetVartype(created, &arrayType))) arrayType = wireType;
  BOOL done = FALSE;
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(created, &data))) {
    done = unmarshalElements(created, wireType, arrayType, count, depth);
    SafeArrayUnaccessData(created);
  }
  if (!done) {
    SafeArrayDestroy(created);
    return FALSE;
  }
  *array = created;
  *elementType = arrayType;
  return TRUE;
}

BOOL KXCmnTP_UnMarshaler::unmarshalElements(SAFEARRAY* array, VARTYPE wireType, VARTYPE arrayType,
                                            ULONGLONG count, DWORD depth) {
  BYTE* data = static_cast<BYTE*>(array->pvData);
  const DWORD stride = array->cbElements;
  // 64-bit integers land in a VT_R8 array where the system has no I8 arrays.
  const bool toDouble = arrayType == VT_R8 && (wireType == VT_I8 || wireType == VT_UI8);
  const DWORD expected = toDouble ? 8 : (wireType == VT_BSTR ? sizeof(BSTR) : windowsElementSize(wireType));
  if (!data || stride != expected) return FALSE;
  if (wireType == VT_I1 || wireType == VT_UI1) return unmarshalBytes(data, static_cast<DWORD>(count));
  for (ULONGLONG i = 0; i < count; ++i) {
    BYTE* cell = data + i * stride;
    BOOL read = FALSE;
    switch (wireType) {
      case VT_I2: case VT_BOOL: case VT_UI2: {
        WORD value;
        read = unmarshalWORD(&value);
        if (read) std::memcpy(cell, &value, sizeof value);
        break;
      }
      case VT_I4: case VT_R4: case VT_UI4: case VT_INT: case VT_UINT: {
        DWORD value;
        read = unmarshalDWORD(&value);
        if (read) std::memcpy(cell, &value, sizeof value);
        break;
      }
      case VT_R8: case VT_CY: case VT_I8: case VT_UI8: {
        LONGLONG value;
        read = unmarshalInt64(&value);
        if (read && toDouble) {
          const DOUBLE number = wireType == VT_I8 ? static_cast<DOUBLE>(value)
                                                  : static_cast<DOUBLE>(static_cast<ULONGLONG>(value));
          std::memcpy(cell, &number, sizeof number);
        } else if (read) {
          std::memcpy(cell, &value, sizeof value);
        }
        break;
      }
      case VT_DATE: {
        DATE value;
        read = unmarshalDATE(&value);
        if (read) std::memcpy(cell, &value, sizeof value);
        break;
      }
      case VT_BSTR: {
        BSTR value;
        read = unmarshalBSTR(&value);
        if (read) std::memcpy(cell, &value, sizeof value);
        break;
      }
      case VT_VARIANT:
        read = unmarshalVariantAt(reinterpret_cast<VARIANT*>(cell), depth + 1);
        break;
      default:
        break;
    }
    if (!read) return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Opening record

BOOL marshalTPInitData(KXCmnTP_Marshaler& writer, const KXCmnTPInitData& data) {
  return writer.marshalDWORD(data.length) && writer.marshalDWORD(data.protocol) && writer.marshalWORD(data.version) &&
         writer.marshalWORD(data.flags) && writer.marshalDWORD(data.reserved);
}

BOOL unmarshalTPInitData(KXCmnTP_UnMarshaler& reader, KXCmnTPInitData& data) {
  KXCmnTPInitData read;
  if (!reader.unmarshalDWORD(&read.length) || !reader.unmarshalDWORD(&read.protocol) ||
      !reader.unmarshalWORD(&read.version) || !reader.unmarshalWORD(&read.flags) ||
      !reader.unmarshalDWORD(&read.reserved))
    return FALSE;
  data = read;
  return TRUE;
}
