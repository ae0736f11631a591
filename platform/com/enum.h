// The standard enumerators IEnumString, IEnumGUID (IEnumCLSID) and
// IEnumUnknown, and one enumerator implementation behind all of them.
//
// kxcom::Enumerator<Interface, IID, Policy> enumerates a fixed list of
// elements; the policy says how an element is stored and how a copy leaves
// through Next (texts as task memory the caller frees with CoTaskMemFree,
// GUIDs by value, interface pointers with a reference the caller releases).
// Clones share the list and start at the position of the original. Other
// enumerator interfaces with the standard Next/Skip/Reset/Clone shape can use
// it with a policy of their own:
//   struct Policy {
//     using Element = ...;  // what Next hands out
//     using Stored = ...;   // what the enumerator keeps
//     static HRESULT copy(const Stored& from, Element& to);
//     static void clear(Element& element);  // undoes copy
//   };
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/types.h"

struct IEnumString : IUnknown {
  virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString** ppenum) = 0;

 protected:
  ~IEnumString() = default;
};
using LPENUMSTRING = IEnumString*;

struct IEnumGUID : IUnknown {
  virtual HRESULT Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumGUID** ppenum) = 0;

 protected:
  ~IEnumGUID() = default;
};
using IEnumCLSID = IEnumGUID;
using LPENUMGUID = IEnumGUID*;
using LPENUMCLSID = IEnumGUID*;

struct IEnumUnknown : IUnknown {
  virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;

 protected:
  ~IEnumUnknown() = default;
};
using LPENUMUNKNOWN = IEnumUnknown*;

inline constexpr IID IID_IEnumUnknown = {0x00000100, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumString = {0x00000101, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumGUID = {0x0002E000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumCLSID = IID_IEnumGUID;

namespace kxcom {

// Texts are kept as strings and handed out as copies in task memory.
struct EnumStringPolicy {
  using Element = LPOLESTR;
  using Stored = std::wstring;
  static HRESULT copy(const Stored& from, Element& to) {
    const SIZE_T bytes = (from.size() + 1) * sizeof(OLECHAR);
    to = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!to) return E_OUTOFMEMORY;
    std::memcpy(to, from.c_str(), bytes);
    return S_OK;
  }
  static void clear(Element& element) {
    CoTaskMemFree(element);
    element = nullptr;
  }
};

// Plain values (GUIDs, numbers, flat structures) are copied as they are.
template <class T>
struct EnumValuePolicy {
  using Element = T;
  using Stored = T;
  static HRESULT copy(const Stored& from, Element& to) {
    to = from;
    return S_OK;
  }
  static void clear(Element&) {}
};

// One reference on an interface, kept for as long as the holder lives.
template <class I>
class EnumInterfaceRef {
 public:
  explicit EnumInterfaceRef(I* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  EnumInterfaceRef(const EnumInterfaceRef& other) : EnumInterfaceRef(other.p_) {}
  EnumInterfaceRef& operator=(const EnumInterfaceRef& other) {
    EnumInterfaceRef copy(other);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~EnumInterfaceRef() {
    if (p_) p_->Release();
  }
  I* get() const { return p_; }

 private:
  I* p_;
};

template <class I>
struct EnumInterfacePolicy {
  using Element = I*;
  using Stored = EnumInterfaceRef<I>;
  static HRESULT copy(const Stored& from, Element& to) {
    to = from.get();
    if (to) to->AddRef();
    return S_OK;
  }
  static void clear(Element& element) {
    if (element) element->Release();
    element = nullptr;
  }
};

template <class Interface, const IID& interfaceId, class Policy>
class Enumerator final : public Interface {
 public:
  using Element = typename Policy::Element;
  using Stored = typename Policy::Stored;
  using Items = std::vector<Stored>;

  // A new enumerator positioned at the first element, with one reference for
  // the caller.
  static HRESULT create(Items items, Interface** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto shared = std::make_shared<const Items>(std::move(items));
    auto* enumerator = new (std::nothrow) Enumerator(std::move(shared), 0);
    if (!enumerator) return E_OUTOFMEMORY;
    *out = enumerator;
    return S_OK;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == interfaceId) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Next(ULONG celt, Element* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (!rgelt || (!pceltFetched && celt != 1)) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG fetched = 0;
    while (fetched < celt && position_ + fetched < items_->size()) {
      const HRESULT hr = Policy::copy((*items_)[position_ + fetched], rgelt[fetched]);
      if (FAILED(hr)) {
        // All or nothing: a partial batch would leave the caller owning
        // elements it was told it did not get.
        while (fetched > 0) Policy::clear(rgelt[--fetched]);
        return hr;
      }
      ++fetched;
    }
    position_ += fetched;
    if (pceltFetched) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG celt) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t left = items_->size() - position_;
    if (celt > left) {
      position_ = items_->size();
      return S_FALSE;
    }
    position_ += celt;
    return S_OK;
  }

  HRESULT Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = 0;
    return S_OK;
  }

  HRESULT Clone(Interface** ppenum) override {
    if (!ppenum) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    auto* clone = new (std::nothrow) Enumerator(items_, position_);
    *ppenum = clone;
    return clone ? S_OK : E_OUTOFMEMORY;
  }

 private:
  Enumerator(std::shared_ptr<const Items> items, std::size_t position)
      : items_(std::move(items)), position_(position) {}
  ~Enumerator() = default;

  std::atomic<ULONG> references_{1};
  const std::shared_ptr<const Items> items_;
  std::mutex mutex_;
  std::size_t position_;
};

using EnumString = Enumerator<IEnumString, IID_IEnumString, EnumStringPolicy>;
using EnumGUID = Enumerator<IEnumGUID, IID_IEnumGUID, EnumValuePolicy<GUID>>;
using EnumUnknown = Enumerator<IEnumUnknown, IID_IEnumUnknown, EnumInterfacePolicy<IUnknown>>;

inline HRESULT createEnumString(std::vector<std::wstring> items, IEnumString** out) {
  return EnumString::create(std::move(items), out);
}
inline HRESULT createEnumGUID(std::vector<GUID> items, IEnumGUID** out) {
  return EnumGUID::create(std::move(items), out);
}
// Each element gets a reference that the enumerator holds until its last
// clone is released.
inline HRESULT createEnumUnknown(const std::vector<IUnknown*>& items, IEnumUnknown** out) {
  EnumUnknown::Items refs;
  refs.reserve(items.size());
  for (IUnknown* item : items) refs.emplace_back(item);
  return EnumUnknown::create(std::move(refs), out);
}

}  // namespace kxcom
