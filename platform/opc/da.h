// OPC Data Access 1.0A, 2.05 and 3.0: the server, group and callback
// interfaces. Memory that a method hands out is COM task memory, freed by the
// caller with CoTaskMemFree; VARIANTs handed out are cleared by the caller.
#pragma once

#include "platform/opc/common.h"
#include "platform/opc/da_types.h"

// Server object

struct IOPCServer : IUnknown {
  // The server may not support the requested rate, in milliseconds, and reports the one it chose
  // in pRevisedUpdateRate, with OPC_S_UNSUPPORTEDRATE as a success code. hClientGroup is the
  // client's own tag, handed back in callbacks; phServerGroup receives the server's handle, which
  // RemoveGroup expects. pTimeBias and pPercentDeadband are pointers so that null can ask for the
  // default.
  virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                           LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                           DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  // Takes the locale per call, unlike IOPCCommon::GetErrorString, which uses the session's locale.
  virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
  // Finds private groups by name; public ones are looked up through IOPCServerPublicGroups.
  virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  // szVendorInfo is a separate allocation inside the returned block: free the string first, then
  // the block, or the pointer to it is lost.
  virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
  // Takes the server handle from AddGroup, not the client's tag. OPC_S_INUSE is a success code
  // saying that references to the group are still held, so the client must still release its
  // interface pointers.
  virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
  // riid picks the kind of enumeration: IEnumUnknown yields the group objects, IEnumString their
  // names.
  virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) = 0;

 protected:
  ~IOPCServer() = default;
};
inline constexpr IID IID_IOPCServer = {0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

struct IOPCServerPublicGroups : IUnknown {
  virtual HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  virtual HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;

 protected:
  ~IOPCServerPublicGroups() = default;
};
inline constexpr IID IID_IOPCServerPublicGroups = {
    0x39C13A4E, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

// Browsing here is stateful: the server object keeps a current position that ChangeBrowsePosition
// moves and BrowseOPCItemIDs starts from. Two pieces of code browsing through the same server
// object would move each other's position.
struct IOPCBrowseServerAddressSpace : IUnknown {
  virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
  // szString depends on the direction: for OPC_BROWSE_DOWN it is the name of a branch below the
  // position, for OPC_BROWSE_TO a fully qualified name, and for OPC_BROWSE_UP it is not used.
  virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
  virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                                   DWORD dwAccessRightsFilter, LPENUMSTRING* ppIEnumString) = 0;
  // Turns a name from BrowseOPCItemIDs into the full item id that AddItems accepts. The browse
  // name is relative to the current position, so call this before moving away. szItemID is the
  // output despite its plain name.
  virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
  virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) = 0;

 protected:
  ~IOPCBrowseServerAddressSpace() = default;
};
inline constexpr IID IID_IOPCBrowseServerAddressSpace = {
    0x39C13A4F, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

struct IOPCItemProperties : IUnknown {
  // Returns three parallel arrays of pdwCount entries. Each description is an allocation of its
  // own, to be freed before the array that points to it.
  virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                           LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) = 0;
  // ppvData and ppErrors run parallel to pdwPropertyIDs. The call can succeed as a whole while
  // single properties fail, so check the error at an index before using the value there.
  virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                    HRESULT** ppErrors) = 0;
  // Gives item ids under which properties can be read or subscribed to like ordinary items; a
  // property without one shows up as an error at its index.
  virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                                HRESULT** ppErrors) = 0;

 protected:
  ~IOPCItemProperties() = default;
};
inline constexpr IID IID_IOPCItemProperties = {
    0x39C13A72, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

// The 3.0 replacement for the two interfaces above. The position travels in the arguments, so the
// server keeps no browse position between calls.
struct IOPCBrowse : IUnknown {
  virtual HRESULT GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                DWORD dwPropertyCount, DWORD* pdwPropertyIDs, OPCITEMPROPERTIES** ppItemProperties) = 0;
  // pszContinuationPoint goes in and out: pass back what the last call returned, with the same
  // filters, to get the next portion. A dwMaxElementsReturned of 0 sets no limit from the client's
  // side. pbMoreElements matters for servers without continuation points: it tells that elements
  // were left out though there is nothing to resume from.
  virtual HRESULT Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                         OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                         BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                         DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                         OPCBROWSEELEMENT** ppBrowseElements) = 0;

 protected:
  ~IOPCBrowse() = default;
};
inline constexpr IID IID_IOPCBrowse = {0x39227004, 0xA18F, 0x4B57, {0x8B, 0x0A, 0x52, 0x35, 0x67, 0x0F, 0x44, 0x68}};

// Reads and writes by item id without a group, so no handles are involved and items need not be
// added first.
struct IOPCItemIO : IUnknown {
  // pdwMaxAge holds one age per item, in milliseconds: a cached value no older than that will do,
  // otherwise the device is read. 0 therefore forces a device read and 0xFFFFFFFF accepts the
  // cache at whatever age.
  virtual HRESULT Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues, WORD** ppwQualities,
                       FILETIME** ppftTimeStamps, HRESULT** ppErrors) = 0;
  virtual HRESULT WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) = 0;

 protected:
  ~IOPCItemIO() = default;
};
inline constexpr IID IID_IOPCItemIO = {0x85C0B427, 0x2893, 0x4CBC, {0xBD, 0x78, 0xE5, 0xFC, 0x51, 0x46, 0xF0, 0x8F}};

// Group object

struct IOPCItemMgt : IUnknown {
  // Results and errors are parallel to pItemArray. S_FALSE means that some entries failed, and an
  // hServer is usable only where the error at its index is a success. Free each result's pBlob
  // before the result array.
  virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) = 0;
  // Runs the same checks as AddItems without adding anything, so the results give no handle to
  // work with.
  virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
  virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
  virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) = 0;
  // Changes the tags by which callbacks and reads identify items. phServer selects the item and
  // phClient supplies its new tag at the same index.
  virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) = 0;
  // VT_EMPTY as a requested type asks for the item's canonical type.
  virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                               HRESULT** ppErrors) = 0;
  virtual HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) = 0;

 protected:
  ~IOPCItemMgt() = default;
};
inline constexpr IID IID_IOPCItemMgt = {0x39C13A54, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

struct IEnumOPCItemAttributes : IUnknown {
  // The server allocates the array here, while IOPCEnumGUID::Next fills one from the caller.
  // Strings, blob and VEUInfo-style VARIANTs inside the entries have to be released before the
  // array.
  virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;

 protected:
  ~IEnumOPCItemAttributes() = default;
};
inline constexpr IID IID_IEnumOPCItemAttributes = {
    0x39C13A55, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

struct IOPCGroupStateMgt : IUnknown {
  virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias, FLOAT* pPercentDeadband,
                           DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) = 0;
  // Null pointers mark settings to leave alone, so a client can change the active flag without
  // knowing the rest. The rate obtained may differ from the one requested, as in AddGroup.
  virtual HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                           FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) = 0;
  virtual HRESULT SetName(LPCWSTR szName) = 0;
  // The copy is a private group that starts inactive and without the original's callback
  // connections; the client has to advise and activate it.
  virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;

 protected:
  ~IOPCGroupStateMgt() = default;
};
inline constexpr IID IID_IOPCGroupStateMgt = {
    0x39C13A50, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

// Extends the older interface, so its two methods follow the inherited ones in the vtable and a
// pointer to it also serves as IOPCGroupStateMgt.
struct IOPCGroupStateMgt2 : IOPCGroupStateMgt {
  // When nothing has changed for this many milliseconds, the server sends an OnDataChange without
  // items to show that it is alive. 0 turns this off.
  virtual HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) = 0;
  virtual HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) = 0;

 protected:
  ~IOPCGroupStateMgt2() = default;
};
inline constexpr IID IID_IOPCGroupStateMgt2 = {
    0x8E368666, 0xD72E, 0x4F78, {0x87, 0xED, 0x64, 0x76, 0x11, 0xC6, 0x1C, 0x9F}};

struct IOPCPublicGroupStateMgt : IUnknown {
  // Shares its name with IOPCGroupStateMgt::GetState but not its parameters, so a group class
  // implementing both interfaces needs two overloads.
  virtual HRESULT GetState(BOOL* pPublic) = 0;
  // One-way: there is no call to make a public group private again.
  virtual HRESULT MoveToPublic() = 0;

 protected:
  ~IOPCPublicGroupStateMgt() = default;
};
inline constexpr IID IID_IOPCPublicGroupStateMgt = {
    0x39C13A51, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

struct IOPCSyncIO : IUnknown {
  // Blocks until the values are there. OPC_DS_DEVICE may wait for the hardware; OPC_DS_CACHE
  // returns the last stored value, which for an inactive item or group carries
  // OPC_QUALITY_OUT_OF_SERVICE.
  virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                       HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) = 0;

 protected:
  ~IOPCSyncIO() = default;
};
inline constexpr IID IID_IOPCSyncIO = {0x39C13A52, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

struct IOPCSyncIO2 : IOPCSyncIO {
  // Replaces the cache-or-device choice of Read by an age limit per item, and returns separate
  // parallel arrays instead of OPCITEMSTATE entries.
  virtual HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                             WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) = 0;
  virtual HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) = 0;

 protected:
  ~IOPCSyncIO2() = default;
};
inline constexpr IID IID_IOPCSyncIO2 = {0x730F5F0F, 0x55B1, 0x4C81, {0x9E, 0x18, 0xFF, 0x8A, 0x09, 0x04, 0xE1, 0xFA}};

// The 1.0 asynchronous calls: results come back as data streams on the
// IDataObject connection named by dwConnection.
struct IOPCAsyncIO : IUnknown {
  // The server creates the transaction id and returns it; in IOPCAsyncIO2 the client chooses it.
  // The same id is what Cancel takes.
  virtual HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                       DWORD* pTransactionID, HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                        DWORD* pTransactionID, HRESULT** ppErrors) = 0;
  virtual HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) = 0;
  virtual HRESULT Cancel(DWORD dwTransactionID) = 0;

 protected:
  ~IOPCAsyncIO() = default;
};
inline constexpr IID IID_IOPCAsyncIO = {0x39C13A53, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

// From 2.0 on results come back through IOPCDataCallback.
struct IOPCAsyncIO2 : IUnknown {
  // Two ids are in play: the client picks dwTransactionID to recognise the callback, and the
  // server returns pdwCancelID for Cancel2. An item that already failed in ppErrors is not
  // reported again in the callback, and if none was accepted no callback follows.
  virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                       HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                        DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  // Answers through OnDataChange carrying dwTransactionID, not through OnReadComplete. A nonzero
  // id lets the client tell it from subscription updates, which carry 0.
  virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
  // Needs the cancel id, not the transaction id. Cancelling is a request: once accepted it ends in
  // OnCancelComplete, but a transaction too far along still completes normally.
  virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
  // Switches the subscription's OnDataChange calls; Refresh2 still delivers while they are off.
  virtual HRESULT SetEnable(BOOL bEnable) = 0;
  virtual HRESULT GetEnable(BOOL* pbEnable) = 0;

 protected:
  ~IOPCAsyncIO2() = default;
};
inline constexpr IID IID_IOPCAsyncIO2 = {0x39C13A71, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

struct IOPCAsyncIO3 : IOPCAsyncIO2 {
  virtual HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                             DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  virtual HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                           DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  // One age applies to the whole group here, since no item list is passed.
  virtual HRESULT RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;

 protected:
  ~IOPCAsyncIO3() = default;
};
inline constexpr IID IID_IOPCAsyncIO3 = {0x0967B97B, 0x36EF, 0x423E, {0xB6, 0xF8, 0x6B, 0xFF, 0x1E, 0x40, 0xD3, 0x9D}};

// Per-item deadbands in percent of the item's EU range, overriding the group's pPercentDeadband.
// Clearing one puts the group's value back in force.
struct IOPCItemDeadbandMgt : IUnknown {
  virtual HRESULT SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband, HRESULT** ppErrors) = 0;
  virtual HRESULT GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband,
                                  HRESULT** ppErrors) = 0;
  virtual HRESULT ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;

 protected:
  ~IOPCItemDeadbandMgt() = default;
};
inline constexpr IID IID_IOPCItemDeadbandMgt = {
    0x5946DA93, 0x8B39, 0x4EC8, {0xAB, 0x3D, 0xAA, 0x73, 0xDF, 0x5B, 0xC8, 0x6F}};

// Lets an item be sampled at another rate than the group is updated. With a group at 1000 ms, an
// item sampled every 250 ms and buffering on, one update can carry four values of that item.
struct IOPCItemSamplingMgt : IUnknown {
  virtual HRESULT SetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwRequestedSamplingRate,
                                      DWORD** ppdwRevisedSamplingRate, HRESULT** ppErrors) = 0;
  virtual HRESULT GetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer, DWORD** ppdwSamplingRate,
                                      HRESULT** ppErrors) = 0;
  virtual HRESULT ClearItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
  virtual HRESULT SetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer, BOOL* pbEnable, HRESULT** ppErrors) = 0;
  virtual HRESULT GetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer, BOOL** ppbEnable, HRESULT** ppErrors) = 0;

 protected:
  ~IOPCItemSamplingMgt() = default;
};
inline constexpr IID IID_IOPCItemSamplingMgt = {
    0x3E22D313, 0xF08B, 0x41A5, {0x86, 0xC8, 0x95, 0xE9, 0x5C, 0xB4, 0x9F, 0xFC}};

// Client sink, advised at the group's connection point. The arrays passed in
// belong to the server and are valid for the duration of the call only.
struct IOPCDataCallback : IUnknown {
  // The arrays are parallel, with dwCount entries. dwTransid is 0 for a subscription update and
  // the client's id for a refresh. Buffered items can repeat a client handle, so do not assume one
  // entry per item, and a keep-alive arrives with dwCount 0. The master codes are summaries: S_OK
  // spares a look at the entries, anything else means checking them one by one.
  virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                               DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                               FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
  virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                                 DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                                 FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
  // Carries no values or qualities; pErrors tells the outcome per client handle.
  virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                                  OPCHANDLE* pClienthandles, HRESULT* pErrors) = 0;
  virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;

 protected:
  ~IOPCDataCallback() = default;
};
inline constexpr IID IID_IOPCDataCallback = {
    0x39C13A70, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
