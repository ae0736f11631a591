// OPC Common: locale and client name, the shutdown request, the server
// enumerator, and the component categories that OPC servers register under.
#pragma once

#include "platform/com/enum.h"
#include "platform/win.h"

using OPCHANDLE = DWORD;

// Component categories
inline constexpr CATID CATID_OPCDAServer10 = {
    0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
// Differs from the 1.0 category in one digit of the first field, 63D5F432 against 63D5F430, so a
// comparison has to cover the whole GUID.
inline constexpr CATID CATID_OPCDAServer20 = {
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr CATID CATID_OPCDAServer30 = {
    0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};
inline constexpr CATID CATID_XMLDAServer10 = {
    0x3098EDA4, 0xA006, 0x48B2, {0xA2, 0x7F, 0x24, 0x74, 0x53, 0x95, 0x94, 0x08}};
inline constexpr CATID CATID_OPCAEServer10 = {
    0x58E13251, 0xAC87, 0x11D1, {0x84, 0xD5, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};

// The descriptions servers write beside the category ids when they register.
inline constexpr const wchar_t* OPC_CATEGORY_DESCRIPTION_DA10 = L"OPC Data Access Servers Version 1.0";
inline constexpr const wchar_t* OPC_CATEGORY_DESCRIPTION_DA20 = L"OPC Data Access Servers Version 2.0";
inline constexpr const wchar_t* OPC_CATEGORY_DESCRIPTION_DA30 = L"OPC Data Access Servers Version 3.0";
inline constexpr const wchar_t* OPC_CATEGORY_DESCRIPTION_XMLDA10 = L"OPC XML Data Access Servers Version 1.0";
inline constexpr const wchar_t* OPC_CATEGORY_DESCRIPTION_AE10 = L"OPC Alarm & Event Server Version 1.0";

// The enumerator class that lists the OPC servers of a computer.
inline constexpr CLSID CLSID_OpcServerList = {
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// Published with the Historical Data Access codes; OPC clients meet it from
// servers of every kind.
inline constexpr HRESULT OPC_E_MAXEXCEEDED = kxHr(0xC0041001);

// Implemented by the client and advised at the server object's connection point, so the call runs
// from server to client.
struct IOPCShutdown : IUnknown {
  virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;

 protected:
  // Protected and non-virtual: deleting through an interface pointer does not compile, which
  // leaves lifetime to AddRef and Release, and no destructor entry enters the vtable, whose slot
  // order COM callers depend on.
  ~IOPCShutdown() = default;
};
inline constexpr IID IID_IOPCShutdown = {0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

struct IOPCCommon : IUnknown {
  // The locale is a setting of this client's session with the server; GetErrorString below has no
  // locale parameter and relies on it.
  virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
  virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
  virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
  virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
  virtual HRESULT SetClientName(LPCWSTR szName) = 0;

 protected:
  ~IOPCCommon() = default;
};
// One digit away from IID_IOPCShutdown, F31DFDE2 against F31DFDE1, although the two interfaces sit
// on opposite sides of the connection.
inline constexpr IID IID_IOPCCommon = {0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

struct IOPCServerList : IUnknown {
  virtual HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[], ULONG cRequired, CATID rgcatidReq[],
                                          IEnumGUID** ppenumClsid) = 0;
  virtual HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType) = 0;
  virtual HRESULT CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) = 0;

 protected:
  ~IOPCServerList() = default;
};
// Ends its first field in 50 where CLSID_OpcServerList ends in 51: this one names the interface to
// ask for, the other the class to create.
inline constexpr IID IID_IOPCServerList = {
    0x13486D50, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// The enumerator that IOPCServerList2 hands out: IEnumGUID's methods under an
// OPC id of its own.
struct IOPCEnumGUID : IUnknown {
  // With three ids left and celt 10, the call stores 3 in pceltFetched and returns S_FALSE; a loop
  // must use those three before it stops. The caller supplies the array.
  virtual HRESULT Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  // The copy starts at the current position, moves independently afterwards and needs its own
  // Release.
  virtual HRESULT Clone(IOPCEnumGUID** ppenum) = 0;

 protected:
  ~IOPCEnumGUID() = default;
};
using LPOPCENUMGUID = IOPCEnumGUID*;
inline constexpr IID IID_IOPCEnumGUID = {0x55C382C8, 0x21C7, 0x4E88, {0x96, 0xC1, 0xBE, 0xCF, 0xB1, 0xE3, 0xF4, 0x83}};

// Derives from IUnknown and not from IOPCServerList, since the enumerator type and GetClassDetails
// differ. A pointer to one must not be cast to the other; use QueryInterface.
struct IOPCServerList2 : IUnknown {
  virtual HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[], ULONG cRequired, CATID rgcatidReq[],
                                          IOPCEnumGUID** ppenumClsid) = 0;
  // The extra string is the version-independent ProgID, one more allocation for the caller to
  // free.
  virtual HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType,
                                  LPOLESTR* ppszVerIndProgID) = 0;
  virtual HRESULT CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) = 0;

 protected:
  ~IOPCServerList2() = default;
};
inline constexpr IID IID_IOPCServerList2 = {
    0x9DD0B56C, 0xAD9E, 0x43EE, {0x83, 0x05, 0x48, 0x7F, 0x31, 0x88, 0xBF, 0x7A}};
