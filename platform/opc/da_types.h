// OPC Data Access: enumerations, structures, item properties, quality bits and
// result codes of versions 1.0A, 2.05 and 3.0.
#pragma once

#include "platform/opc/common.h"

// Plain enumerations, as the interfaces pass them: 32 bits wide on the call.
enum OPCDATASOURCE { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };

// The values are alternatives, not bits: OPC_FLAT equals 1 | 2 but asks for the items at and below
// the position as one list, not for branches plus leaves.
enum OPCBROWSETYPE { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };

// "HIERARCHIAL" is the published spelling.
enum OPCNAMESPACETYPE { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };

enum OPCBROWSEDIRECTION { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };

// Decides how vEUInfo is read: OPC_ANALOG goes with an array of two doubles, low then high,
// OPC_ENUMERATED with an array of strings indexed by the value, and OPC_NOENUM with an empty
// VARIANT.
enum OPCEUTYPE { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };

enum OPCSERVERSTATE {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5,
  OPC_STATUS_COMM_FAULT = 6,
};

// Alternatives again, not flags. The first three cover groups the client is connected to, the last
// three groups regardless of connection.
enum OPCENUMSCOPE {
  OPC_ENUM_PRIVATE_CONNECTIONS = 1,
  OPC_ENUM_PUBLIC_CONNECTIONS = 2,
  OPC_ENUM_ALL_CONNECTIONS = 3,
  OPC_ENUM_PRIVATE = 4,
  OPC_ENUM_PUBLIC = 5,
  OPC_ENUM_ALL = 6,
};

enum OPCBROWSEFILTER { OPC_BROWSE_FILTER_ALL = 1, OPC_BROWSE_FILTER_BRANCHES = 2, OPC_BROWSE_FILTER_ITEMS = 3 };

// The enums fix no underlying type, so their width is the compiler's choice; a short-enum build
// option could shrink them and shift the structures and arguments that hold them. Three of them
// stand in for the rest here.
static_assert(sizeof(OPCDATASOURCE) == 4 && sizeof(OPCSERVERSTATE) == 4 && sizeof(OPCBROWSEFILTER) == 4);

// Access rights of an item
inline constexpr DWORD OPC_READABLE = 0x1;
// A bit beside OPC_READABLE, so a read-write item has 0x3; test with &, not with ==.
inline constexpr DWORD OPC_WRITEABLE = 0x2;

// Flags of an OPCBROWSEELEMENT
inline constexpr DWORD OPC_BROWSE_HASCHILDREN = 0x1;
// Independent of the other flag: 0x3 is an item that also has children.
inline constexpr DWORD OPC_BROWSE_ISITEM = 0x2;

// Quality: bits 7-6 quality, 5-2 substatus, 1-0 limit.
inline constexpr WORD OPC_QUALITY_MASK = 0xC0;
// Keeps the quality bits together with the substatus, so that the result compares directly with
// the full codes below. For 0x55, this mask gives 0x54, OPC_QUALITY_EGU_EXCEEDED, OPC_QUALITY_MASK
// gives 0x40, uncertain, and OPC_LIMIT_MASK gives 0x01, low limited.
inline constexpr WORD OPC_STATUS_MASK = 0xFC;
inline constexpr WORD OPC_LIMIT_MASK = 0x03;

// Zero, so a zero-filled quality reads as bad. It cannot be tested with &; mask with
// OPC_QUALITY_MASK and compare.
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
// Both quality bits set. The remaining pattern, 0x80, has no name here, so a switch over the
// masked value needs a default.
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;

// From here to 0x20 the top two bits are clear, which makes these reasons for a bad value. The
// substatus counts in steps of 4, because the two lowest bits belong to the limit.
inline constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr WORD OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;

// These four carry 0x40 and so refine an uncertain value.
inline constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;

// 0xC0 | 0x18, a good value. The same substatus bits under bad mean OPC_QUALITY_COMM_FAILURE, so a
// substatus says nothing without its quality bits.
inline constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

inline constexpr WORD OPC_LIMIT_OK = 0x00;
inline constexpr WORD OPC_LIMIT_LOW = 0x01;
inline constexpr WORD OPC_LIMIT_HIGH = 0x02;
// Equals LOW | HIGH, so testing the low bit alone would also match a constant value; compare the
// masked field.
inline constexpr WORD OPC_LIMIT_CONST = 0x03;

// Item property ids, in the names of the 3.0 interfaces...
inline constexpr DWORD OPC_PROPERTY_DATATYPE = 1;
inline constexpr DWORD OPC_PROPERTY_VALUE = 2;
inline constexpr DWORD OPC_PROPERTY_QUALITY = 3;
inline constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;
inline constexpr DWORD OPC_PROPERTY_ACCESS_RIGHTS = 5;
inline constexpr DWORD OPC_PROPERTY_SCAN_RATE = 6;
inline constexpr DWORD OPC_PROPERTY_EU_TYPE = 7;
inline constexpr DWORD OPC_PROPERTY_EU_INFO = 8;
// The ids jump from 8 to 100: the first eight describe the item itself, with types fixed by the
// standard, and the rest are optional for a server.
inline constexpr DWORD OPC_PROPERTY_EU_UNITS = 100;
inline constexpr DWORD OPC_PROPERTY_DESCRIPTION = 101;
inline constexpr DWORD OPC_PROPERTY_HIGH_EU = 102;
inline constexpr DWORD OPC_PROPERTY_LOW_EU = 103;
inline constexpr DWORD OPC_PROPERTY_HIGH_IR = 104;
inline constexpr DWORD OPC_PROPERTY_LOW_IR = 105;
inline constexpr DWORD OPC_PROPERTY_CLOSE_LABEL = 106;
inline constexpr DWORD OPC_PROPERTY_OPEN_LABEL = 107;
inline constexpr DWORD OPC_PROPERTY_TIMEZONE = 108;
inline constexpr DWORD OPC_PROPERTY_DEFAULT_DISPLAY = 200;
inline constexpr DWORD OPC_PROPERTY_FOREGROUND_COLOR = 201;
inline constexpr DWORD OPC_PROPERTY_BACKGROUND_COLOR = 202;
inline constexpr DWORD OPC_PROPERTY_BLINK = 203;
inline constexpr DWORD OPC_PROPERTY_BMP_FILE = 204;
inline constexpr DWORD OPC_PROPERTY_HTML_FILE = 206;
inline constexpr DWORD OPC_PROPERTY_AVI_FILE = 207;
inline constexpr DWORD OPC_PROPERTY_CONDITION_STATUS = 300;
inline constexpr DWORD OPC_PROPERTY_ALARM_QUICK_HELP = 301;
inline constexpr DWORD OPC_PROPERTY_ALARM_AREA_LIST = 302;
inline constexpr DWORD OPC_PROPERTY_PRIMARY_ALARM_AREA = 303;
inline constexpr DWORD OPC_PROPERTY_CONDITION_LOGIC = 304;
inline constexpr DWORD OPC_PROPERTY_LIMIT_EXCEEDED = 305;
inline constexpr DWORD OPC_PROPERTY_DEADBAND = 306;
inline constexpr DWORD OPC_PROPERTY_HIHI_LIMIT = 307;
inline constexpr DWORD OPC_PROPERTY_HI_LIMIT = 308;
inline constexpr DWORD OPC_PROPERTY_LO_LIMIT = 309;
inline constexpr DWORD OPC_PROPERTY_LOLO_LIMIT = 310;
inline constexpr DWORD OPC_PROPERTY_CHANGE_RATE_LIMIT = 311;
inline constexpr DWORD OPC_PROPERTY_DEVIATION_LIMIT = 312;
// The 3.0 names have no 205, the number of OPC_PROP_SND in the short list, and the short list has
// no 313. Elsewhere an id found in both lists means the same property.
inline constexpr DWORD OPC_PROPERTY_SOUND_FILE = 313;
inline constexpr DWORD OPC_PROPERTY_TYPE_SYSTEM_ID = 600;
inline constexpr DWORD OPC_PROPERTY_DICTIONARY_ID = 601;
inline constexpr DWORD OPC_PROPERTY_TYPE_ID = 602;
inline constexpr DWORD OPC_PROPERTY_DICTIONARY = 603;
inline constexpr DWORD OPC_PROPERTY_TYPE_DESCRIPTION = 604;
inline constexpr DWORD OPC_PROPERTY_CONSISTENCY_WINDOW = 605;
inline constexpr DWORD OPC_PROPERTY_WRITE_BEHAVIOR = 606;
inline constexpr DWORD OPC_PROPERTY_UNCONVERTED_ITEM_ID = 607;
inline constexpr DWORD OPC_PROPERTY_UNFILTERED_ITEM_ID = 608;
inline constexpr DWORD OPC_PROPERTY_DATA_FILTER_VALUE = 609;

// ...and in the short names of the 2.0 property list.
inline constexpr DWORD OPC_PROP_CDT = 1;
inline constexpr DWORD OPC_PROP_VALUE = 2;
inline constexpr DWORD OPC_PROP_QUALITY = 3;
inline constexpr DWORD OPC_PROP_TIME = 4;
inline constexpr DWORD OPC_PROP_RIGHTS = 5;
inline constexpr DWORD OPC_PROP_SCANRATE = 6;
// The short list has no names for 7 and 8, the EU type and info; use the long names for those.
inline constexpr DWORD OPC_PROP_UNIT = 100;
inline constexpr DWORD OPC_PROP_DESC = 101;
inline constexpr DWORD OPC_PROP_HIEU = 102;
inline constexpr DWORD OPC_PROP_LOEU = 103;
inline constexpr DWORD OPC_PROP_HIRANGE = 104;
inline constexpr DWORD OPC_PROP_LORANGE = 105;
inline constexpr DWORD OPC_PROP_CLOSE = 106;
inline constexpr DWORD OPC_PROP_OPEN = 107;
inline constexpr DWORD OPC_PROP_TIMEZONE = 108;
inline constexpr DWORD OPC_PROP_DSP = 200;
inline constexpr DWORD OPC_PROP_FGC = 201;
inline constexpr DWORD OPC_PROP_BGC = 202;
inline constexpr DWORD OPC_PROP_BLINK = 203;
inline constexpr DWORD OPC_PROP_BMP = 204;
inline constexpr DWORD OPC_PROP_SND = 205;
inline constexpr DWORD OPC_PROP_HTML = 206;
inline constexpr DWORD OPC_PROP_AVI = 207;
inline constexpr DWORD OPC_PROP_ALMSTAT = 300;
inline constexpr DWORD OPC_PROP_ALMHELP = 301;
inline constexpr DWORD OPC_PROP_ALMAREAS = 302;
inline constexpr DWORD OPC_PROP_ALMPRIMARYAREA = 303;
inline constexpr DWORD OPC_PROP_ALMCONDITION = 304;
inline constexpr DWORD OPC_PROP_ALMLIMIT = 305;
inline constexpr DWORD OPC_PROP_ALMDB = 306;
inline constexpr DWORD OPC_PROP_ALMHH = 307;
inline constexpr DWORD OPC_PROP_ALMH = 308;
inline constexpr DWORD OPC_PROP_ALML = 309;
inline constexpr DWORD OPC_PROP_ALMLL = 310;
inline constexpr DWORD OPC_PROP_ALMROC = 311;
inline constexpr DWORD OPC_PROP_ALMDEV = 312;

// Result codes (FACILITY_ITF)
inline constexpr HRESULT OPC_E_INVALIDHANDLE = kxHr(0xC0040001);
inline constexpr HRESULT OPC_E_BADTYPE = kxHr(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = kxHr(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = kxHr(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = kxHr(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = kxHr(0xC0040008);
inline constexpr HRESULT OPC_E_INVALIDFILTER = kxHr(0xC0040009);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = kxHr(0xC004000A);
inline constexpr HRESULT OPC_E_RANGE = kxHr(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = kxHr(0xC004000C);
// The severity bit is clear, so SUCCEEDED is true for the OPC_S_ codes and a plain FAILED check
// misses them. This one says that the update rate was revised.
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = kxHr(0x0004000D);
// The write was accepted but the value was limited to the permitted range, so what was stored can
// differ from what was sent.
inline constexpr HRESULT OPC_S_CLAMP = kxHr(0x0004000E);
inline constexpr HRESULT OPC_S_INUSE = kxHr(0x0004000F);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = kxHr(0xC0040010);
inline constexpr HRESULT OPC_E_NOTFOUND = kxHr(0xC0040011);
// Shares its value with the alarms-and-events OPC_E_INVALIDBRANCHNAME, as
// published; a text for the code has to serve both.
inline constexpr HRESULT OPC_E_INVALID_PID = kxHr(0xC0040203);
inline constexpr HRESULT OPC_E_DEADBANDNOTSET = kxHr(0xC0040400);
inline constexpr HRESULT OPC_E_DEADBANDNOTSUPPORTED = kxHr(0xC0040401);
inline constexpr HRESULT OPC_E_NOBUFFERING = kxHr(0xC0040402);
inline constexpr HRESULT OPC_E_INVALIDCONTINUATIONPOINT = kxHr(0xC0040403);
// A success among failures, told by its leading 0 in place of C: the values delivered are good to
// use, but older buffered samples were dropped.
inline constexpr HRESULT OPC_S_DATAQUEUEOVERFLOW = kxHr(0x00040404);
inline constexpr HRESULT OPC_E_RATENOTSET = kxHr(0xC0040405);
inline constexpr HRESULT OPC_E_NOTSUPPORTED = kxHr(0xC0040406);

// Structures passed through the interfaces. Where one of them also shapes a
// byte format (the 1.0 data streams below), the transports read and write that
// format field by field: these are the in-process layouts only.

struct OPCITEMDEF {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  // The client's tag, which the server hands back without interpreting it; lookups in callbacks
  // rest on it being unique within the group.
  OPCHANDLE hClient;
  DWORD dwBlobSize;
  // Opaque data of dwBlobSize bytes from the server, given back to speed up a later lookup of the
  // item. Size and pointer go together.
  BYTE* pBlob;
  // VT_EMPTY asks for the canonical type, which comes back in OPCITEMRESULT.
  VARTYPE vtRequestedDataType;
  WORD wReserved;
};

struct OPCITEMRESULT {
  // The server's handle, needed by later calls on the group; valid only if the error at the same
  // index is a success.
  OPCHANDLE hServer;
  VARTYPE vtCanonicalDataType;
  WORD wReserved;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  // A separate allocation within the result array, to be freed before the array.
  BYTE* pBlob;
};

struct OPCITEMSTATE {
  OPCHANDLE hClient;
  FILETIME ftTimeStamp;
  WORD wQuality;
  WORD wReserved;
  // May own a string or an array, so clear it in each entry before freeing the OPCITEMSTATE block.
  VARIANT vDataValue;
};

struct OPCITEMATTRIBUTES {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  OPCHANDLE hServer;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE* pBlob;
  VARTYPE vtRequestedDataType;
  VARTYPE vtCanonicalDataType;
  // Tells how to interpret vEUInfo, so check it first.
  OPCEUTYPE dwEUType;
  VARIANT vEUInfo;
};

struct OPCITEMVQT {
  VARIANT vDataValue;
  // Says whether wQuality counts. The flag is needed because 0 is itself a valid quality, bad, and
  // could not mean "not given". bTimeStampSpecified does the same for ftTimeStamp.
  BOOL bQualitySpecified;
  WORD wQuality;
  WORD wReserved;
  BOOL bTimeStampSpecified;
  DWORD dwReserved;
  FILETIME ftTimeStamp;
};

struct OPCSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  // When the server last sent data to this client, as distinct from its clock in ftCurrentTime.
  FILETIME ftLastUpdateTime;
  OPCSERVERSTATE dwServerState;
  DWORD dwGroupCount;
  DWORD dwBandWidth;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};

struct OPCITEMPROPERTY {
  VARTYPE vtDataType;
  WORD wReserved;
  DWORD dwPropertyID;
  // Set if the property can also be accessed as an item of its own.
  LPWSTR szItemID;
  LPWSTR szDescription;
  VARIANT vValue;
  // The outcome for this one property; vValue has meaning only if it is a success.
  HRESULT hrErrorID;
  DWORD dwReserved;
};

struct OPCITEMPROPERTIES {
  // The outcome for the item as a whole, to be checked before walking pItemProperties, whose
  // entries have their own hrErrorID.
  HRESULT hrErrorID;
  DWORD dwNumProperties;
  OPCITEMPROPERTY* pItemProperties;
  DWORD dwReserved;
};

struct OPCBROWSEELEMENT {
  // The short name for display; szItemID is what goes into other calls.
  LPWSTR szName;
  LPWSTR szItemID;
  DWORD dwFlagValue;
  DWORD dwReserved;
  // Embedded, not pointed to. Releasing an element therefore means clearing the VARIANTs and
  // freeing the strings of its properties, then pItemProperties, then its own two strings, and the
  // element array last.
  OPCITEMPROPERTIES ItemProperties;
};

// Headers of the 1.0 data streams sent through IAdviseSink. In a stream they
// are little-endian fields at fixed offsets (group header 20 bytes, item
// header 20 bytes with timestamp and 12 without; write-completion group
// header 16 bytes and 8 bytes per item); the transports read them field by
// field, never by copying stream memory over these structures.
struct OPCGROUPHEADER {
  // Five four-byte fields make up the 20 bytes in the stream, with dwItemCount at 4 and hrStatus
  // at 16; the first item header starts at 20.
  DWORD dwSize;
  DWORD dwItemCount;
  OPCHANDLE hClientGroup;
  DWORD dwTransactionID;
  HRESULT hrStatus;
};

// Item header of "OPCSTMFORMATDATATIME": with the item's timestamp.
struct OPCITEMHEADER1 {
  OPCHANDLE hClient;
  // Locates the item's value by its distance from the start of the stream. With three items the
  // headers fill 20 + 3 * 20 = 80 bytes, so an offset below 80 would point into them.
  DWORD dwValueOffset;
  WORD wQuality;
  WORD wReserved;
  FILETIME ftTimeStampItem;
};

// Item header of "OPCSTMFORMATDATA": without timestamp.
struct OPCITEMHEADER2 {
  OPCHANDLE hClient;
  // Works as in OPCITEMHEADER1, but with 12-byte headers three items take 20 + 3 * 12 = 56 bytes.
  // Choosing the wrong header type misplaces each item after the first.
  DWORD dwValueOffset;
  WORD wQuality;
  WORD wReserved;
};

// Has no size field, unlike OPCGROUPHEADER, so the length follows from the count: three items take
// 16 + 3 * 8 = 40 bytes.
struct OPCGROUPHEADERWRITE {
  DWORD dwItemCount;
  OPCHANDLE hClientGroup;
  DWORD dwTransactionID;
  HRESULT hrStatus;
};

struct OPCITEMHEADERWRITE {
  OPCHANDLE hClient;
  // The result of writing this item; hrStatus in the group header sums up the whole transaction.
  HRESULT dwError;
};
