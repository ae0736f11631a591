// OLE Automation: BSTR, VARIANT and its type changes, SAFEARRAY and DATE, with
// the results the Windows functions give (see the notes in each source file).
#pragma once

#include "platform/com/types.h"
#include "platform/win/errors.h"
#include "platform/win/types.h"

// Flags of VariantChangeType(Ex)
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
// Turns a boolean into the text "True" or "False" instead of "-1" or "0".
constexpr USHORT VARIANT_ALPHABOOL = 0x02;
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_CALENDAR_HIJRI = 0x08;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;
constexpr USHORT VARIANT_CALENDAR_THAI = 0x20;
constexpr USHORT VARIANT_CALENDAR_GREGORIAN = 0x40;
constexpr USHORT VARIANT_USE_NLS = 0x80;

// Flags of the VarXxxFromYyy functions
constexpr ULONG VAR_TIMEVALUEONLY = 0x01;
// These bits overlap the VARIANT_ flags with other meanings: 0x02 is VAR_DATEVALUEONLY here but
// VARIANT_ALPHABOOL above. A flag of one family must not be passed to a function of the other.
constexpr ULONG VAR_DATEVALUEONLY = 0x02;
constexpr ULONG VAR_VALIDDATE = 0x04;
constexpr ULONG VAR_CALENDAR_HIJRI = 0x08;
constexpr ULONG VAR_LOCALBOOL = 0x10;
constexpr ULONG VAR_FORMAT_NOSUBSTITUTE = 0x20;
constexpr ULONG VAR_FOURDIGITYEARS = 0x40;

// BSTR
BSTR SysAllocString(const OLECHAR* psz);
// The length counts characters, and null characters inside the text are kept.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// The length counts bytes, so a BSTR can carry binary data of odd length.
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstrString);
// Reads the length stored with the BSTR instead of looking for a terminator; SysStringByteLen
// gives the same length in bytes.
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

// VARIANT
void VariantInit(VARIANTARG* pvarg);
// Releases what the variant holds, so the variant must be initialised first. VariantInit only
// marks storage as empty and would leak a held value.
HRESULT VariantClear(VARIANTARG* pvarg);
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Differs from VariantCopy in following a VT_BYREF source to the value it points at.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                            VARTYPE vt);

// SAFEARRAY
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// The caller owns the new array and destroys it separately from the source.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// Indices are given in the order of the creation bounds. The caller receives a copy of its own and
// must release a BSTR, interface or VARIANT obtained this way.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
// Each successful call needs one SafeArrayUnaccessData; until then SafeArrayDestroy and
// SafeArrayRedim answer DISP_E_ARRAYISLOCKED.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

// DATE
INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* lpSystemTime);
// Both time functions return non-zero for success, not an HRESULT. The fraction of a DATE is the
// time of day: 0.25 is six in the morning.
INT SystemTimeToVariantTime(SYSTEMTIME* lpSystemTime, DOUBLE* pvtime);

// Single conversions
HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut);
HRESULT VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromR4(FLOAT fltIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromCy(CY cyIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromBool(VARIANT_BOOL boolIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromI4(LONG lIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarR8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut);
HRESULT VarR4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, FLOAT* pfltOut);
HRESULT VarI4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONG* plOut);
HRESULT VarI8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONGLONG* pi64Out);
HRESULT VarUI8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, ULONGLONG* pi64Out);
HRESULT VarCyFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, CY* pcyOut);
// A true VARIANT_BOOL is -1, all bits set, not 1.
HRESULT VarBoolFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, VARIANT_BOOL* pboolOut);
// A CY is a 64-bit integer scaled by 10000, so 1.5 is held as 15000.
HRESULT VarCyFromR8(DOUBLE dblIn, CY* pcyOut);
HRESULT VarR8FromCy(CY cyIn, DOUBLE* pdblOut);
HRESULT VarI4FromR8(DOUBLE dblIn, LONG* plOut);
HRESULT VarDateFromR8(DOUBLE dblIn, DATE* pdateOut);
