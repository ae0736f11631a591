/*
 * Finds the OPC servers of a node and looks up their names. Classes come from a scan of the local
 * registry and from the OPC server list, a COM object on the node, and are merged into one list of
 * CLSIDs with an optional map of flags keyed by list position. connectServerList creates the COM
 * object on first need and keeps its interfaces until the node name changes or the browser is
 * destroyed. Where both interfaces are there, IOPCServerList2 is preferred. Results go to
 * setLastError, while the methods return TRUE or FALSE.
 */
#include "client/KXCltServerBrowser.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "common/KXCmnTrace.h"

namespace {

constexpr WORD kClassListConfig = 0x4012;  // 16-byte blocks, no key, list
constexpr WORD kFlagMapConfig = 0x2021;    // DWORD values keyed by DWORD, map

// Longer names are no ProgIDs: Windows keeps key names to 255 characters.
constexpr DWORD kKeyNameLength = 260;

struct Category {
  DWORD flag;
  const CATID* id;
};

// The order in which the categories are asked for.
const Category kCategories[] = {
    {KXCLT_BROWSE_DA10, &CATID_OPCDAServer10},
    {KXCLT_BROWSE_DA20, &CATID_OPCDAServer20},
    {KXCLT_BROWSE_DA30, &CATID_OPCDAServer30},
    {KXCLT_BROWSE_AE10, &CATID_OPCAEServer10},
};

// KXCLT_BROWSE_REGISTRY is left out: a request with none of these flags needs no server list
// object.
constexpr DWORD kEnumeratorFlags = KXCLT_BROWSE_DA10 | KXCLT_BROWSE_DA20 | KXCLT_BROWSE_DA30 | KXCLT_BROWSE_AE10;

// The map's value is the number itself, not the address of one. Going through uintptr_t gives the
// integer the width of a pointer first; addClass converts it back the same way.
void* flagValue(DWORD flags) { return reinterpret_cast<void*>(static_cast<uintptr_t>(flags)); }

// The index of the CLSID in the list, or -1.
LONG indexOf(KXCmnList& clsids, REFCLSID clsid) {
  LONG index = 0;
  // The index grows with every entry passed, even one without a block, so it stays equal to the
  // position that keys the flag map.
  for (KXCmnListPosition at = clsids.getStartPosition(); at; ++index) {
    const void* block = clsids.getNext(at);
    if (block && std::memcmp(block, &clsid, sizeof(CLSID)) == 0) return index;
  }
  return -1;
}

// Lists the CLSID once; the flags of every source that found it are ORed.
void addClass(KXCmnList& clsids, KXCmnList* flagList, REFCLSID clsid, DWORD flag) {
  LONG index = indexOf(clsids, clsid);
  if (index < 0) {
    // The count before the append is the position of the new entry: with three classes listed, the
    // fourth gets index 3.
    index = static_cast<LONG>(clsids.getCount());
    clsids.addData(&clsid, sizeof(CLSID));
  }
  if (!flagList) return;
  const DWORD key = static_cast<DWORD>(index);
  BOOL found = FALSE;
  const void* stored = flagList->find(KXCmnListKey(key), &found);
  // An index not yet in the map counts as 0. A class found under both DA20 and DA30 ends up with
  // both flags under its one index.
  const DWORD flags = (found ? static_cast<DWORD>(reinterpret_cast<uintptr_t>(stored)) : 0) | flag;
  flagList->update(flagValue(flags), KXCmnListKey(key));
}

// The text has 38 characters, 32 digits, 4 dashes and 2 braces, so 40 leaves room for the
// terminator. The result points into the caller's buffer and lives only as long as that does.
const wchar_t* guidText(REFGUID id, wchar_t (&buffer)[40]) {
  std::swprintf(buffer, 40, L"{%8.8X-%4.4X-%4.4X-%2.2X%2.2X-%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X}",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return buffer;
}

// Owns one registry handle and closes it when it goes out of scope. Copying is barred because two
// objects would close the same handle. Call open once per object, since it overwrites the handle
// it holds.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (m_key) RegCloseKey(m_key);
  }
  bool open(HKEY parent, const wchar_t* name) { return RegOpenKeyExW(parent, name, 0, KEY_READ, &m_key) == ERROR_SUCCESS; }
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

// The CLSID named by the default value of parent\CLSID.
bool readClassId(HKEY parent, CLSID& clsid) {
  RegistryKey key;
  if (!key.open(parent, L"CLSID")) return false;
  wchar_t text[64] = {};
  // The size is in bytes, not characters. A CLSID text needs 78 of the 128 bytes, terminator
  // included; a value too long for the buffer fails the query and counts as no CLSID.
  DWORD size = sizeof text;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // Registry text may be stored without a terminator, so the last character is forced to zero
  // before the text is parsed.
  text[63] = 0;
  return SUCCEEDED(CLSIDFromString(text, &clsid));
}

bool isSkippedClassesRootKey(const wchar_t* name) {
  return name[0] == L'.' || std::wcscmp(name, L"CLSID") == 0 || std::wcscmp(name, L"AppID") == 0 ||
         std::wcscmp(name, L"Interfaces") == 0;
}

// Moves a task-memory text into a string and frees it.
void takeText(LPOLESTR& text, KXCmnString& out) {
  // The copy must come before the free. A null text becomes an empty string, so the target is
  // overwritten either way; callers that must keep an old value pass a local string.
  out = text ? text : L"";
  if (text) CoTaskMemFree(text);
  text = nullptr;
}

// IEnumGUID and IOPCEnumGUID share their methods; `name` names the one used.
template <class Enumerator>
HRESULT readClasses(Enumerator* classes, const wchar_t* name, const wchar_t* traceId, DWORD flag, KXCmnList& clsids,
                    KXCmnList* flagList) {
  // Fetches one class per call until Next gives something other than S_OK with one element.
  // Classes read before a failure stay in the list. The normal end returns S_FALSE, which passes
  // the SUCCEEDED tests of the callers.
  for (;;) {
    CLSID clsid = {};
    ULONG fetched = 0;
    const HRESULT hr = classes->Next(1, &clsid, &fetched);
    if (hr != S_OK || fetched != 1) {
      if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_OPC_CALL))
        trace->write(KXCMN_TRACE_ERROR, KXCMN_TRACE_GROUP_OPC_CALL, traceId,
                     trace->expand(L"%s::Next [0x%X] ", name, static_cast<unsigned>(hr)));
      // S_FALSE, the end of the list, is no failure.
      return hr;
    }
    if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_OPC_CALL)) {
      wchar_t text[40];
      trace->write(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_OPC_CALL, traceId,
                   trace->expand(L"%s::Next %s [0x%X] ", name, guidText(clsid, text), static_cast<unsigned>(hr)));
    }
    addClass(clsids, flagList, clsid, flag);
  }
}

}  // namespace

KXCltServerBrowser::KXCltServerBrowser() : KXCmnObject(KXCLT_OBJTYPE_SERVER_BROWSER), m_nodeName(L"localhost") {}

KXCltServerBrowser::~KXCltServerBrowser() { releaseServerList(); }

const wchar_t* KXCltServerBrowser::getObjTraceId() {
  // The text is built on the first call and reused after that.
  if (!isInitObjTraceId()) {
    KXCmnString tag;
    KXCmnString text;
    text.printf(L"[%s|%8.8lX| %s]", getObjTypeString(tag).c_str(), getObjectId(), L"SERVER BROWSER");
    setObjTraceId(text);
  }
  return getObjTraceIdText();
}

void KXCltServerBrowser::setNodeName(const wchar_t* nodeName) {
  // A null name becomes an empty one, which isLocalNode takes as the local computer. The
  // interfaces held belong to the old node, so they are dropped and the next call that needs them
  // connects anew.
  m_nodeName = nodeName ? nodeName : L"";
  releaseServerList();
}

BOOL KXCltServerBrowser::isLocalNode() const {
  // The comparison is exact: every other name, even the computer's own, takes the remote path.
  return m_nodeName.isEmpty() || std::wcscmp(m_nodeName, L"localhost") == 0;
}

void KXCltServerBrowser::releaseServerList() {
  if (m_serverList) m_serverList->Release();
  if (m_serverList2) m_serverList2->Release();
  // Cleared so that a second release does nothing and connectServerList sees that it has to create
  // the object again.
  m_serverList = nullptr;
  m_serverList2 = nullptr;
}

void KXCltServerBrowser::traceCall(const wchar_t* call, HRESULT result) {
  const WORD level = SUCCEEDED(result) ? KXCMN_TRACE_INFO : KXCMN_TRACE_ERROR;
  if (KXCmnTrace* trace = kxcmnTraceOn(level, KXCMN_TRACE_GROUP_OPC_CALL))
    trace->write(level, KXCMN_TRACE_GROUP_OPC_CALL, getObjTraceId(),
                 trace->expand(L"%s [0x%X] ", call, static_cast<unsigned>(result)));
}

BOOL KXCltServerBrowser::connectServerList() {
  // One interface is enough to work with, so a connection that has only the older one is not tried
  // again.
  if (m_serverList || m_serverList2) return TRUE;
  // Both interfaces are asked for in one call, which saves a second trip to a remote node. The
  // call also succeeds when only one of them is there, so each entry's own result decides below.
  MULTI_QI results[2] = {{&IID_IOPCServerList, nullptr, S_OK}, {&IID_IOPCServerList2, nullptr, S_OK}};
  COSERVERINFO serverInfo = {};
  // This copy keeps the text alive that pwszName points to during the call.
  KXCmnString node(m_nodeName);
  HRESULT hr;
  if (isLocalNode()) {
    hr = CoCreateInstanceEx(CLSID_OpcServerList, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 2, results);
  } else {
    serverInfo.pwszName = const_cast<LPWSTR>(node.c_str());
    hr = CoCreateInstanceEx(CLSID_OpcServerList, nullptr, CLSCTX_REMOTE_SERVER, &serverInfo, 2, results);
  }
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_OPC_CALL))
    trace->write(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_OPC_CALL, getObjTraceId(),
                 trace->expand(L"::CoCreateInstanceEx(CLSID_OpcServerList) [0x%X] ", static_cast<unsigned>(hr)));
  if (SUCCEEDED(hr)) {
    if (SUCCEEDED(results[0].hr)) m_serverList = static_cast<IOPCServerList*>(results[0].pItf);
    if (SUCCEEDED(results[1].hr)) m_serverList2 = static_cast<IOPCServerList2*>(results[1].pItf);
  } else {
    // A failed call hands out nothing; an interface it did fill is not kept.
    for (MULTI_QI& result : results)
      if (result.pItf) result.pItf->Release();
  }
  setLastError(hr, KXCLT_E_CREATE_SERVER_BROWSER);
  return (m_serverList || m_serverList2) ? TRUE : FALSE;
}

BOOL KXCltServerBrowser::browseServers(DWORD flags, KXCmnList& clsids, KXCmnList* flagList) {
  // A list that already exists is added to, while the flag map is always built anew. Classes left
  // from an earlier call therefore have no flags unless this call finds them again.
  if (!clsids.isCreated()) clsids.create(kClassListConfig);
  if (flagList) {
    if (flagList->isCreated()) flagList->destroy();
    flagList->create(kFlagMapConfig);
  }
  BOOL succeeded = TRUE;
  // HKEY_CLASSES_ROOT belongs to this computer, so for a remote node the registry flag is passed
  // over without an error. If it was the only flag, the call returns TRUE and adds nothing.
  if ((flags & KXCLT_BROWSE_REGISTRY) && isLocalNode()) {
    const HRESULT hr = scanRegistry(clsids, flagList);
    setLastError(hr, KXCLT_E_ENUMERATE_SERVERS);
    // A failed scan does not end the browse: the categories are still asked, but the final answer
    // is FALSE.
    if (FAILED(hr)) succeeded = FALSE;
  }
  if (!(flags & kEnumeratorFlags)) return succeeded;
  if (!connectServerList()) return FALSE;
  // A failing category must not be hidden by a later one that succeeds.
  HRESULT result = S_OK;
  for (const Category& category : kCategories) {
    if (!(flags & category.flag)) continue;
    const HRESULT hr = enumerateCategory(*category.id, category.flag, clsids, flagList);
    // The first failure sticks and the remaining categories are still read: S_FALSE, E_FAIL,
    // S_FALSE ends as E_FAIL.
    if (SUCCEEDED(result)) result = hr;
  }
  setLastError(result, KXCLT_E_ENUMERATE_SERVERS);
  return succeeded && SUCCEEDED(result) ? TRUE : FALSE;
}

HRESULT KXCltServerBrowser::scanRegistry(KXCmnList& clsids, KXCmnList* flagList) {
  // The loop header advances the index, so every continue below moves on to the next key instead
  // of reading the same one again.
  for (DWORD index = 0;; ++index) {
    wchar_t name[kKeyNameLength + 1] = {};
    // The length goes in as the room in characters, terminator included, and comes back as the
    // length of the name. It has to be set anew for each key.
    DWORD length = kKeyNameLength + 1;
    const LONG status = RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return S_OK;
    // The name does not fit and so is no ProgID; the key is skipped and the scan goes on.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    if (isSkippedClassesRootKey(name)) continue;
    RegistryKey key;
    // A key that cannot be opened is passed over, so one locked key does not fail the whole scan.
    if (!key.open(HKEY_CLASSES_ROOT, name)) continue;
    RegistryKey marker;
    // Only the presence of the OPC subkey counts; nothing is read from it.
    if (!marker.open(key.get(), L"OPC")) continue;
    CLSID clsid;
    // Several ProgID keys may name the same CLSID; addClass lists it once.
    if (readClassId(key.get(), clsid)) addClass(clsids, flagList, clsid, KXCLT_BROWSE_REGISTRY);
  }
}

HRESULT KXCltServerBrowser::enumerateCategory(REFCATID category, DWORD flag, KXCmnList& clsids,
                                              KXCmnList* flagList) {
  CATID implemented[1] = {category};
  // Needs a successful connectServerList before it: without the newer interface, the older one is
  // used unchecked.
  if (m_serverList2) {
    IOPCEnumGUID* classes = nullptr;
    HRESULT hr = m_serverList2->EnumClassesOfCategories(1, implemented, 0, nullptr, &classes);
    traceCall(L"IOPCServerList2::EnumClassesOfCategories", hr);
    // Success without an enumerator is turned into E_UNEXPECTED, so the caller does not take it
    // for an empty category.
    if (FAILED(hr) || !classes) return FAILED(hr) ? hr : E_UNEXPECTED;
    hr = readClasses(classes, L"IOPCEnumGuid", getObjTraceId(), flag, clsids, flagList);
    classes->Release();
    return hr;
  }
  IEnumGUID* classes = nullptr;
  HRESULT hr = m_serverList->EnumClassesOfCategories(1, implemented, 0, nullptr, &classes);
  traceCall(L"IOPCServerList::EnumClassesOfCategories", hr);
  if (FAILED(hr) || !classes) return FAILED(hr) ? hr : E_UNEXPECTED;
  hr = readClasses(classes, L"IEnumGuid", getObjTraceId(), flag, clsids, flagList);
  classes->Release();
  return hr;
}

HRESULT KXCltServerBrowser::callGetClassDetails(REFCLSID clsid, KXCmnString& description, KXCmnString& progID,
                                                KXCmnString* versionIndependentProgID) {
  // The texts start as null because the older interface has no third one to fill; it then comes
  // out as an empty string. As in enumerateCategory, one of the interfaces must be connected.
  LPOLESTR progIdText = nullptr;
  LPOLESTR userType = nullptr;
  LPOLESTR versionIndependent = nullptr;
  HRESULT hr;
  if (m_serverList2) {
    hr = m_serverList2->GetClassDetails(clsid, &progIdText, &userType, &versionIndependent);
    traceCall(L"IOPCServerList2::GetClassDetails", hr);
  } else {
    hr = m_serverList->GetClassDetails(clsid, &progIdText, &userType);
    traceCall(L"IOPCServerList::GetClassDetails", hr);
  }
  // A failed call may still have handed out texts; they are freed unused.
  KXCmnString progIdCopy, userTypeCopy, versionIndependentCopy;
  takeText(progIdText, progIdCopy);
  takeText(userType, userTypeCopy);
  takeText(versionIndependent, versionIndependentCopy);
  // The caller's strings change only after a successful call.
  if (FAILED(hr)) return hr;
  description = userTypeCopy;
  progID = progIdCopy;
  if (versionIndependentProgID) *versionIndependentProgID = versionIndependentCopy;
  return hr;
}

BOOL KXCltServerBrowser::getClassDescription(REFCLSID clsid, KXCmnString& description) {
  HRESULT hr;
  // On the local node the class registration answers directly, without creating the server list
  // object.
  if (isLocalNode()) {
    LPOLESTR userType = nullptr;
    hr = OleRegGetUserType(clsid, USERCLASSTYPE_FULL, &userType);
    KXCmnString text;
    takeText(userType, text);
    if (SUCCEEDED(hr)) description = text;
  } else {
    // The error that connectServerList has set is left as it is.
    if (!connectServerList()) return FALSE;
    KXCmnString progID;
    hr = callGetClassDetails(clsid, description, progID, nullptr);
  }
  setLastError(hr, KXCLT_E_CLASS_DETAILS);
  return SUCCEEDED(hr) ? TRUE : FALSE;
}

BOOL KXCltServerBrowser::getProgID(REFCLSID clsid, KXCmnString& progID) {
  HRESULT hr;
  if (isLocalNode()) {
    LPOLESTR text = nullptr;
    hr = ProgIDFromCLSID(clsid, &text);
    KXCmnString copy;
    takeText(text, copy);
    if (SUCCEEDED(hr)) progID = copy;
  } else {
    if (!connectServerList()) return FALSE;
    // Only there to take the description, which the shared call always delivers.
    KXCmnString description;
    hr = callGetClassDetails(clsid, description, progID, nullptr);
  }
  setLastError(hr, KXCLT_E_CLASS_DETAILS);
  return SUCCEEDED(hr) ? TRUE : FALSE;
}

BOOL KXCltServerBrowser::getClassDetails(REFCLSID clsid, KXCmnString& description, KXCmnString& progID,
                                         KXCmnString& versionIndependentProgID) {
  // Unlike getClassDescription and getProgID, this goes through the server list on the local node
  // too. On a failed lookup the description and ProgID keep their old values, while the
  // version-independent one is already empty.
  if (!connectServerList()) return FALSE;
  // IOPCServerList has no version-independent ProgID: none is left over
  // from an earlier class.
  versionIndependentProgID = L"";
  const HRESULT hr = callGetClassDetails(clsid, description, progID, &versionIndependentProgID);
  setLastError(hr, KXCLT_E_CLASS_DETAILS);
  return SUCCEEDED(hr) ? TRUE : FALSE;
}

BOOL KXCltServerBrowser::getCLSIDFromProgID(const wchar_t* progID, CLSID* clsid) {
  if (!connectServerList()) return FALSE;
  // The result goes into a local first, so the caller's CLSID stays untouched on failure. A null
  // clsid is allowed for callers who only want to know whether the ProgID resolves.
  CLSID found = {};
  HRESULT hr;
  if (m_serverList2) {
    hr = m_serverList2->CLSIDFromProgID(progID, &found);
    traceCall(L"IOPCServerList2::CLSIDFromProgID", hr);
  } else {
    hr = m_serverList->CLSIDFromProgID(progID, &found);
    traceCall(L"IOPCServerList::CLSIDFromProgID", hr);
  }
  setLastError(hr, KXCLT_E_CLSID_FROM_PROGID);
  if (FAILED(hr)) return FALSE;
  if (clsid) *clsid = found;
  return TRUE;
}
