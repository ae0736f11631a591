// What the activation tests and their server modules share: the classes and
// interfaces of the modules and the registry texts they write.
#pragma once

#include "platform/com/com.h"

// The class served by TestComModule.
inline constexpr CLSID CLSID_KXTestModuleObject = {
    0x8C2ACBDA, 0xB19A, 0x45A6, {0x9A, 0x03, 0xDD, 0xDA, 0x1F, 0xB8, 0x6D, 0x9F}};
// The class that TestComModuleNoEntry registers but cannot serve (it exports
// no DllGetClassObject).
inline constexpr CLSID CLSID_KXTestNoEntry = {
    0x441C7ADA, 0xEE8B, 0x46B3, {0x91, 0x53, 0x31, 0x33, 0xF9, 0x46, 0x34, 0x9C}};

// Implemented by the module's object.
inline constexpr IID IID_IKXTestValue = {0x36540B06, 0xBCB6, 0x41B6, {0x85, 0x87, 0x5B, 0x4E, 0x10, 0x1A, 0x45, 0x36}};
// Implemented by nothing.
inline constexpr IID IID_IKXTestAbsent = {0x4EBEBB86, 0x6D5F, 0x4C57, {0xAD, 0x4F, 0x4A, 0x02, 0xA5, 0x3A, 0x2A, 0x49}};

struct IKXTestValue : IUnknown {
  // A value that tells which class answered.
  virtual HRESULT getValue(LONG* value) = 0;
  // The module's objects alive now, the class objects not counted.
  virtual HRESULT liveObjects(LONG* count) = 0;

 protected:
  ~IKXTestValue() = default;
};

inline constexpr LONG kTestModuleValue = 4711;
inline constexpr const wchar_t* kTestModuleProgId = L"Kestrix.TestModule.1";
inline constexpr const wchar_t* kTestModuleUserType = L"Kestrix Test Module Object";
inline constexpr const wchar_t* kTestModuleShortType = L"Test Module";
