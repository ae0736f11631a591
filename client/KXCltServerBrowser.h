// Lists the OPC servers installed on one computer and answers questions about
// a server class (description, ProgID, details, the CLSID of a ProgID). It
// asks the OPC server enumerator of the node, locally or over DCOM, and for
// the local computer can also scan the registry for DA 1.0 servers that
// predate component categories. Every failed step goes to the error hook.
// Used on one thread: the cached enumerator interfaces belong to it.
#pragma once

#include "client/KXCltElementIError.h"
#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnString.h"
#include "platform/opc.h"
#include "platform/win.h"

constexpr DWORD KXCLT_OBJTYPE_SERVER_BROWSER = 0x08000000;

// Sources of browseServers, also the values of its flag list.
constexpr DWORD KXCLT_BROWSE_REGISTRY = 0x01;  // local node only
constexpr DWORD KXCLT_BROWSE_DA10 = 0x02;
constexpr DWORD KXCLT_BROWSE_DA20 = 0x04;
constexpr DWORD KXCLT_BROWSE_AE10 = 0x08;
constexpr DWORD KXCLT_BROWSE_DA30 = 0x10;

constexpr DWORD KXCLT_E_CREATE_SERVER_BROWSER = 0xE00003E9;
constexpr DWORD KXCLT_E_ENUMERATE_SERVERS = 0xE00003EA;
constexpr DWORD KXCLT_E_CLASS_DETAILS = 0xE00003EB;
constexpr DWORD KXCLT_E_CLSID_FROM_PROGID = 0xE00003EC;

class KXCltServerBrowser : public KXCmnObject, public virtual KXCltElementErrorStore {
 public:
  KXCltServerBrowser();
  ~KXCltServerBrowser() override;

  // "[<type>|<id>| SERVER BROWSER]".
  const wchar_t* getObjTraceId() override;
  KXCmnObject* getErrorOwner() override { return this; }
  const wchar_t* getErrorOwnerTraceId() override { return getObjTraceId(); }

  // Drops the cached enumerator, so that the next call reaches the new node.
  void setNodeName(const wchar_t* nodeName);
  KXCmnString getNodeName() const { return m_nodeName; }
  // Empty or exactly "localhost".
  BOOL isLocalNode() const;

  // TRUE at once while an enumerator interface is cached.
  BOOL connectServerList();
  // Appends the CLSIDs (16-byte blocks) found by the sources in flags, each
  // once; flagList, when given, is made a map from a CLSID's index in the
  // list to the OR of the sources that found it. TRUE when no step failed.
  BOOL browseServers(DWORD flags, KXCmnList& clsids, KXCmnList* flagList);
  BOOL getClassDescription(REFCLSID clsid, KXCmnString& description);
  BOOL getProgID(REFCLSID clsid, KXCmnString& progID);
  // Always through the enumerator; texts it does not give come back empty.
  BOOL getClassDetails(REFCLSID clsid, KXCmnString& description, KXCmnString& progID,
                       KXCmnString& versionIndependentProgID);
  BOOL getCLSIDFromProgID(const wchar_t* progID, CLSID* clsid);

 protected:
  // The cached enumerator interfaces, each referenced, null until obtained.
  IOPCServerList* m_serverList = nullptr;
  IOPCServerList2* m_serverList2 = nullptr;

 private:
  void releaseServerList();
  HRESULT scanRegistry(KXCmnList& clsids, KXCmnList* flagList);
  HRESULT enumerateCategory(REFCATID category, DWORD flag, KXCmnList& clsids, KXCmnList* flagList);
  HRESULT callGetClassDetails(REFCLSID clsid, KXCmnString& description, KXCmnString& progID,
                              KXCmnString* versionIndependentProgID);
  void traceCall(const wchar_t* call, HRESULT result);

  KXCmnString m_nodeName;
};
