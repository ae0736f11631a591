// Uniform data transfer: IDataObject and its advise sink, the formats and
// storage media they exchange, and ReleaseStgMedium. (Data Access 1.0
// servers send their data streams this way, in global memory.)
#pragma once

#include <cstring>

#include "platform/com/enum.h"
#include "platform/com/types.h"
#include "platform/win/errors.h"
#include "platform/win/global.h"
#include "platform/win/types.h"

using CLIPFORMAT = WORD;
using LPCLIPFORMAT = CLIPFORMAT*;

struct IStream;
struct IStorage;
struct IMoniker;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HENHMETAFILE__;
using HENHMETAFILE = HENHMETAFILE__*;

struct DVTARGETDEVICE {
  DWORD tdSize;
  WORD tdDriverNameOffset;
  WORD tdDeviceNameOffset;
  WORD tdPortNameOffset;
  WORD tdExtDevmodeOffset;
  BYTE tdData[1];
};

struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
using LPFORMATETC = FORMATETC*;

enum TYMED : DWORD {
  TYMED_NULL = 0,
  TYMED_HGLOBAL = 1,
  TYMED_FILE = 2,
  TYMED_ISTREAM = 4,
  TYMED_ISTORAGE = 8,
  TYMED_GDI = 16,
  TYMED_MFPICT = 32,
  TYMED_ENHMF = 64,
};

enum DVASPECT : DWORD {
  DVASPECT_CONTENT = 1,
  DVASPECT_THUMBNAIL = 2,
  DVASPECT_ICON = 4,
  DVASPECT_DOCPRINT = 8,
};

enum ADVF : DWORD {
  ADVF_NODATA = 1,
  ADVF_PRIMEFIRST = 2,
  ADVF_ONLYONCE = 4,
  ADVFCACHE_NOHANDLER = 8,
  ADVFCACHE_FORCEBUILTIN = 16,
  ADVFCACHE_ONSAVE = 32,
  ADVF_DATAONSTOP = 64,
};

enum DATADIR : DWORD {
  DATADIR_GET = 1,
  DATADIR_SET = 2,
};

struct STGMEDIUM {
  DWORD tymed;
  union {
    HBITMAP hBitmap;
    HGLOBAL hMetaFilePict;
    HENHMETAFILE hEnhMetaFile;
    HGLOBAL hGlobal;
    LPOLESTR lpszFileName;
    IStream* pstm;
    IStorage* pstg;
  };
  IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;
using uSTGMEDIUM = STGMEDIUM;

struct IAdviseSink;

struct STATDATA {
  FORMATETC formatetc;
  DWORD advf;
  IAdviseSink* pAdvSink;
  DWORD dwConnection;
};
using LPSTATDATA = STATDATA*;

constexpr HRESULT DV_E_DVTARGETDEVICE = kxHr(0x80040065);
constexpr HRESULT DV_E_STGMEDIUM = kxHr(0x80040066);
constexpr HRESULT DV_E_STATDATA = kxHr(0x80040067);
constexpr HRESULT DV_E_LINDEX = kxHr(0x80040068);
constexpr HRESULT DV_E_CLIPFORMAT = kxHr(0x8004006A);
constexpr HRESULT DV_E_DVASPECT = kxHr(0x8004006B);
constexpr HRESULT OLE_S_USEREG = kxHr(0x00040000);
constexpr HRESULT DATA_S_SAMEFORMATETC = kxHr(0x00040130);

struct IEnumFORMATETC : IUnknown {
  virtual HRESULT Next(ULONG celt, FORMATETC* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFORMATETC** ppenum) = 0;

 protected:
  ~IEnumFORMATETC() = default;
};
using LPENUMFORMATETC = IEnumFORMATETC*;

struct IEnumSTATDATA : IUnknown {
  virtual HRESULT Next(ULONG celt, STATDATA* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATDATA** ppenum) = 0;

 protected:
  ~IEnumSTATDATA() = default;
};
using LPENUMSTATDATA = IEnumSTATDATA*;

struct IAdviseSink : IUnknown {
  virtual void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) = 0;
  virtual void OnViewChange(DWORD dwAspect, LONG lindex) = 0;
  virtual void OnRename(IMoniker* pmk) = 0;
  virtual void OnSave() = 0;
  virtual void OnClose() = 0;

 protected:
  ~IAdviseSink() = default;
};
using LPADVISESINK = IAdviseSink*;

struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
  virtual HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
  virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
  virtual HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
  virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;

 protected:
  ~IDataObject() = default;
};
using LPDATAOBJECT = IDataObject*;

inline constexpr IID IID_IEnumFORMATETC = {0x00000103, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumSTATDATA = {0x00000105, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IAdviseSink = {0x0000010F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Frees what the medium holds, as the medium's owner would: with
// pUnkForRelease null a TYMED_HGLOBAL block is freed with GlobalFree; a stream
// or storage is released in either case; then pUnkForRelease is released.
// For TYMED_FILE only the name (task memory) is freed: the file is never
// deleted here, so a medium cannot make this process remove a file. GDI
// media own nothing here. Afterwards the medium is TYMED_NULL with null
// fields, so releasing it twice does nothing.
void ReleaseStgMedium(LPSTGMEDIUM pmedium);

namespace kxcom {

// Formats are kept and handed out without target devices (ptd null): the
// servers here render for no device. A caller that frees a handed-out ptd
// with CoTaskMemFree, as Windows callers do, frees null.
struct FormatEtcPolicy {
  using Element = FORMATETC;
  using Stored = FORMATETC;
  static HRESULT copy(const Stored& from, Element& to) {
    to = from;
    to.ptd = nullptr;
    return S_OK;
  }
  static void clear(Element& element) { element.ptd = nullptr; }
};

// A STATDATA leaves with a reference on its sink, which the caller releases.
struct StatDataPolicy {
  struct Stored {
    FORMATETC formatetc;
    DWORD advf;
    EnumInterfaceRef<IAdviseSink> sink;
    DWORD connection;
  };
  using Element = STATDATA;
  static HRESULT copy(const Stored& from, Element& to) {
    to.formatetc = from.formatetc;
    to.formatetc.ptd = nullptr;
    to.advf = from.advf;
    to.pAdvSink = from.sink.get();
    if (to.pAdvSink) to.pAdvSink->AddRef();
    to.dwConnection = from.connection;
    return S_OK;
  }
  static void clear(Element& element) {
    if (element.pAdvSink) element.pAdvSink->Release();
    element.pAdvSink = nullptr;
  }
};

using EnumFORMATETC = Enumerator<IEnumFORMATETC, IID_IEnumFORMATETC, FormatEtcPolicy>;
using EnumSTATDATA = Enumerator<IEnumSTATDATA, IID_IEnumSTATDATA, StatDataPolicy>;

HRESULT createEnumFORMATETC(std::vector<FORMATETC> formats, IEnumFORMATETC** out);
HRESULT createEnumSTATDATA(const std::vector<STATDATA>& connections, IEnumSTATDATA** out);

}  // namespace kxcom
