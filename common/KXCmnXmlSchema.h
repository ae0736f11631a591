// XML Schema typed values of XML-DA: VARTYPE to and from type names, the type
// name and value text of a VARIANT, a VARIANT from a value record of the
// reply reader, the datatype change with OPC rules, the typed setters, and
// base64 of byte arrays.
//
// These are the operations that KXCmnVariant offers for XML-DA; they work on
// any VARIANT, so KXCmnVariant's members of the same names forward to them.
//
// Numbers are written and read in the C locale whatever the process locale
// is. The 32-bit ranges of int and unsignedInt are checked here, since C's
// long is 64-bit on this platform.
#pragma once

#include "common/KXCmnString.h"
#include "platform/win.h"

class KXCmnXmlValue;

// The OPC XML-DA 1.0 target namespace and the XML Schema namespace.
constexpr const wchar_t* KXCMN_XMLDA_NAMESPACE = L"http://opcfoundation.org/webservices/XMLDA/1.0/";
constexpr const wchar_t* KXCMN_XMLSCHEMA_NAMESPACE = L"http://www.w3.org/2001/XMLSchema";

namespace kxcmn {

// The type name written for the VARTYPE ("xsd:int", "ArrayOfInt",
// "xsd:base64Binary", ..., "xsd:anyType" for any other), copied into `name`.
const wchar_t* vartypeToXMLType(VARTYPE type, KXCmnString& name);
// The local name (after the last '|', else the whole text) looked up in the
// reading table; the namespace has no influence. FALSE leaves `type` as it is.
BOOL xmlTypeToVartype(const wchar_t* typeName, VARTYPE* type);

// The type name and the value text of the value, both replaced.
void toXMLText(const VARIANT& value, KXCmnStringBuilder& typeName, KXCmnStringBuilder& valueText);
// Clears `value`, then reads the record: FALSE for a type outside the XML-DA
// and XML Schema namespaces, an unknown type, a number out of its range, a bad
// boolean or dateTime, or an array child that fails or has another type (the
// VARIANT is then empty).
BOOL fromXMLValue(VARIANT* value, KXCmnXmlValue& record);

// The datatype change with the OPC rules for signed and unsigned pairs,
// xsd:dateTime texts and "-1"/"0" booleans; arrays element by element. On
// failure `error` gets the reason (OPC_E_BADTYPE for a change between an
// array and a scalar) and the destination stays as it was.
BOOL changeDatatypeEx(const VARIANT* source, VARTYPE target, LCID lcid, VARIANT* destination, HRESULT* error);
// changeDatatypeEx with LOCALE_SYSTEM_DEFAULT.
BOOL changeDatatype(const VARIANT* source, VARTYPE target, VARIANT* destination, HRESULT* error);

// Typed setters: each clears the VARIANT first.
void setBSTR(VARIANT* value, const wchar_t* text);  // a null text changes nothing
void setI1(VARIANT* value, CHAR number);
void setUI1(VARIANT* value, BYTE number);
void setI2(VARIANT* value, SHORT number);
void setUI2(VARIANT* value, USHORT number);
void setI4(VARIANT* value, LONG number);
void setUI4(VARIANT* value, ULONG number);
void setI8(VARIANT* value, LONGLONG number);
void setUI8(VARIANT* value, ULONGLONG number);
void setR8(VARIANT* value, DOUBLE number);
// Clears and stores `size` bytes as a value of the type. Refused (FALSE, no
// change) for arrays and for types that own what they point to (BSTR,
// interfaces, VARIANT, records), and for more bytes than the value holds.
BOOL setRaw(VARIANT* value, const void* bytes, VARTYPE type, WORD size);
// The BSTR's text copied into `text` (callers check for VT_BSTR first).
const wchar_t* getBSTRText(const VARIANT& value, KXCmnString& text);

// base64 of RFC 4648 (padded, no line breaks) of the bytes.
KXCmnString base64EncodeBytes(const BYTE* bytes, DWORD count);

}  // namespace kxcmn

// base64 of a VT_ARRAY | VT_UI1 value (lower to upper bound); any other value
// gives the empty text.
KXCmnString base64Encode(const VARIANT& value);
// Clears `value` and decodes the text into a VT_ARRAY | VT_UI1 array (lower
// bound 0); the result is the byte count. The byte count comes from the
// characters before the first '='; only further '=' may follow it. Any other
// character (white space included) leaves the VARIANT empty and gives 0.
DWORD base64Decode(const wchar_t* text, VARIANT* value);
