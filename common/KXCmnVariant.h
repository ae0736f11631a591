// KXCmnVariant: a VARIANT with the clear, copy and change-type operations the
// toolkit uses instead of the system's. The 64-bit integer types VT_I8 and
// VT_UI8 (and their arrays) are handled here by hand, because the systems the
// toolkit was made for do not handle them throughout; everything else goes to
// the system functions.
#pragma once

#include "common/KXCmnXmlSchema.h"
#include "platform/win.h"

class KXCmnVariant : public VARIANT {
 public:
  KXCmnVariant();
  KXCmnVariant(const KXCmnVariant& other);
  ~KXCmnVariant();

  KXCmnVariant& operator=(const KXCmnVariant& other);
  KXCmnVariant& operator=(const VARIANT& other);
  // VT_BSTR with a copy of the text; a null text changes nothing.
  KXCmnVariant& operator=(const wchar_t* text);

  // VariantInit of the destination, then variantCopy into it.
  BOOL copyTo(VARIANT* dest) const;
  // variantClear of this, then variantCopy from the source.
  BOOL copyFrom(const VARIANT* src);

  static HRESULT variantClear(VARIANT* variant);
  static HRESULT variantCopy(VARIANT* dest, const VARIANT* src);
  static HRESULT variantChangeType(VARIANT* dest, const VARIANT* src, LCID lcid, WORD flags, VARTYPE type);
  // SafeArrayCreate; VT_I8 and VT_UI8 become VT_R8 where the system has no
  // arrays of them.
  static SAFEARRAY* safeArrayCreate(VARTYPE type, UINT dimensions, SAFEARRAYBOUND* bounds);
  // TRUE from Windows XP (5.1) on; asked once per process.
  static BOOL supportsI8Arrays();

  // XML-Schema forms of the value (XML-DA); the conversions live in
  // KXCmnXmlSchema.
  static const wchar_t* vartypeToXMLType(VARTYPE type, KXCmnString& name) { return kxcmn::vartypeToXMLType(type, name); }
  static BOOL xmlTypeToVartype(const wchar_t* name, VARTYPE* type) { return kxcmn::xmlTypeToVartype(name, type); }
  void toXMLText(KXCmnStringBuilder& typeName, KXCmnStringBuilder& valueText) const {
    kxcmn::toXMLText(*this, typeName, valueText);
  }
  BOOL fromXMLValue(KXCmnXmlValue& record) { return kxcmn::fromXMLValue(this, record); }
  static BOOL changeDatatypeEx(const VARIANT* source, VARTYPE target, LCID lcid, VARIANT* destination,
                               HRESULT* error) {
    return kxcmn::changeDatatypeEx(source, target, lcid, destination, error);
  }
  static BOOL changeDatatype(const VARIANT* source, VARTYPE target, VARIANT* destination, HRESULT* error) {
    return kxcmn::changeDatatype(source, target, destination, error);
  }
  void setBSTR(const wchar_t* text) { kxcmn::setBSTR(this, text); }
  void setI1(CHAR number) { kxcmn::setI1(this, number); }
  void setUI1(BYTE number) { kxcmn::setUI1(this, number); }
  void setI2(SHORT number) { kxcmn::setI2(this, number); }
  void setUI2(USHORT number) { kxcmn::setUI2(this, number); }
  void setI4(LONG number) { kxcmn::setI4(this, number); }
  void setUI4(ULONG number) { kxcmn::setUI4(this, number); }
  void setI8(LONGLONG number) { kxcmn::setI8(this, number); }
  void setUI8(ULONGLONG number) { kxcmn::setUI8(this, number); }
  void setR8(DOUBLE number) { kxcmn::setR8(this, number); }
  BOOL setRaw(const void* bytes, VARTYPE type, WORD size) { return kxcmn::setRaw(this, bytes, type, size); }
  const wchar_t* getBSTRText(KXCmnString& text) const { return kxcmn::getBSTRText(*this, text); }
};

namespace kxcmn {
// Forgets the cached answer of supportsI8Arrays, so that tests can ask again
// under another system version.
void resetI8ArraySupport();
}  // namespace kxcmn
