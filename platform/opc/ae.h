// OPC Alarms and Events 1.10: the event server, its subscriptions and area
// browser, and the client's event sink. Memory that a method hands out is COM
// task memory, freed by the caller with CoTaskMemFree.
#pragma once

#include "platform/opc/ae_types.h"
#include "platform/opc/common.h"

// Declares the COM interfaces through which a client queries an event server, subscribes to its
// events and browses its areas, and the sink through which events come back. The server interface
// is the entry point: CreateEventSubscription and CreateAreaBrowser hand out further objects under
// the interface id the caller asks for. A subscription carries its own filter, attribute selection
// and buffering state, and its events reach the client's OnEvent. The order of the virtual methods
// fixes the vtable layout that both sides depend on, so methods must not be reordered, inserted or
// removed.
struct IOPCEventServer : IUnknown {
  virtual HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) = 0;
  // Buffer time and maximum size are requests; the revised values report what the server settled
  // on.
  virtual HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                          OPCHANDLE hClientSubscription, REFIID riid, LPUNKNOWN* ppUnk,
                                          DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) = 0;
  virtual HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) = 0;
  // The ids and descriptions are parallel arrays of *pdwCount entries, so entry i of one belongs
  // to entry i of the other. The caller frees each string as well as both arrays.
  virtual HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                                       LPWSTR** ppszEventCategoryDescs) = 0;
  virtual HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount, LPWSTR** ppszConditionNames) = 0;
  virtual HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount, LPWSTR** ppszSubConditionNames) = 0;
  virtual HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount, LPWSTR** ppszConditionNames) = 0;
  virtual HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                                       LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes) = 0;
  virtual HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                                     LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                                     LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames, CLSID** ppCLSIDs) = 0;
  virtual HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                                    DWORD* pdwAttributeIDs, OPCCONDITIONSTATE** ppConditionState) = 0;
  virtual HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
  virtual HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) = 0;
  virtual HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
  virtual HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) = 0;
  // One acknowledger and one comment apply to the whole call, while source, condition, active
  // time, cookie and result run in parallel, dwCount entries each. The active time and cookie are
  // those delivered in the event's ftActiveTime and dwCookie, so they must be kept until the
  // acknowledgement.
  virtual HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment, LPWSTR* pszSource,
                               LPWSTR* pszConditionName, FILETIME* pftActiveTime, DWORD* pdwCookie,
                               HRESULT** ppErrors) = 0;
  virtual HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) = 0;

 protected:
  // Protected and non-virtual: deleting through an interface pointer does not compile, so lifetime
  // stays with Release, and the destructor adds no vtable slot.
  ~IOPCEventServer() = default;
};
inline constexpr IID IID_IOPCEventServer = {
    0x65168851, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};

struct IOPCEventSubscriptionMgt : IUnknown {
  // Each list travels as a count and a pointer, and GetFilter hands the same criteria back in
  // newly allocated arrays.
  virtual HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories, DWORD dwLowSeverity,
                            DWORD dwHighSeverity, DWORD dwNumAreas, LPWSTR* pszAreaList, DWORD dwNumSources,
                            LPWSTR* pszSourceList) = 0;
  virtual HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                            DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas, LPWSTR** ppszAreaList,
                            DWORD* pdwNumSources, LPWSTR** ppszSourceList) = 0;
  virtual HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount, DWORD* dwAttributeIDs) = 0;
  virtual HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttributeIDs) = 0;
  // dwConnection is the value the connection point's Advise returned, so the refresh goes to that
  // one sink. Its events arrive through OnEvent with bRefresh set, and bLastRefresh marks the
  // final batch.
  virtual HRESULT Refresh(DWORD dwConnection) = 0;
  virtual HRESULT CancelRefresh(DWORD dwConnection) = 0;
  virtual HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                           OPCHANDLE* phClientSubscription) = 0;
  // The first three arguments are pointers so that null can leave a setting as it is; the client
  // handle is passed by value and so has to be supplied on each call.
  virtual HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                           DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) = 0;

 protected:
  ~IOPCEventSubscriptionMgt() = default;
};
inline constexpr IID IID_IOPCEventSubscriptionMgt = {
    0x65168855, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};

struct IOPCEventAreaBrowser : IUnknown {
  // szString names the area for a move down or to a position; a move up does not need it.
  virtual HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
  virtual HRESULT BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                 LPENUMSTRING* ppIEnumString) = 0;
  virtual HRESULT GetQualifiedAreaName(LPCWSTR szAreaName, LPWSTR* pszQualifiedAreaName) = 0;
  virtual HRESULT GetQualifiedSourceName(LPCWSTR szSourceName, LPWSTR* pszQualifiedSourceName) = 0;

 protected:
  ~IOPCEventAreaBrowser() = default;
};
inline constexpr IID IID_IOPCEventAreaBrowser = {
    0x65168857, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};

// Client sink, advised at the subscription's connection point. The events
// belong to the server and are valid for the duration of the call only.
struct IOPCEventSink : IUnknown {
  // One call may carry several events, dwCount of them in pEvents. The client handle tells a sink
  // that serves several subscriptions which one is calling.
  virtual HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                          ONEVENTSTRUCT* pEvents) = 0;

 protected:
  ~IOPCEventSink() = default;
};
inline constexpr IID IID_IOPCEventSink = {0x6516885F, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};
