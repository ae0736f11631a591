/*
 * Turns VARIANT values, type codes, quality words, access-right bits and interface IDs into text.
 * The public functions at the end replace the content of the caller's string and return it. Both
 * VARIANT functions enter appendValue, which passes the value to appendArray, appendScalar or
 * appendOther; an array element that is itself a VARIANT comes back into appendValue, so nested
 * arrays recurse. Nothing is kept between calls, and the tables are constant.
 */
#include "common/KXCmnValueText.h"

#include <cstdarg>

#include "common/KXCmnVariant.h"

namespace {

enum class Language { english, german, other };

// Compares the whole LCID, not its primary language, so an English or German LCID that is not
// listed counts as other.
Language languageOf(LCID lcid) {
  switch (lcid) {
    case 0:
    case 1024:
    case 1033:
    case 2048: return Language::english;
    case 1031: return Language::german;
    default: return Language::other;
  }
}

// Formats into a string of its own, so the text already in out survives. The arguments are not
// checked against the format, so each caller must pick the specifier that fits its type.
void appendFormat(KXCmnString& out, const wchar_t* format, ...) {
  KXCmnString piece;
  va_list args;
  va_start(args, format);
  piece.formatV(format, args);
  va_end(args);
  out += piece;
}

struct VartypeName {
  VARTYPE type;
  const wchar_t* name;
};

// Has an entry for every type that isTextScalar accepts and for VT_VARIANT; the typed texts use
// the name without a null test, so a type added there needs a name here.
constexpr VartypeName kVartypeNames[] = {
    {VT_EMPTY, L"EMPTY"},
    {VT_I2, L"I2"},
    {VT_I4, L"I4"},
    {VT_R4, L"R4"},
    {VT_R8, L"R8"},
    {VT_CY, L"CY"},
    {VT_DATE, L"DATE"},
    {VT_BSTR, L"BSTR"},
    {VT_BOOL, L"BOOL"},
    {VT_VARIANT, L"VARIANT"},
    {VT_I1, L"I1"},
    {VT_UI1, L"UI1"},
    {VT_UI2, L"UI2"},
    {VT_UI4, L"UI4"},
    {VT_I8, L"I8"},
    {VT_UI8, L"UI8"},
    {VT_INT, L"INT"},
    {VT_UINT, L"UINT"},
    {VT_ARRAY | VT_I2, L"I2 ARRAY"},
    {VT_ARRAY | VT_I4, L"I4 ARRAY"},
    {VT_ARRAY | VT_R4, L"R4 ARRAY"},
    {VT_ARRAY | VT_R8, L"R8 ARRAY"},
    {VT_ARRAY | VT_CY, L"CY ARRAY"},
    {VT_ARRAY | VT_DATE, L"DATE ARRAY"},
    {VT_ARRAY | VT_BSTR, L"BSTR ARRAY"},
    {VT_ARRAY | VT_BOOL, L"BOOL ARRAY"},
    {VT_ARRAY | VT_VARIANT, L"VARIANT ARRAY"},
    {VT_ARRAY | VT_I1, L"I1 ARRAY"},
    {VT_ARRAY | VT_UI1, L"UI1 ARRAY"},
    {VT_ARRAY | VT_UI2, L"UI2 ARRAY"},
    {VT_ARRAY | VT_UI4, L"UI4 ARRAY"},
    {VT_ARRAY | VT_I8, L"I8 ARRAY"},
    {VT_ARRAY | VT_UI8, L"UI8 ARRAY"},
    {VT_ARRAY | VT_INT, L"INT ARRAY"},
    {VT_ARRAY | VT_UINT, L"UINT ARRAY"},
};

const wchar_t* vartypeName(VARTYPE type) {
  for (const VartypeName& entry : kVartypeNames)
    if (entry.type == type) return entry.name;
  return nullptr;
}

// Scalar types that have a value text; arrays may hold these and VARIANTs.
bool isTextScalar(VARTYPE type) {
  switch (type) {
    case VT_EMPTY: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR:
    case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// The type bits are tested before the pointer, because appendValue passes parray for scalars too,
// where the union holds something else. VT_BYREF is refused since the union then holds a pointer
// to the array pointer, and more than one dimension because appendElements reads just the first
// bound.
bool isTextArray(VARTYPE type, const SAFEARRAY* array) {
  if (!(type & VT_ARRAY) || (type & VT_BYREF) || !array || array->cDims != 1) return false;
  const VARTYPE element = type & VT_TYPEMASK;
  return element != VT_EMPTY && (isTextScalar(element) || element == VT_VARIANT);
}

// Converts through a BSTR so that the LCID decides the decimal separator: 1.5 becomes "1,5" for
// 1031. A failed conversion appends nothing; the local variant frees the text.
void appendNumberText(KXCmnString& out, const VARIANT& value, LCID lcid) {
  KXCmnVariant text;
  if (SUCCEEDED(KXCmnVariant::variantChangeType(&text, &value, lcid, 0, VT_BSTR)))
    appendFormat(out, L"%-.90s", text.bstrVal ? text.bstrVal : L"");
}

// The day part of the date is dropped: 1.75 gives "18:00:00", as the fraction .75 is 18 of 24
// hours.
void appendTimeOfDay(KXCmnString& out, DATE date) {
  SYSTEMTIME time{};
  VariantTimeToSystemTime(date, &time);
  appendFormat(out, L"%2.2d:%2.2d:%2.2d", time.wHour, time.wMinute, time.wSecond);
}

// The value of one scalar, without its type name.
void appendScalar(KXCmnString& out, const VARIANT& value, LCID lcid, int textWidth) {
  switch (value.vt) {
    case VT_EMPTY: break;
    case VT_I2: appendFormat(out, L"%i", value.iVal); break;
    case VT_I1: appendFormat(out, L"%i", value.cVal); break;
    case VT_INT: appendFormat(out, L"%i", value.intVal); break;
    case VT_I4: appendFormat(out, L"%li", value.lVal); break;
    case VT_UI1: appendFormat(out, L"%u", value.bVal); break;
    case VT_UI2: appendFormat(out, L"%u", value.uiVal); break;
    case VT_UINT: appendFormat(out, L"%u", value.uintVal); break;
    case VT_UI4: appendFormat(out, L"%lu", value.ulVal); break;
    case VT_I8: appendFormat(out, L"%I64d", value.llVal); break;
    case VT_UI8: appendFormat(out, L"%I64u", value.ullVal); break;
    case VT_R4:
    case VT_R8:
    case VT_CY: appendNumberText(out, value, lcid); break;
    case VT_DATE: appendTimeOfDay(out, value.date); break;
    // A null BSTR stands for the empty text. A width other than 80 means 90.
    case VT_BSTR: appendFormat(out, textWidth == 80 ? L"%-.80s" : L"%-.90s", value.bstrVal ? value.bstrVal : L""); break;
    // VARIANT_TRUE is -1, and other nonzero values are written the same way.
    case VT_BOOL: out += value.boolVal == VARIANT_FALSE ? L"0" : L"-1"; break;
    default: break;
  }
}

// Also takes arrays that isTextArray refuses. VT_BYREF | VT_I4 gives "VARIANT vt; 0x00004003".
void appendOther(KXCmnString& out, VARTYPE type) { appendFormat(out, L"VARIANT vt; 0x%8.8X", type); }

enum class Form { plain, typed };

// Declared ahead because appendElements and appendValue reach each other.
void appendValue(KXCmnString& out, const VARIANT& value, LCID lcid, Form form, BOOL withBrackets);

// Elements of a one-dimensional array: plain values, VARIANT elements in the
// form of the whole; cut behind 250 characters.
void appendElements(KXCmnString& out, SAFEARRAY* array, VARTYPE element, LCID lcid, Form form,
                    const wchar_t* separator) {
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return;
  const UINT size = SafeArrayGetElemsize(array);
  const ULONG count = array->rgsabound[0].cElements;
  const int textWidth = form == Form::typed ? 80 : 90;
  for (ULONG i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    // Measures the whole string, so nested arrays share one limit. The separator is already in: at
    // 249 characters ", " makes 251 and the cut follows, while from 248 one more element is
    // written in full. Leaving by break keeps the unlock below the loop in play.
    if (out.getLength() > 250) {
      out += L"...";
      break;
    }
    BYTE* at = static_cast<BYTE*>(data) + static_cast<size_t>(i) * size;
    // Each such element carries its own type. It gets brackets even in an unbracketed outer array,
    // so that the ends of an inner array stay visible.
    if (element == VT_VARIANT) {
      appendValue(out, *reinterpret_cast<const VARIANT*>(at), lcid, form, TRUE);
      continue;
    }
    VARIANT item{};
    item.vt = element;
    // The value members of the union share one address, so copying the element's bytes sets the
    // member that fits its type. A BSTR is copied as a pointer that the array still owns; item
    // must therefore not be cleared.
    memcpy(&item.llVal, at, size < sizeof(item.llVal) ? size : sizeof(item.llVal));
    appendScalar(out, item, lcid, textWidth);
  }
  SafeArrayUnaccessData(array);
}

void appendArray(KXCmnString& out, const VARIANT& value, LCID lcid, Form form, BOOL withBrackets) {
  const VARTYPE element = value.vt & VT_TYPEMASK;
  // These start values describe an empty range, the same "[0,-1]" that an array without elements
  // and with lower bound 0 shows.
  LONG lower = 0;
  LONG upper = -1;
  SafeArrayGetLBound(value.parray, 1, &lower);
  SafeArrayGetUBound(value.parray, 1, &upper);
  if (form == Form::typed) {
    // Two VT_I4 elements 1 and 2 from index 0 give "I4[0,1] (1, 2)"; the plain form below drops
    // the type name, and without brackets it is "1; 2".
    appendFormat(out, L"%s[%ld,%ld] (", vartypeName(element), lower, upper);
    appendElements(out, value.parray, element, lcid, form, L", ");
    out += L")";
  } else if (withBrackets) {
    appendFormat(out, L"[%ld,%ld] (", lower, upper);
    appendElements(out, value.parray, element, lcid, form, L", ");
    out += L")";
  } else {
    appendElements(out, value.parray, element, lcid, form, L"; ");
  }
}

// Arrays must be tested first, since isTextScalar refuses any type with the VT_ARRAY bit and would
// send them to appendOther.
void appendValue(KXCmnString& out, const VARIANT& value, LCID lcid, Form form, BOOL withBrackets) {
  if (isTextArray(value.vt, value.parray)) {
    appendArray(out, value, lcid, form, withBrackets);
  } else if (!isTextScalar(value.vt)) {
    appendOther(out, value.vt);
  } else if (form == Form::plain) {
    appendScalar(out, value, lcid, 90);
  } else if (value.vt == VT_EMPTY) {
    out += L"EMPTY";
  } else {
    out += vartypeName(value.vt);
    out += L"(";
    appendScalar(out, value, lcid, 90);
    out += L")";
  }
}

struct QualityText {
  WORD bits;
  const wchar_t* english;
  const wchar_t* german;
};

constexpr QualityText kQualityBits[] = {
    {0x00, L"BAD ", L"SCHLECHT "},
    {0x40, L"UNCERTAIN ", L"UNSICHER "},
    {0xC0, L"GOOD ", L"GUT "},
};

// The codes include the two quality bits: 0x44 is 0x40 for uncertain plus 0x04, whereas 0x04 alone
// belongs to bad. A code without an entry adds no text.
constexpr QualityText kSubstatus[] = {
    {0x08, L"(not connected)", L"(Nicht verbunden)"},
    {0x0C, L"(device failure)", L"(Ger\u00e4tefehler)"},
    {0x10, L"(sensor failure)", L"(Sensorfehler)"},
    {0x14, L"(last known)", L"(Letzter Wert)"},
    {0x18, L"(comm failure)", L"(Kommunikationsfehler)"},
    {0x1C, L"(out of service)", L"(Nicht aktualisiert)"},
    {0x20, L"(waiting for initial data)", L"(Warte auf Initialisierungsdaten)"},
    {0x04, L"(config error)", L"(Konfigurationsfehler)"},
    {0x44, L"(last usable)", L"(Zuletzt nutzbar)"},
    {0x50, L"(sensor cal)", L"(Sensor-Kalibrierung)"},
    {0x54, L"(egu exceeded)", L"(EGU-\u00dcberschritten)"},
    {0x58, L"(sub normal)", L"(Sub-Normal)"},
    {0xD8, L"(local override)", L"(Lokal \u00fcberschrieben)"},
};

}  // namespace

const wchar_t* vartypeToText(KXCmnString& out, VARTYPE type) {
  if (const wchar_t* name = vartypeName(type))
    out = name;
  else
    out.printf(L"VARTYPE 0x%8.8X", type);
  return out;
}

const wchar_t* qualityToText(KXCmnString& out, WORD quality, LCID lcid) {
  const Language language = languageOf(lcid);
  if (language == Language::other) {
    out.printf(L"0x%4.4X", quality);
    return out;
  }
  const bool german = language == Language::german;
  // The quality sits in bits 6 and 7. 0x80 has no entry in kQualityBits and is shown as a number,
  // so the loop below finds a match for each value left and replaces the old content of out.
  const WORD bits = quality & 0xC0;
  if (bits == 0x80) {
    out.printf(german ? L"QUALIT\u00c4T 0x%4.4X" : L"QUALITY 0x%4.4X", quality);
    return out;
  }
  for (const QualityText& entry : kQualityBits)
    if (entry.bits == bits) out = german ? entry.german : entry.english;
  // Every substatus text belongs to one quality, so the whole q & 0xFC picks it.
  const WORD substatus = quality & 0xFC;
  // The mask dropped the two lowest bits: 0x1D is looked up as 0x1C and gives "BAD (out of
  // service)", and 0xC3 as 0xC0, which gives "GOOD " alone.
  for (const QualityText& entry : kSubstatus)
    if (entry.bits == substatus) out += german ? entry.german : entry.english;
  return out;
}

// Bits other than 1 and 2 are ignored: 3 gives "read and write", 4 the empty text.
const wchar_t* accessRightsToText(KXCmnString& out, DWORD accessRights, LCID lcid) {
  out = L"";
  const Language language = languageOf(lcid);
  if (language == Language::other) return out;
  const bool german = language == Language::german;
  if (accessRights & 1) out += german ? L"lesbar" : L"read";
  if (accessRights & 2) {
    if (!out.isEmpty()) out += german ? L" und " : L" and ";
    out += german ? L"schreibbar" : L"write";
  }
  return out;
}

const wchar_t* variantToText(KXCmnString& out, const VARIANT& value, LCID lcid, BOOL withBrackets) {
  out = L"";
  appendValue(out, value, lcid, Form::plain, withBrackets);
  return out;
}

// A VT_I4 of 5 gives "I4(5)" here and "5" in variantToText.
const wchar_t* variantToTypedText(KXCmnString& out, const VARIANT& value, LCID lcid) {
  out = L"";
  appendValue(out, value, lcid, Form::typed, TRUE);
  return out;
}

const wchar_t* iidToText(KXCmnString& out, REFIID iid) {
  out = L"";
  LPOLESTR text = nullptr;
  if (FAILED(StringFromIID(iid, &text)) || !text) return out;
  // Copied before the COM allocation is freed; out then serves as the fallback if the registry has
  // no name.
  out = text;
  CoTaskMemFree(text);
  if (out.isEmpty()) return out;
  KXCmnString key;
  // 38 characters are a whole IID: 32 digits, 4 hyphens and 2 braces.
  key.printf(L"Interface\\%-.38s", static_cast<const wchar_t*>(out));
  wchar_t name[50] = {};  // 100 bytes of Windows text
  LONG size = sizeof(name);
  // A missing key, a name too long for the buffer or an empty name leaves the IID in out.
  if (RegQueryValueW(HKEY_CLASSES_ROOT, key, name, &size) == ERROR_SUCCESS && name[0]) out = name;
  return out;
}
