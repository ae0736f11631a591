// OPC Alarms and Events 1.10: enumerations, event and condition structures,
// masks and result codes.
#pragma once

#include "platform/opc/common.h"

enum OPCAEBROWSEDIRECTION { OPCAE_BROWSE_UP = 1, OPCAE_BROWSE_DOWN = 2, OPCAE_BROWSE_TO = 3 };

enum OPCAEBROWSETYPE { OPC_AREA = 1, OPC_SOURCE = 2 };

enum OPCEVENTSERVERSTATE {
  OPCAE_STATUS_RUNNING = 1,
  OPCAE_STATUS_FAILED = 2,
  OPCAE_STATUS_NOCONFIG = 3,
  OPCAE_STATUS_SUSPENDED = 4,
  OPCAE_STATUS_TEST = 5,
  OPCAE_STATUS_COMM_FAULT = 6,
};

static_assert(sizeof(OPCAEBROWSEDIRECTION) == 4 && sizeof(OPCEVENTSERVERSTATE) == 4);

// What changed in a condition (ONEVENTSTRUCT::wChangeMask)
inline constexpr WORD OPC_CHANGE_ACTIVE_STATE = 0x0001;
inline constexpr WORD OPC_CHANGE_ACK_STATE = 0x0002;
inline constexpr WORD OPC_CHANGE_ENABLE_STATE = 0x0004;
inline constexpr WORD OPC_CHANGE_QUALITY = 0x0008;
inline constexpr WORD OPC_CHANGE_SEVERITY = 0x0010;
inline constexpr WORD OPC_CHANGE_SUBCONDITION = 0x0020;
inline constexpr WORD OPC_CHANGE_MESSAGE = 0x0040;
inline constexpr WORD OPC_CHANGE_ATTRIBUTE = 0x0080;

// Event types
inline constexpr DWORD OPC_SIMPLE_EVENT = 0x0001;
inline constexpr DWORD OPC_TRACKING_EVENT = 0x0002;
inline constexpr DWORD OPC_CONDITION_EVENT = 0x0004;
inline constexpr DWORD OPC_ALL_EVENTS = OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT | OPC_CONDITION_EVENT;

// Condition state (ONEVENTSTRUCT::wNewState, OPCCONDITIONSTATE::wState)
inline constexpr WORD OPC_CONDITION_ENABLED = 0x0001;
inline constexpr WORD OPC_CONDITION_ACTIVE = 0x0002;
inline constexpr WORD OPC_CONDITION_ACKED = 0x0004;

// Filters a server supports (IOPCEventServer::QueryAvailableFilters)
inline constexpr DWORD OPC_FILTER_BY_EVENT = 0x0001;
inline constexpr DWORD OPC_FILTER_BY_CATEGORY = 0x0002;
inline constexpr DWORD OPC_FILTER_BY_SEVERITY = 0x0004;
inline constexpr DWORD OPC_FILTER_BY_AREA = 0x0008;
inline constexpr DWORD OPC_FILTER_BY_SOURCE = 0x0010;

// Result codes (FACILITY_ITF)
inline constexpr HRESULT OPC_S_ALREADYACKED = kxHr(0x00040200);
inline constexpr HRESULT OPC_S_INVALIDBUFFERTIME = kxHr(0x00040201);
inline constexpr HRESULT OPC_S_INVALIDMAXSIZE = kxHr(0x00040202);
inline constexpr HRESULT OPC_S_INVALIDKEEPALIVETIME = kxHr(0x00040203);
// Same value as the data-access OPC_E_INVALID_PID, as published.
inline constexpr HRESULT OPC_E_INVALIDBRANCHNAME = kxHr(0xC0040203);
inline constexpr HRESULT OPC_E_INVALIDTIME = kxHr(0xC0040204);
inline constexpr HRESULT OPC_E_BUSY = kxHr(0xC0040205);
inline constexpr HRESULT OPC_E_NOINFO = kxHr(0xC0040206);

// One event as IOPCEventSink::OnEvent delivers it. Its 32-bit Windows layout
// takes 72 bytes; wherever that layout appears in a byte format it is written
// and read field by field, never from this structure's memory.
struct ONEVENTSTRUCT {
  WORD wChangeMask;
  WORD wNewState;
  LPWSTR szSource;
  FILETIME ftTime;
  LPWSTR szMessage;
  DWORD dwEventType;
  DWORD dwEventCategory;
  DWORD dwSeverity;
  LPWSTR szConditionName;
  LPWSTR szSubconditionName;
  WORD wQuality;
  WORD wReserved;
  BOOL bAckRequired;
  FILETIME ftActiveTime;
  DWORD dwCookie;
  DWORD dwNumEventAttrs;
  VARIANT* pEventAttributes;
  LPWSTR szActorID;
};

struct OPCEVENTSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;
  OPCEVENTSERVERSTATE dwServerState;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};

struct OPCCONDITIONSTATE {
  WORD wState;
  WORD wReserved1;
  LPWSTR szActiveSubCondition;
  LPWSTR szASCDefinition;
  DWORD dwASCSeverity;
  LPWSTR szASCDescription;
  WORD wQuality;
  WORD wReserved2;
  FILETIME ftLastAckTime;
  FILETIME ftSubCondLastActive;
  FILETIME ftCondLastActive;
  FILETIME ftCondLastInactive;
  LPWSTR szAcknowledgerID;
  LPWSTR szComment;
  DWORD dwNumSCs;
  LPWSTR* pszSCNames;
  LPWSTR* pszSCDefinitions;
  DWORD* pdwSCSeverities;
  LPWSTR* pszSCDescriptions;
  DWORD dwNumEventAttrs;
  VARIANT* pEventAttributes;
  HRESULT* pErrors;
};
