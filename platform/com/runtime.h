// Pieces the COM runtime's files share; not part of the public platform.
#pragma once

#include <string>

#include "platform/com/com.h"

namespace kxcom {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::wstring guidText(REFGUID guid);
// Accepts exactly a braced GUID text, hex digits in either case.
bool parseGuidText(LPCOLESTR text, GUID& guid);

// A copy of the text in task memory.
HRESULT toTaskMemText(const std::wstring& text, LPOLESTR* out);

// Whether the calling thread may use COM: it initialised COM, or it belongs
// to the process's multithreaded apartment implicitly because another thread
// made one (as a Windows thread that never called CoInitializeEx does).
bool apartmentReady();

// The default value of HKEY_CLASSES_ROOT\<subkey> as text. ERROR_FILE_NOT_FOUND
// when the key does not exist; a key without a text default gives
// ERROR_FILE_NOT_FOUND too, with keyExists set.
LONG readClassesRootDefault(const std::wstring& subkey, std::wstring& value, bool* keyExists = nullptr);

// A node that names this computer or a simulated node.
bool isReachableNode(LPCWSTR name);

// The class object of a class registered with an InprocServer32 module;
// REGDB_E_CLASSNOTREG when the registry names none.
HRESULT getModuleClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// The process's global interface table; no reference is added, the table
// lives as long as the process.
IGlobalInterfaceTable* globalInterfaceTable();

}  // namespace kxcom
