// The OPC interface declarations in use: every method sits in the slot of the
// published method order, every interface can be implemented and called
// through a pointer, and a small Data Access server built on them adds a group
// with items and reports a data change through IOPCDataCallback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/opc.h"

namespace {

// ---------------------------------------------------------------------------
// Slots
//
// A pointer to a virtual member function holds 1 + the byte offset of its
// vtable entry (Itanium C++ ABI, which g++ follows on Linux), so the slot of a
// method can be read from the declaration alone. IUnknown has slots 0 to 2.

template <class C, class F>
std::ptrdiff_t slotOf(F C::*method) {
  // Mirrors the two words of a pointer to member function: ptr holds the encoded vtable offset,
  // and adj the adjustment of this in bytes. Only ptr is needed to find the slot.
  struct Representation {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
  };
  // Stops the build on an ABI that stores member pointers in another size, where the memcpy below
  // would read the wrong bytes.
  static_assert(sizeof(method) == sizeof(Representation));
  Representation r;
  // Copies the bytes instead of casting the pointer, since reading the member pointer through an
  // unrelated struct type would break the aliasing rules.
  std::memcpy(&r, &method, sizeof r);
  // The set low bit marks a virtual function. The check records a failure but does not stop, so
  // the line below still returns a number, which then normally fails the slot comparison as well.
  EXPECT_EQ(r.ptr & 1, 1) << "not a virtual member function";
  // With 8-byte pointers, the first method after IUnknown has its entry at byte 24, so ptr is 25
  // and the result is (25 - 1) / 8 = 3. QueryInterface has ptr 1 and gives 0.
  return (r.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Pairs a measured slot with the method's printed name, so a failed comparison says which method
// is out of place.
struct Slot {
  const char* method;
  std::ptrdiff_t slot;
};
// Takes the address of the method, so the name must not be overloaded within the interface, or the
// type F of slotOf could not be deduced.
#define KX_SLOT(Iface, Method) \
  Slot { #Iface "::" #Method, slotOf(&Iface::Method) }

// The methods are listed in the published order; the first one follows the
// base interface's last slot.
void expectOrder(std::ptrdiff_t first, std::initializer_list<Slot> methods) {
  // Counts up by one per listed method: starting at 3, three methods must sit in slots 3, 4 and 5.
  // A mismatch does not end the loop, so two swapped methods show up as two failures. The list has
  // to be complete up to its last entry, because a skipped method would shift all that follow.
  std::ptrdiff_t expected = first;
  for (const Slot& m : methods) EXPECT_EQ(m.slot, expected++) << m.method;
}

// The start for an interface derived directly from IUnknown. An interface that extends another one
// adds the number of methods its base brings, as in kAfterIUnknown + 4 below.
constexpr std::ptrdiff_t kAfterIUnknown = 3;

// Reads declarations only and creates no object. The first check starts at slot 0 and covers
// IUnknown's own three methods, on which the start value 3 of the other checks rests.
TEST(OpcInterfaceSlots, CommonAndSecurityFollowThePublishedOrder) {
  expectOrder(0, {KX_SLOT(IOPCCommon, QueryInterface), KX_SLOT(IOPCCommon, AddRef), KX_SLOT(IOPCCommon, Release)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCShutdown, ShutdownRequest)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCCommon, SetLocaleID), KX_SLOT(IOPCCommon, GetLocaleID),
                               KX_SLOT(IOPCCommon, QueryAvailableLocaleIDs), KX_SLOT(IOPCCommon, GetErrorString),
                               KX_SLOT(IOPCCommon, SetClientName)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCServerList, EnumClassesOfCategories),
                               KX_SLOT(IOPCServerList, GetClassDetails), KX_SLOT(IOPCServerList, CLSIDFromProgID)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCServerList2, EnumClassesOfCategories),
                               KX_SLOT(IOPCServerList2, GetClassDetails), KX_SLOT(IOPCServerList2, CLSIDFromProgID)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCEnumGUID, Next), KX_SLOT(IOPCEnumGUID, Skip), KX_SLOT(IOPCEnumGUID, Reset),
                               KX_SLOT(IOPCEnumGUID, Clone)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCSecurityNT, IsAvailableNT), KX_SLOT(IOPCSecurityNT, QueryMinImpersonationLevel),
               KX_SLOT(IOPCSecurityNT, ChangeUser)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCSecurityPrivate, IsAvailablePriv), KX_SLOT(IOPCSecurityPrivate, Logon),
                               KX_SLOT(IOPCSecurityPrivate, Logoff)});
}

// Slots count per interface, so the same method name may sit in different places: GetErrorString
// is the fourth method of IOPCCommon, in slot 6, but the second of IOPCServer, in slot 4.
TEST(OpcInterfaceSlots, DataAccessServerInterfacesFollowThePublishedOrder) {
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCServer, AddGroup), KX_SLOT(IOPCServer, GetErrorString),
                               KX_SLOT(IOPCServer, GetGroupByName), KX_SLOT(IOPCServer, GetStatus),
                               KX_SLOT(IOPCServer, RemoveGroup), KX_SLOT(IOPCServer, CreateGroupEnumerator)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCServerPublicGroups, GetPublicGroupByName),
                               KX_SLOT(IOPCServerPublicGroups, RemovePublicGroup)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCBrowseServerAddressSpace, QueryOrganization),
                               KX_SLOT(IOPCBrowseServerAddressSpace, ChangeBrowsePosition),
                               KX_SLOT(IOPCBrowseServerAddressSpace, BrowseOPCItemIDs),
                               KX_SLOT(IOPCBrowseServerAddressSpace, GetItemID),
                               KX_SLOT(IOPCBrowseServerAddressSpace, BrowseAccessPaths)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCItemProperties, QueryAvailableProperties), KX_SLOT(IOPCItemProperties, GetItemProperties),
               KX_SLOT(IOPCItemProperties, LookupItemIDs)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCBrowse, GetProperties), KX_SLOT(IOPCBrowse, Browse)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCItemIO, Read), KX_SLOT(IOPCItemIO, WriteVQT)});
}

// Besides interfaces that follow IUnknown directly, this covers the three that extend an older
// group interface. Their lists hold the added methods only and start after the inherited ones.
TEST(OpcInterfaceSlots, DataAccessGroupInterfacesFollowThePublishedOrder) {
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCItemMgt, AddItems), KX_SLOT(IOPCItemMgt, ValidateItems), KX_SLOT(IOPCItemMgt, RemoveItems),
               KX_SLOT(IOPCItemMgt, SetActiveState), KX_SLOT(IOPCItemMgt, SetClientHandles),
               KX_SLOT(IOPCItemMgt, SetDatatypes), KX_SLOT(IOPCItemMgt, CreateEnumerator)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IEnumOPCItemAttributes, Next), KX_SLOT(IEnumOPCItemAttributes, Skip),
                               KX_SLOT(IEnumOPCItemAttributes, Reset), KX_SLOT(IEnumOPCItemAttributes, Clone)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCGroupStateMgt, GetState), KX_SLOT(IOPCGroupStateMgt, SetState),
                               KX_SLOT(IOPCGroupStateMgt, SetName), KX_SLOT(IOPCGroupStateMgt, CloneGroup)});
  // IOPCGroupStateMgt brings four methods in slots 3 to 6, so the two added here must be in 7 and
  // 8. If the derivation were lost, SetKeepAlive would land in slot 3.
  expectOrder(kAfterIUnknown + 4,
              {KX_SLOT(IOPCGroupStateMgt2, SetKeepAlive), KX_SLOT(IOPCGroupStateMgt2, GetKeepAlive)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCPublicGroupStateMgt, GetState), KX_SLOT(IOPCPublicGroupStateMgt, MoveToPublic)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCSyncIO, Read), KX_SLOT(IOPCSyncIO, Write)});
  // IOPCSyncIO occupies slots 3 and 4 with Read and Write, which leaves 5 and 6 for the added
  // pair.
  expectOrder(kAfterIUnknown + 2, {KX_SLOT(IOPCSyncIO2, ReadMaxAge), KX_SLOT(IOPCSyncIO2, WriteVQT)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCAsyncIO, Read), KX_SLOT(IOPCAsyncIO, Write), KX_SLOT(IOPCAsyncIO, Refresh),
                               KX_SLOT(IOPCAsyncIO, Cancel)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCAsyncIO2, Read), KX_SLOT(IOPCAsyncIO2, Write), KX_SLOT(IOPCAsyncIO2, Refresh2),
               KX_SLOT(IOPCAsyncIO2, Cancel2), KX_SLOT(IOPCAsyncIO2, SetEnable), KX_SLOT(IOPCAsyncIO2, GetEnable)});
  // The six methods of IOPCAsyncIO2 take slots 3 to 8, so the three added here follow in 9, 10 and
  // 11.
  expectOrder(kAfterIUnknown + 6, {KX_SLOT(IOPCAsyncIO3, ReadMaxAge), KX_SLOT(IOPCAsyncIO3, WriteVQT),
                                   KX_SLOT(IOPCAsyncIO3, RefreshMaxAge)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCItemDeadbandMgt, SetItemDeadband), KX_SLOT(IOPCItemDeadbandMgt, GetItemDeadband),
               KX_SLOT(IOPCItemDeadbandMgt, ClearItemDeadband)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCItemSamplingMgt, SetItemSamplingRate), KX_SLOT(IOPCItemSamplingMgt, GetItemSamplingRate),
               KX_SLOT(IOPCItemSamplingMgt, ClearItemSamplingRate), KX_SLOT(IOPCItemSamplingMgt, SetItemBufferEnable),
               KX_SLOT(IOPCItemSamplingMgt, GetItemBufferEnable)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCDataCallback, OnDataChange), KX_SLOT(IOPCDataCallback, OnReadComplete),
               KX_SLOT(IOPCDataCallback, OnWriteComplete), KX_SLOT(IOPCDataCallback, OnCancelComplete)});
}

// Long tables are where a method left out of the declaration would do most harm, since each later
// call would reach its neighbour. IOPCEventServer alone has sixteen methods, in slots 3 to 18.
TEST(OpcInterfaceSlots, AlarmsAndEventsInterfacesFollowThePublishedOrder) {
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCEventServer, GetStatus), KX_SLOT(IOPCEventServer, CreateEventSubscription),
               KX_SLOT(IOPCEventServer, QueryAvailableFilters), KX_SLOT(IOPCEventServer, QueryEventCategories),
               KX_SLOT(IOPCEventServer, QueryConditionNames), KX_SLOT(IOPCEventServer, QuerySubConditionNames),
               KX_SLOT(IOPCEventServer, QuerySourceConditions), KX_SLOT(IOPCEventServer, QueryEventAttributes),
               KX_SLOT(IOPCEventServer, TranslateToItemIDs), KX_SLOT(IOPCEventServer, GetConditionState),
               KX_SLOT(IOPCEventServer, EnableConditionByArea), KX_SLOT(IOPCEventServer, EnableConditionBySource),
               KX_SLOT(IOPCEventServer, DisableConditionByArea), KX_SLOT(IOPCEventServer, DisableConditionBySource),
               KX_SLOT(IOPCEventServer, AckCondition), KX_SLOT(IOPCEventServer, CreateAreaBrowser)});
  expectOrder(kAfterIUnknown,
              {KX_SLOT(IOPCEventSubscriptionMgt, SetFilter), KX_SLOT(IOPCEventSubscriptionMgt, GetFilter),
               KX_SLOT(IOPCEventSubscriptionMgt, SelectReturnedAttributes),
               KX_SLOT(IOPCEventSubscriptionMgt, GetReturnedAttributes), KX_SLOT(IOPCEventSubscriptionMgt, Refresh),
               KX_SLOT(IOPCEventSubscriptionMgt, CancelRefresh), KX_SLOT(IOPCEventSubscriptionMgt, GetState),
               KX_SLOT(IOPCEventSubscriptionMgt, SetState)});
  expectOrder(
      kAfterIUnknown,
      {KX_SLOT(IOPCEventAreaBrowser, ChangeBrowsePosition), KX_SLOT(IOPCEventAreaBrowser, BrowseOPCAreas),
       KX_SLOT(IOPCEventAreaBrowser, GetQualifiedAreaName), KX_SLOT(IOPCEventAreaBrowser, GetQualifiedSourceName)});
  expectOrder(kAfterIUnknown, {KX_SLOT(IOPCEventSink, OnEvent)});
}

// ---------------------------------------------------------------------------
// COM objects for the fakes

template <class I>
const IID& iidOf();
// Ties an interface type to its id by name: KX_IID_OF(IOPCServer) makes iidOf<IOPCServer>() return
// IID_IOPCServer. The general template has no body, so asking for an interface without an entry
// does not link.
#define KX_IID_OF(I)      \
  template <>             \
  const IID& iidOf<I>() { \
    return IID_##I;       \
  }
// These entries must stand before the code that uses iidOf, because a specialization has to be
// declared before its first use. A new interface for ComObject or query needs a line here.
KX_IID_OF(IOPCShutdown)
KX_IID_OF(IOPCCommon)
KX_IID_OF(IOPCServerList)
KX_IID_OF(IOPCServerList2)
KX_IID_OF(IOPCEnumGUID)
KX_IID_OF(IOPCSecurityNT)
KX_IID_OF(IOPCSecurityPrivate)
KX_IID_OF(IOPCServer)
KX_IID_OF(IOPCServerPublicGroups)
KX_IID_OF(IOPCBrowseServerAddressSpace)
KX_IID_OF(IOPCItemProperties)
KX_IID_OF(IOPCBrowse)
KX_IID_OF(IOPCItemIO)
KX_IID_OF(IOPCItemMgt)
KX_IID_OF(IEnumOPCItemAttributes)
KX_IID_OF(IOPCGroupStateMgt)
KX_IID_OF(IOPCGroupStateMgt2)
KX_IID_OF(IOPCPublicGroupStateMgt)
KX_IID_OF(IOPCSyncIO)
KX_IID_OF(IOPCSyncIO2)
KX_IID_OF(IOPCAsyncIO)
KX_IID_OF(IOPCAsyncIO2)
KX_IID_OF(IOPCAsyncIO3)
KX_IID_OF(IOPCItemDeadbandMgt)
KX_IID_OF(IOPCItemSamplingMgt)
KX_IID_OF(IOPCDataCallback)
KX_IID_OF(IOPCEventServer)
KX_IID_OF(IOPCEventSubscriptionMgt)
KX_IID_OF(IOPCEventAreaBrowser)
KX_IID_OF(IOPCEventSink)
KX_IID_OF(IConnectionPointContainer)

// Owning interface pointer of the tests.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already owns and does not AddRef. Passing a borrowed pointer
  // would lead to one Release too many.
  explicit ComPtr(T* adopted) : p_(adopted) {}
  // Copying is ruled out because two owners of the same single reference would both Release it.
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  // Empties the source, so its destructor releases nothing and the reference keeps exactly one
  // owner.
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~ComPtr() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives a callee the place to store a new pointer. The old one is released first, since the
  // callee overwrites it without looking and its reference would leak.
  T** out() {
    reset();
    return &p_;
  }
  // The same as out, in the void** form that QueryInterface takes; it too drops the held pointer
  // first.
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  // Sets the pointer to null after the Release, so a second reset or the destructor does nothing.
  // Tests call it early where the order of releases matters.
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  // Null, or a pointer for which this object owes exactly one Release.
  T* p_ = nullptr;
};

template <class I>
ComPtr<I> query(IUnknown* unknown) {
  ComPtr<I> p;
  EXPECT_EQ(unknown->QueryInterface(iidOf<I>(), p.outVoid()), S_OK);
  return p;
}

// A COM object implementing the interfaces Is; findOther answers the ids of
// further interfaces (base interfaces of the Is, parts held as members). It
// lives on the heap and ends at its last Release, as COM objects do.
template <class... Is>
class ComObject : public Is... {
 public:
  // Looks among the listed interfaces first and then asks findOther. An unknown id leaves *ppv
  // null and the reference count unchanged.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Each base carries an IUnknown of its own, so IID_IUnknown needs one fixed answer, or two
    // queries of one object could give different pointers. For other ids the fold compares riid
    // with each of Is in turn; the static_cast moves this to the matching base, whose vtable the
    // caller will use.
    if (riid == IID_IUnknown) {
      *ppv = unknown();
    } else {
      ((riid == iidOf<Is>() ? (void)(*ppv = static_cast<Is*>(this)) : (void)0), ...);
    }
    // Reached with a null *ppv only when no listed interface matched, so findOther cannot replace
    // an interface from Is.
    if (*ppv == nullptr) *ppv = findOther(riid);
    if (*ppv == nullptr) return E_NOINTERFACE;
    // Counts the reference only once a pointer is certain. It goes to the whole object, also when
    // findOther returned a part held as a member.
    AddRef();
    return S_OK;
  }
  // This one body overrides AddRef in all the bases, so the object has a single count whichever
  // interface pointer is used.
  ULONG AddRef() override { return ++refs_; }
  // Keeps the new count in a local, because refs_ is gone after delete this. Returning 0 tells the
  // tests that the object has really been destroyed.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Lets a test look at the count without changing it, for example to see whether a connection
  // still holds a sink.
  ULONG refs() const { return refs_; }
  // The object's identity: the IUnknown of its first interface.
  IUnknown* unknown() { return static_cast<First*>(this); }

 protected:
  ComObject() = default;
  // Virtual, because Release deletes through ComObject and the derived destructor must run as
  // well. Protected, so outside code cannot delete an object past its count.
  virtual ~ComObject() = default;
  // An override returns the pointer already cast to the interface asked for, since a void* can no
  // longer be adjusted. It must not AddRef, as QueryInterface does that for any pointer it gets
  // back.
  virtual void* findOther(REFIID) { return nullptr; }

 private:
  // Picks the first type of the pack. Going through this one base also makes the conversion to
  // IUnknown in unknown() unambiguous.
  template <class F, class...>
  struct Head {
    using type = F;
  };
  using First = typename Head<Is...>::type;

  // A new object starts with one reference, which belongs to whoever called new. Each test gives
  // it back with a final Release.
  std::atomic<ULONG> refs_{1};
};

// ---------------------------------------------------------------------------
// Every interface implemented with trivial bodies and called through a pointer

// Remembers which method body ran last.
struct Landing {
  // Holds the text of the latest call in the form "Interface::Method", the same text
  // KX_EXPECT_LANDS builds from its arguments.
  std::string last;
  // Returns S_OK so that a method body can be a single return statement, and the caller's result
  // check passes whenever a noting body ran.
  HRESULT note(const char* method) {
    last = method;
    return S_OK;
  }
};

// One object behind nine interfaces. The override on each method makes the build fail if its
// parameters differ from the declaration, and the noted name shows at run time which body a call
// through a vtable has reached. The arguments are not touched, so the tests may pass null for
// them.
class TrivialDaServer final
    : public ComObject<IOPCCommon, IOPCServer, IOPCServerPublicGroups, IOPCBrowseServerAddressSpace, IOPCItemProperties,
                       IOPCBrowse, IOPCItemIO, IOPCSecurityNT, IOPCSecurityPrivate>,
      public Landing {
 public:
  HRESULT SetLocaleID(LCID) override { return note("IOPCCommon::SetLocaleID"); }
  HRESULT GetLocaleID(LCID*) override { return note("IOPCCommon::GetLocaleID"); }
  HRESULT QueryAvailableLocaleIDs(DWORD*, LCID**) override { return note("IOPCCommon::QueryAvailableLocaleIDs"); }
  // Belongs to IOPCCommon; the overload with an LCID further down belongs to IOPCServer. The
  // parameter lists alone keep the two apart, so each interface gets its own body.
  HRESULT GetErrorString(HRESULT, LPWSTR*) override { return note("IOPCCommon::GetErrorString"); }
  HRESULT SetClientName(LPCWSTR) override { return note("IOPCCommon::SetClientName"); }

  HRESULT AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT*, DWORD, OPCHANDLE*, DWORD*, REFIID,
                   LPUNKNOWN*) override {
    return note("IOPCServer::AddGroup");
  }
  // The LCID parameter makes this the IOPCServer method. Without it the signature would be that of
  // IOPCCommon, and IOPCServer's entry would stay unimplemented.
  HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return note("IOPCServer::GetErrorString"); }
  HRESULT GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN*) override { return note("IOPCServer::GetGroupByName"); }
  HRESULT GetStatus(OPCSERVERSTATUS**) override { return note("IOPCServer::GetStatus"); }
  HRESULT RemoveGroup(OPCHANDLE, BOOL) override { return note("IOPCServer::RemoveGroup"); }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN*) override {
    return note("IOPCServer::CreateGroupEnumerator");
  }

  HRESULT GetPublicGroupByName(LPCWSTR, REFIID, LPUNKNOWN*) override {
    return note("IOPCServerPublicGroups::GetPublicGroupByName");
  }
  HRESULT RemovePublicGroup(OPCHANDLE, BOOL) override { return note("IOPCServerPublicGroups::RemovePublicGroup"); }

  HRESULT QueryOrganization(OPCNAMESPACETYPE*) override {
    return note("IOPCBrowseServerAddressSpace::QueryOrganization");
  }
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION, LPCWSTR) override {
    return note("IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
  }
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE, LPCWSTR, VARTYPE, DWORD, LPENUMSTRING*) override {
    return note("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
  }
  HRESULT GetItemID(LPWSTR, LPWSTR*) override { return note("IOPCBrowseServerAddressSpace::GetItemID"); }
  HRESULT BrowseAccessPaths(LPCWSTR, LPENUMSTRING*) override {
    return note("IOPCBrowseServerAddressSpace::BrowseAccessPaths");
  }

  HRESULT QueryAvailableProperties(LPWSTR, DWORD*, DWORD**, LPWSTR**, VARTYPE**) override {
    return note("IOPCItemProperties::QueryAvailableProperties");
  }
  HRESULT GetItemProperties(LPWSTR, DWORD, DWORD*, VARIANT**, HRESULT**) override {
    return note("IOPCItemProperties::GetItemProperties");
  }
  HRESULT LookupItemIDs(LPWSTR, DWORD, DWORD*, LPWSTR**, HRESULT**) override {
    return note("IOPCItemProperties::LookupItemIDs");
  }

  HRESULT GetProperties(DWORD, LPWSTR*, BOOL, DWORD, DWORD*, OPCITEMPROPERTIES**) override {
    return note("IOPCBrowse::GetProperties");
  }
  HRESULT Browse(LPWSTR, LPWSTR*, DWORD, OPCBROWSEFILTER, LPWSTR, LPWSTR, BOOL, BOOL, DWORD, DWORD*, BOOL*, DWORD*,
                 OPCBROWSEELEMENT**) override {
    return note("IOPCBrowse::Browse");
  }

  HRESULT Read(DWORD, LPCWSTR*, DWORD*, VARIANT**, WORD**, FILETIME**, HRESULT**) override {
    return note("IOPCItemIO::Read");
  }
  HRESULT WriteVQT(DWORD, LPCWSTR*, OPCITEMVQT*, HRESULT**) override { return note("IOPCItemIO::WriteVQT"); }

  HRESULT IsAvailableNT(BOOL*) override { return note("IOPCSecurityNT::IsAvailableNT"); }
  HRESULT QueryMinImpersonationLevel(DWORD*) override { return note("IOPCSecurityNT::QueryMinImpersonationLevel"); }
  HRESULT ChangeUser() override { return note("IOPCSecurityNT::ChangeUser"); }

  HRESULT IsAvailablePriv(BOOL*) override { return note("IOPCSecurityPrivate::IsAvailablePriv"); }
  HRESULT Logon(LPCWSTR, LPCWSTR) override { return note("IOPCSecurityPrivate::Logon"); }
  HRESULT Logoff() override { return note("IOPCSecurityPrivate::Logoff"); }
};

// Lists the newest interface of each line of descent. IOPCGroupStateMgt, IOPCSyncIO and
// IOPCAsyncIO2 are already inside as bases, and naming them again would add a second copy and make
// casts to them ambiguous. IOPCAsyncIO is listed on its own because it is a separate interface.
class TrivialDaGroup final : public ComObject<IOPCItemMgt, IOPCGroupStateMgt2, IOPCPublicGroupStateMgt, IOPCSyncIO2,
                                              IOPCAsyncIO, IOPCAsyncIO3, IOPCItemDeadbandMgt, IOPCItemSamplingMgt>,
                             public Landing {
 public:
  // The newer interfaces extend older ones; a query for the older id gets
  // the base part of the newer interface.
  void* findOther(REFIID riid) override {
    // A caller of the older interface uses the first slots of the newer vtable, so the base part
    // can be handed out as it stands. QueryInterface compares only the listed types and would
    // otherwise answer E_NOINTERFACE for these ids.
    if (riid == IID_IOPCGroupStateMgt) return static_cast<IOPCGroupStateMgt*>(this);
    if (riid == IID_IOPCSyncIO) return static_cast<IOPCSyncIO*>(this);
    if (riid == IID_IOPCAsyncIO2) return static_cast<IOPCAsyncIO2*>(this);
    return nullptr;
  }

  HRESULT AddItems(DWORD, OPCITEMDEF*, OPCITEMRESULT**, HRESULT**) override { return note("IOPCItemMgt::AddItems"); }
  HRESULT ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**, HRESULT**) override {
    return note("IOPCItemMgt::ValidateItems");
  }
  HRESULT RemoveItems(DWORD, OPCHANDLE*, HRESULT**) override { return note("IOPCItemMgt::RemoveItems"); }
  HRESULT SetActiveState(DWORD, OPCHANDLE*, BOOL, HRESULT**) override { return note("IOPCItemMgt::SetActiveState"); }
  HRESULT SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override {
    return note("IOPCItemMgt::SetClientHandles");
  }
  HRESULT SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override { return note("IOPCItemMgt::SetDatatypes"); }
  HRESULT CreateEnumerator(REFIID, LPUNKNOWN*) override { return note("IOPCItemMgt::CreateEnumerator"); }

  // The long parameter list ties this to IOPCGroupStateMgt; the GetState with a single BOOL* below
  // implements IOPCPublicGroupStateMgt.
  HRESULT GetState(DWORD*, BOOL*, LPWSTR*, LONG*, FLOAT*, DWORD*, OPCHANDLE*, OPCHANDLE*) override {
    return note("IOPCGroupStateMgt::GetState");
  }
  HRESULT SetState(DWORD*, DWORD*, BOOL*, LONG*, FLOAT*, DWORD*, OPCHANDLE*) override {
    return note("IOPCGroupStateMgt::SetState");
  }
  HRESULT SetName(LPCWSTR) override { return note("IOPCGroupStateMgt::SetName"); }
  HRESULT CloneGroup(LPCWSTR, REFIID, LPUNKNOWN*) override { return note("IOPCGroupStateMgt::CloneGroup"); }
  HRESULT SetKeepAlive(DWORD, DWORD*) override { return note("IOPCGroupStateMgt2::SetKeepAlive"); }
  HRESULT GetKeepAlive(DWORD*) override { return note("IOPCGroupStateMgt2::GetKeepAlive"); }

  // Shares its name with the group state method but not its parameters, so the two interfaces end
  // in different bodies.
  HRESULT GetState(BOOL*) override { return note("IOPCPublicGroupStateMgt::GetState"); }
  HRESULT MoveToPublic() override { return note("IOPCPublicGroupStateMgt::MoveToPublic"); }

  // The first of three Read overloads. The synchronous one starts with the data source and returns
  // item states, while the two asynchronous ones carry a transaction number and a place for a
  // cancel id.
  HRESULT Read(OPCDATASOURCE, DWORD, OPCHANDLE*, OPCITEMSTATE**, HRESULT**) override {
    return note("IOPCSyncIO::Read");
  }
  HRESULT Write(DWORD, OPCHANDLE*, VARIANT*, HRESULT**) override { return note("IOPCSyncIO::Write"); }
  // ReadMaxAge and WriteVQT exist twice in this class: the synchronous forms here return their
  // results directly, and the IOPCAsyncIO3 forms further down take a transaction number and a
  // cancel id.
  HRESULT ReadMaxAge(DWORD, OPCHANDLE*, DWORD*, VARIANT**, WORD**, FILETIME**, HRESULT**) override {
    return note("IOPCSyncIO2::ReadMaxAge");
  }
  HRESULT WriteVQT(DWORD, OPCHANDLE*, OPCITEMVQT*, HRESULT**) override { return note("IOPCSyncIO2::WriteVQT"); }

  // Here the connection comes first and the data source second, which separates this Read from the
  // IOPCAsyncIO2 one that begins with the item count.
  HRESULT Read(DWORD, OPCDATASOURCE, DWORD, OPCHANDLE*, DWORD*, HRESULT**) override {
    return note("IOPCAsyncIO::Read");
  }
  HRESULT Write(DWORD, DWORD, OPCHANDLE*, VARIANT*, DWORD*, HRESULT**) override { return note("IOPCAsyncIO::Write"); }
  HRESULT Refresh(DWORD, OPCDATASOURCE, DWORD*) override { return note("IOPCAsyncIO::Refresh"); }
  HRESULT Cancel(DWORD) override { return note("IOPCAsyncIO::Cancel"); }

  // Notes IOPCAsyncIO2 even when called through IOPCAsyncIO3, since the newer interface inherits
  // the method and both vtable paths end in this body.
  HRESULT Read(DWORD, OPCHANDLE*, DWORD, DWORD*, HRESULT**) override { return note("IOPCAsyncIO2::Read"); }
  HRESULT Write(DWORD, OPCHANDLE*, VARIANT*, DWORD, DWORD*, HRESULT**) override { return note("IOPCAsyncIO2::Write"); }
  HRESULT Refresh2(OPCDATASOURCE, DWORD, DWORD*) override { return note("IOPCAsyncIO2::Refresh2"); }
  HRESULT Cancel2(DWORD) override { return note("IOPCAsyncIO2::Cancel2"); }
  HRESULT SetEnable(BOOL) override { return note("IOPCAsyncIO2::SetEnable"); }
  HRESULT GetEnable(BOOL*) override { return note("IOPCAsyncIO2::GetEnable"); }
  HRESULT ReadMaxAge(DWORD, OPCHANDLE*, DWORD*, DWORD, DWORD*, HRESULT**) override {
    return note("IOPCAsyncIO3::ReadMaxAge");
  }
  HRESULT WriteVQT(DWORD, OPCHANDLE*, OPCITEMVQT*, DWORD, DWORD*, HRESULT**) override {
    return note("IOPCAsyncIO3::WriteVQT");
  }
  HRESULT RefreshMaxAge(DWORD, DWORD, DWORD*) override { return note("IOPCAsyncIO3::RefreshMaxAge"); }

  HRESULT SetItemDeadband(DWORD, OPCHANDLE*, FLOAT*, HRESULT**) override {
    return note("IOPCItemDeadbandMgt::SetItemDeadband");
  }
  HRESULT GetItemDeadband(DWORD, OPCHANDLE*, FLOAT**, HRESULT**) override {
    return note("IOPCItemDeadbandMgt::GetItemDeadband");
  }
  HRESULT ClearItemDeadband(DWORD, OPCHANDLE*, HRESULT**) override {
    return note("IOPCItemDeadbandMgt::ClearItemDeadband");
  }

  HRESULT SetItemSamplingRate(DWORD, OPCHANDLE*, DWORD*, DWORD**, HRESULT**) override {
    return note("IOPCItemSamplingMgt::SetItemSamplingRate");
  }
  HRESULT GetItemSamplingRate(DWORD, OPCHANDLE*, DWORD**, HRESULT**) override {
    return note("IOPCItemSamplingMgt::GetItemSamplingRate");
  }
  HRESULT ClearItemSamplingRate(DWORD, OPCHANDLE*, HRESULT**) override {
    return note("IOPCItemSamplingMgt::ClearItemSamplingRate");
  }
  HRESULT SetItemBufferEnable(DWORD, OPCHANDLE*, BOOL*, HRESULT**) override {
    return note("IOPCItemSamplingMgt::SetItemBufferEnable");
  }
  HRESULT GetItemBufferEnable(DWORD, OPCHANDLE*, BOOL**, HRESULT**) override {
    return note("IOPCItemSamplingMgt::GetItemBufferEnable");
  }
};

// Kept in a class of its own: Skip(ULONG) and Reset() have the same signature in IOPCEnumGUID, so
// one object with both interfaces would have a single body for each and could not tell which
// interface was called.
class TrivialItemEnum final : public ComObject<IEnumOPCItemAttributes>, public Landing {
 public:
  HRESULT Next(ULONG, OPCITEMATTRIBUTES**, ULONG*) override { return note("IEnumOPCItemAttributes::Next"); }
  HRESULT Skip(ULONG) override { return note("IEnumOPCItemAttributes::Skip"); }
  HRESULT Reset() override { return note("IEnumOPCItemAttributes::Reset"); }
  HRESULT Clone(IEnumOPCItemAttributes**) override { return note("IEnumOPCItemAttributes::Clone"); }
};

// Not merged with TrivialServerList2, because CLSIDFromProgID has the same parameters in both
// server list interfaces. A single body would override both, and the noted name would be wrong for
// one of them.
class TrivialServerList final : public ComObject<IOPCServerList>, public Landing {
 public:
  HRESULT EnumClassesOfCategories(ULONG, CATID[], ULONG, CATID[], IEnumGUID**) override {
    return note("IOPCServerList::EnumClassesOfCategories");
  }
  HRESULT GetClassDetails(REFCLSID, LPOLESTR*, LPOLESTR*) override { return note("IOPCServerList::GetClassDetails"); }
  HRESULT CLSIDFromProgID(LPCOLESTR, LPCLSID) override { return note("IOPCServerList::CLSIDFromProgID"); }
};

// Carries the second server list interface together with the GUID enumerator its
// EnumClassesOfCategories returns. The two share no method names besides those of IUnknown, so
// they fit on one object.
class TrivialServerList2 final : public ComObject<IOPCServerList2, IOPCEnumGUID>, public Landing {
 public:
  HRESULT EnumClassesOfCategories(ULONG, CATID[], ULONG, CATID[], IOPCEnumGUID**) override {
    return note("IOPCServerList2::EnumClassesOfCategories");
  }
  // Takes one more string result than the method of the same name in IOPCServerList, so a call
  // with the older argument count would not compile.
  HRESULT GetClassDetails(REFCLSID, LPOLESTR*, LPOLESTR*, LPOLESTR*) override {
    return note("IOPCServerList2::GetClassDetails");
  }
  HRESULT CLSIDFromProgID(LPCOLESTR, LPCLSID) override { return note("IOPCServerList2::CLSIDFromProgID"); }

  HRESULT Next(ULONG, GUID*, ULONG*) override { return note("IOPCEnumGUID::Next"); }
  HRESULT Skip(ULONG) override { return note("IOPCEnumGUID::Skip"); }
  HRESULT Reset() override { return note("IOPCEnumGUID::Reset"); }
  HRESULT Clone(IOPCEnumGUID**) override { return note("IOPCEnumGUID::Clone"); }
};

// Puts server, subscription and area browser on one object to keep the test short. None of the
// noted method names occurs twice among them, so no call depends on overloads.
class TrivialAeServer final : public ComObject<IOPCEventServer, IOPCEventSubscriptionMgt, IOPCEventAreaBrowser>,
                              public Landing {
 public:
  HRESULT GetStatus(OPCEVENTSERVERSTATUS**) override { return note("IOPCEventServer::GetStatus"); }
  HRESULT CreateEventSubscription(BOOL, DWORD, DWORD, OPCHANDLE, REFIID, LPUNKNOWN*, DWORD*, DWORD*) override {
    return note("IOPCEventServer::CreateEventSubscription");
  }
  HRESULT QueryAvailableFilters(DWORD*) override { return note("IOPCEventServer::QueryAvailableFilters"); }
  HRESULT QueryEventCategories(DWORD, DWORD*, DWORD**, LPWSTR**) override {
    return note("IOPCEventServer::QueryEventCategories");
  }
  HRESULT QueryConditionNames(DWORD, DWORD*, LPWSTR**) override { return note("IOPCEventServer::QueryConditionNames"); }
  HRESULT QuerySubConditionNames(LPWSTR, DWORD*, LPWSTR**) override {
    return note("IOPCEventServer::QuerySubConditionNames");
  }
  HRESULT QuerySourceConditions(LPWSTR, DWORD*, LPWSTR**) override {
    return note("IOPCEventServer::QuerySourceConditions");
  }
  HRESULT QueryEventAttributes(DWORD, DWORD*, DWORD**, LPWSTR**, VARTYPE**) override {
    return note("IOPCEventServer::QueryEventAttributes");
  }
  HRESULT TranslateToItemIDs(LPWSTR, DWORD, LPWSTR, LPWSTR, DWORD, DWORD*, LPWSTR**, LPWSTR**, CLSID**) override {
    return note("IOPCEventServer::TranslateToItemIDs");
  }
  HRESULT GetConditionState(LPWSTR, LPWSTR, DWORD, DWORD*, OPCCONDITIONSTATE**) override {
    return note("IOPCEventServer::GetConditionState");
  }
  HRESULT EnableConditionByArea(DWORD, LPWSTR*) override { return note("IOPCEventServer::EnableConditionByArea"); }
  HRESULT EnableConditionBySource(DWORD, LPWSTR*) override { return note("IOPCEventServer::EnableConditionBySource"); }
  HRESULT DisableConditionByArea(DWORD, LPWSTR*) override { return note("IOPCEventServer::DisableConditionByArea"); }
  HRESULT DisableConditionBySource(DWORD, LPWSTR*) override {
    return note("IOPCEventServer::DisableConditionBySource");
  }
  HRESULT AckCondition(DWORD, LPWSTR, LPWSTR, LPWSTR*, LPWSTR*, FILETIME*, DWORD*, HRESULT**) override {
    return note("IOPCEventServer::AckCondition");
  }
  HRESULT CreateAreaBrowser(REFIID, LPUNKNOWN*) override { return note("IOPCEventServer::CreateAreaBrowser"); }

  HRESULT SetFilter(DWORD, DWORD, DWORD*, DWORD, DWORD, DWORD, LPWSTR*, DWORD, LPWSTR*) override {
    return note("IOPCEventSubscriptionMgt::SetFilter");
  }
  HRESULT GetFilter(DWORD*, DWORD*, DWORD**, DWORD*, DWORD*, DWORD*, LPWSTR**, DWORD*, LPWSTR**) override {
    return note("IOPCEventSubscriptionMgt::GetFilter");
  }
  HRESULT SelectReturnedAttributes(DWORD, DWORD, DWORD*) override {
    return note("IOPCEventSubscriptionMgt::SelectReturnedAttributes");
  }
  HRESULT GetReturnedAttributes(DWORD, DWORD*, DWORD**) override {
    return note("IOPCEventSubscriptionMgt::GetReturnedAttributes");
  }
  HRESULT Refresh(DWORD) override { return note("IOPCEventSubscriptionMgt::Refresh"); }
  HRESULT CancelRefresh(DWORD) override { return note("IOPCEventSubscriptionMgt::CancelRefresh"); }
  HRESULT GetState(BOOL*, DWORD*, DWORD*, OPCHANDLE*) override { return note("IOPCEventSubscriptionMgt::GetState"); }
  HRESULT SetState(BOOL*, DWORD*, DWORD*, OPCHANDLE, DWORD*, DWORD*) override {
    return note("IOPCEventSubscriptionMgt::SetState");
  }

  HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION, LPCWSTR) override {
    return note("IOPCEventAreaBrowser::ChangeBrowsePosition");
  }
  HRESULT BrowseOPCAreas(OPCAEBROWSETYPE, LPCWSTR, LPENUMSTRING*) override {
    return note("IOPCEventAreaBrowser::BrowseOPCAreas");
  }
  HRESULT GetQualifiedAreaName(LPCWSTR, LPWSTR*) override { return note("IOPCEventAreaBrowser::GetQualifiedAreaName"); }
  HRESULT GetQualifiedSourceName(LPCWSTR, LPWSTR*) override {
    return note("IOPCEventAreaBrowser::GetQualifiedSourceName");
  }
};

// The interfaces a client implements and a server calls. They get the same treatment as the server
// side, since a wrong slot here would send a server's notification to the wrong body.
class TrivialClientSinks final : public ComObject<IOPCShutdown, IOPCDataCallback, IOPCEventSink>, public Landing {
 public:
  HRESULT ShutdownRequest(LPCWSTR) override { return note("IOPCShutdown::ShutdownRequest"); }
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                       HRESULT*) override {
    return note("IOPCDataCallback::OnDataChange");
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
    return note("IOPCDataCallback::OnReadComplete");
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return note("IOPCDataCallback::OnWriteComplete");
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return note("IOPCDataCallback::OnCancelComplete"); }
  HRESULT OnEvent(OPCHANDLE, BOOL, BOOL, DWORD, ONEVENTSTRUCT*) override { return note("IOPCEventSink::OnEvent"); }
};

// Calls Method through an interface pointer of type Iface, asked of the
// object by Iface's id, and checks which body ran.
#define KX_EXPECT_LANDS(object, Iface, Method, ...)        \
  do {                                                     \
    ComPtr<Iface> itf = query<Iface>((object)->unknown()); \
    ASSERT_TRUE(itf);                                      \
    EXPECT_EQ(itf->Method(__VA_ARGS__), S_OK);             \
    EXPECT_EQ(object->last, #Iface "::" #Method);          \
  } while (0)

// Each check queries a fresh interface pointer, calls through it and releases it at the end of the
// macro's block, so the count returns to 1 after each line. Null and zero arguments are enough,
// because the bodies only note their name.
TEST(OpcInterfaceUse, DataAccessServerInterfacesAreCalledThroughTheirPointers) {
  TrivialDaServer* s = new TrivialDaServer;
  KX_EXPECT_LANDS(s, IOPCCommon, SetLocaleID, 1033);
  KX_EXPECT_LANDS(s, IOPCCommon, GetLocaleID, nullptr);
  KX_EXPECT_LANDS(s, IOPCCommon, QueryAvailableLocaleIDs, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCCommon, GetErrorString, E_FAIL, nullptr);
  KX_EXPECT_LANDS(s, IOPCCommon, SetClientName, L"client");
  KX_EXPECT_LANDS(s, IOPCServer, AddGroup, L"g", TRUE, 1000, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown,
                  nullptr);
  // Five lines up the same method name was called on IOPCCommon. The static type of the pointer
  // selects the interface, and this call has to land in the overload with the LCID.
  KX_EXPECT_LANDS(s, IOPCServer, GetErrorString, E_FAIL, 1033, nullptr);
  KX_EXPECT_LANDS(s, IOPCServer, GetGroupByName, L"g", IID_IUnknown, nullptr);
  KX_EXPECT_LANDS(s, IOPCServer, GetStatus, nullptr);
  KX_EXPECT_LANDS(s, IOPCServer, RemoveGroup, 1, FALSE);
  KX_EXPECT_LANDS(s, IOPCServer, CreateGroupEnumerator, OPC_ENUM_ALL, IID_IUnknown, nullptr);
  KX_EXPECT_LANDS(s, IOPCServerPublicGroups, GetPublicGroupByName, L"p", IID_IUnknown, nullptr);
  KX_EXPECT_LANDS(s, IOPCServerPublicGroups, RemovePublicGroup, 1, FALSE);
  KX_EXPECT_LANDS(s, IOPCBrowseServerAddressSpace, QueryOrganization, nullptr);
  KX_EXPECT_LANDS(s, IOPCBrowseServerAddressSpace, ChangeBrowsePosition, OPC_BROWSE_TO, L"");
  KX_EXPECT_LANDS(s, IOPCBrowseServerAddressSpace, BrowseOPCItemIDs, OPC_LEAF, L"", VT_EMPTY, 0, nullptr);
  KX_EXPECT_LANDS(s, IOPCBrowseServerAddressSpace, GetItemID, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCBrowseServerAddressSpace, BrowseAccessPaths, L"i", nullptr);
  KX_EXPECT_LANDS(s, IOPCItemProperties, QueryAvailableProperties, nullptr, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCItemProperties, GetItemProperties, nullptr, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCItemProperties, LookupItemIDs, nullptr, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCBrowse, GetProperties, 0, nullptr, FALSE, 0, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCBrowse, Browse, nullptr, nullptr, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE, 0,
                  nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCItemIO, Read, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCItemIO, WriteVQT, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(s, IOPCSecurityNT, IsAvailableNT, nullptr);
  KX_EXPECT_LANDS(s, IOPCSecurityNT, QueryMinImpersonationLevel, nullptr);
  KX_EXPECT_LANDS(s, IOPCSecurityNT, ChangeUser);
  KX_EXPECT_LANDS(s, IOPCSecurityPrivate, IsAvailablePriv, nullptr);
  KX_EXPECT_LANDS(s, IOPCSecurityPrivate, Logon, L"user", L"password");
  KX_EXPECT_LANDS(s, IOPCSecurityPrivate, Logoff);
  // Gives back the reference from new. A result of 0 proves that the queries above left no
  // reference behind, and it ends the object, so s must not be used afterwards.
  EXPECT_EQ(s->Release(), 0u);
}

// Goes through the group's interfaces old and new. Where an interface extends an older one, the
// older id is queried for the inherited methods and the newer id for the added ones, so both ways
// of QueryInterface are used.
TEST(OpcInterfaceUse, DataAccessGroupInterfacesAreCalledThroughTheirPointers) {
  TrivialDaGroup* g = new TrivialDaGroup;
  KX_EXPECT_LANDS(g, IOPCItemMgt, AddItems, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemMgt, ValidateItems, 0, nullptr, FALSE, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemMgt, RemoveItems, 0, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemMgt, SetActiveState, 0, nullptr, TRUE, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemMgt, SetClientHandles, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemMgt, SetDatatypes, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemMgt, CreateEnumerator, IID_IEnumOPCItemAttributes, nullptr);
  // IOPCGroupStateMgt is not among the listed interfaces, so this query succeeds only through
  // findOther.
  KX_EXPECT_LANDS(g, IOPCGroupStateMgt, GetState, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr);
  KX_EXPECT_LANDS(g, IOPCGroupStateMgt, SetState, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCGroupStateMgt, SetName, L"g");
  KX_EXPECT_LANDS(g, IOPCGroupStateMgt, CloneGroup, L"g2", IID_IUnknown, nullptr);
  KX_EXPECT_LANDS(g, IOPCGroupStateMgt2, SetKeepAlive, 1000, nullptr);
  KX_EXPECT_LANDS(g, IOPCGroupStateMgt2, GetKeepAlive, nullptr);
  // Called through the public group interface, the same name with one argument must reach the
  // BOOL* overload.
  KX_EXPECT_LANDS(g, IOPCPublicGroupStateMgt, GetState, nullptr);
  KX_EXPECT_LANDS(g, IOPCPublicGroupStateMgt, MoveToPublic);
  // Another id that findOther answers. Read is noted under IOPCSyncIO, the interface that declares
  // it, although the object was built from IOPCSyncIO2.
  KX_EXPECT_LANDS(g, IOPCSyncIO, Read, OPC_DS_CACHE, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCSyncIO, Write, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCSyncIO2, ReadMaxAge, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCSyncIO2, WriteVQT, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO, Read, 1, OPC_DS_DEVICE, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO, Write, 1, 0, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO, Refresh, 1, OPC_DS_CACHE, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO, Cancel, 1);
  // The third id served by findOther. The argument order differs from the IOPCAsyncIO call above:
  // item count and handles come first here, and the transaction number follows.
  KX_EXPECT_LANDS(g, IOPCAsyncIO2, Read, 0, nullptr, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO2, Write, 0, nullptr, nullptr, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO2, Refresh2, OPC_DS_CACHE, 1, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO2, Cancel2, 1);
  KX_EXPECT_LANDS(g, IOPCAsyncIO2, SetEnable, TRUE);
  KX_EXPECT_LANDS(g, IOPCAsyncIO2, GetEnable, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO3, ReadMaxAge, 0, nullptr, nullptr, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO3, WriteVQT, 0, nullptr, nullptr, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCAsyncIO3, RefreshMaxAge, 0, 1, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemDeadbandMgt, SetItemDeadband, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemDeadbandMgt, GetItemDeadband, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemDeadbandMgt, ClearItemDeadband, 0, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemSamplingMgt, SetItemSamplingRate, 0, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemSamplingMgt, GetItemSamplingRate, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemSamplingMgt, ClearItemSamplingRate, 0, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemSamplingMgt, SetItemBufferEnable, 0, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(g, IOPCItemSamplingMgt, GetItemBufferEnable, 0, nullptr, nullptr, nullptr);

  // A 3.0 client cancels through IOPCAsyncIO3, which inherits Cancel2.
  ComPtr<IOPCAsyncIO3> io3 = query<IOPCAsyncIO3>(g->unknown());
  // Checked by hand and not with the macro, which would expect the name "IOPCAsyncIO3::Cancel2",
  // while the body notes the interface that declares the method.
  EXPECT_EQ(io3->Cancel2(7), S_OK);
  EXPECT_EQ(g->last, "IOPCAsyncIO2::Cancel2");

  // A separate object with a count of its own, released on its own below. In the group it would be
  // what CreateEnumerator returns.
  TrivialItemEnum* e = new TrivialItemEnum;
  KX_EXPECT_LANDS(e, IEnumOPCItemAttributes, Next, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(e, IEnumOPCItemAttributes, Skip, 1);
  KX_EXPECT_LANDS(e, IEnumOPCItemAttributes, Reset);
  KX_EXPECT_LANDS(e, IEnumOPCItemAttributes, Clone, nullptr);
  EXPECT_EQ(e->Release(), 0u);
  // io3 still holds a reference that would last until the end of the test. Without this reset the
  // Release below would return 1 and the object would still exist.
  io3.reset();
  EXPECT_EQ(g->Release(), 0u);
}

// Uses four small objects one after another, each ended by a Release that must return 0 before the
// next is created.
TEST(OpcInterfaceUse, ServerListAndClientSinksAreCalledThroughTheirPointers) {
  TrivialServerList* l = new TrivialServerList;
  KX_EXPECT_LANDS(l, IOPCServerList, EnumClassesOfCategories, 0, nullptr, 0, nullptr, nullptr);
  // Two string results here, against three in the IOPCServerList2 call below.
  KX_EXPECT_LANDS(l, IOPCServerList, GetClassDetails, CLSID_NULL, nullptr, nullptr);
  KX_EXPECT_LANDS(l, IOPCServerList, CLSIDFromProgID, L"Vendor.Server.1", nullptr);
  EXPECT_EQ(l->Release(), 0u);

  TrivialServerList2* l2 = new TrivialServerList2;
  KX_EXPECT_LANDS(l2, IOPCServerList2, EnumClassesOfCategories, 0, nullptr, 0, nullptr, nullptr);
  KX_EXPECT_LANDS(l2, IOPCServerList2, GetClassDetails, CLSID_NULL, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(l2, IOPCServerList2, CLSIDFromProgID, L"Vendor.Server.1", nullptr);
  // Asks the same object for its second interface. The call uses another base and vtable than the
  // lines above, while the reference count stays shared.
  KX_EXPECT_LANDS(l2, IOPCEnumGUID, Next, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(l2, IOPCEnumGUID, Skip, 1);
  KX_EXPECT_LANDS(l2, IOPCEnumGUID, Reset);
  KX_EXPECT_LANDS(l2, IOPCEnumGUID, Clone, nullptr);
  EXPECT_EQ(l2->Release(), 0u);

  // Stands in for the client: the calls below are the ones a server would make, through the
  // pointers it gets when a sink is connected.
  TrivialClientSinks* c = new TrivialClientSinks;
  KX_EXPECT_LANDS(c, IOPCShutdown, ShutdownRequest, L"maintenance");
  KX_EXPECT_LANDS(c, IOPCDataCallback, OnDataChange, 0, 1, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(c, IOPCDataCallback, OnReadComplete, 1, 1, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr,
                  nullptr);
  KX_EXPECT_LANDS(c, IOPCDataCallback, OnWriteComplete, 1, 1, S_OK, 0, nullptr, nullptr);
  KX_EXPECT_LANDS(c, IOPCDataCallback, OnCancelComplete, 1, 1);
  KX_EXPECT_LANDS(c, IOPCEventSink, OnEvent, 1, FALSE, FALSE, 0, nullptr);
  // The macros released what they had queried, so only the reference from new was left.
  EXPECT_EQ(c->Release(), 0u);
}

// Runs through the three alarm and event interfaces of one object. The ids and flags among the
// arguments serve to fit the parameter types; the bodies ignore their values.
TEST(OpcInterfaceUse, AlarmsAndEventsInterfacesAreCalledThroughTheirPointers) {
  TrivialAeServer* a = new TrivialAeServer;
  KX_EXPECT_LANDS(a, IOPCEventServer, GetStatus, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, CreateEventSubscription, TRUE, 1000, 0, 1, IID_IOPCEventSubscriptionMgt, nullptr,
                  nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, QueryAvailableFilters, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, QueryEventCategories, OPC_ALL_EVENTS, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, QueryConditionNames, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, QuerySubConditionNames, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, QuerySourceConditions, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, QueryEventAttributes, 1, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, TranslateToItemIDs, nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                  nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, GetConditionState, nullptr, nullptr, 0, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, EnableConditionByArea, 0, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, EnableConditionBySource, 0, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, DisableConditionByArea, 0, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, DisableConditionBySource, 0, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, AckCondition, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventServer, CreateAreaBrowser, IID_IOPCEventAreaBrowser, nullptr);
  // The first call on the second interface of the object. The query moves the pointer to another
  // base, so a wrong cast in QueryInterface would call into the server interface's vtable instead.
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, SetFilter, OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, GetFilter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, SelectReturnedAttributes, 1, 0, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, GetReturnedAttributes, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, Refresh, 1);
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, CancelRefresh, 1);
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, GetState, nullptr, nullptr, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventSubscriptionMgt, SetState, nullptr, nullptr, nullptr, 1, nullptr, nullptr);
  KX_EXPECT_LANDS(a, IOPCEventAreaBrowser, ChangeBrowsePosition, OPCAE_BROWSE_TO, L"");
  KX_EXPECT_LANDS(a, IOPCEventAreaBrowser, BrowseOPCAreas, OPC_AREA, L"", nullptr);
  KX_EXPECT_LANDS(a, IOPCEventAreaBrowser, GetQualifiedAreaName, L"a", nullptr);
  KX_EXPECT_LANDS(a, IOPCEventAreaBrowser, GetQualifiedSourceName, L"s", nullptr);
  // Also shows that switching between the three interfaces kept to one common count.
  EXPECT_EQ(a->Release(), 0u);
}

// ---------------------------------------------------------------------------
// A small Data Access server: the server adds groups, a group adds items of
// the server's address space, and a value change of an active item reaches
// the client's IOPCDataCallback. Result memory is COM task memory and values
// are VARIANTs, as between a real server and its client.

struct AddressSpaceItem {
  // Reported to the client when it adds the item. Values passed to changeValue are not compared
  // with it.
  VARTYPE canonicalType;
  // A combination of the OPC_READABLE and OPC_WRITEABLE bits, passed on unchanged in the add
  // result.
  DWORD accessRights;
};

// A group with two sides. The client adds items through IOPCItemMgt and connects its sink through
// IConnectionPointContainer, which a member implements and findOther hands out; the test, in the
// role of a device, calls changeValue. The link between both sides is items_, which turns the
// server's item handle into the client's.
class FakeDaGroup final : public ComObject<IOPCItemMgt> {
 public:
  FakeDaGroup(const std::map<std::wstring, AddressSpaceItem>& space, OPCHANDLE hClientGroup, BOOL active)
      : space_(space), hClientGroup_(hClientGroup), active_(active) {
    // Registers the callback point with the container, where FindConnectionPoint looks it up by
    // its interface id.
    container_.add(&dataCallbacks_);
  }

  // Handles each item by itself: good items are added even if others fail, and errors[i] belongs
  // to pItemArray[i]. When the call returns S_OK or S_FALSE the caller owns both arrays and frees
  // them with CoTaskMemFree; on an error code it gets none.
  HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) override {
    // Clears the results before anything can fail, so a caller that frees its pointers after an
    // error frees null and not a stale value.
    if (ppAddResults) *ppAddResults = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    if (dwCount == 0 || !pItemArray || !ppAddResults || !ppErrors) return E_INVALIDARG;
    auto* results = static_cast<OPCITEMRESULT*>(CoTaskMemAlloc(dwCount * sizeof(OPCITEMRESULT)));
    auto* errors = static_cast<HRESULT*>(CoTaskMemAlloc(dwCount * sizeof(HRESULT)));
    // Either allocation may have failed alone. CoTaskMemFree accepts null, so both can be freed
    // without asking which one it was.
    if (!results || !errors) {
      CoTaskMemFree(results);
      CoTaskMemFree(errors);
      return E_OUTOFMEMORY;
    }
    HRESULT overall = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      const OPCITEMDEF& def = pItemArray[i];
      // The memory arrives uninitialized. Zeroing the entry gives a failed item server handle 0
      // and a null pBlob, which the caller may free for each entry alike.
      results[i] = OPCITEMRESULT{};
      // A null id goes straight to the not-found case, since building the wstring key from a null
      // pointer is undefined.
      auto found = def.szItemID ? space_.find(def.szItemID) : space_.end();
      if (found == space_.end()) {
        // Separates a name that is not in the address space, such as "Plant.Missing", from a null
        // or empty one, which is no id at all.
        errors[i] = def.szItemID && *def.szItemID ? OPC_E_UNKNOWNITEMID : OPC_E_INVALIDITEMID;
        // Nothing sets this back to S_OK, so a single bad item marks the whole call, wherever it
        // stands in the list.
        overall = S_FALSE;
        continue;
      }
      // Only accepted items use up a handle. With the first and third of three items accepted,
      // they get 0x100 and 0x101.
      const OPCHANDLE hServer = nextServerHandle_++;
      // Keyed by the new handle and not by the item id, so adding the same id twice gives two
      // independent items, each with its own client handle.
      items_[hServer] = Item{def.hClient, def.bActive != FALSE};
      results[i].hServer = hServer;
      results[i].vtCanonicalDataType = found->second.canonicalType;
      results[i].dwAccessRights = found->second.accessRights;
      errors[i] = S_OK;
    }
    *ppAddResults = results;
    *ppErrors = errors;
    return overall;
  }
  // The scenario needs only AddItems. The remaining methods have to exist for the class to be
  // instantiated and say plainly that they do nothing.
  HRESULT ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**, HRESULT**) override { return E_NOTIMPL; }
  HRESULT RemoveItems(DWORD, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
  HRESULT SetActiveState(DWORD, OPCHANDLE*, BOOL, HRESULT**) override { return E_NOTIMPL; }
  HRESULT SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
  HRESULT SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override { return E_NOTIMPL; }
  HRESULT CreateEnumerator(REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

  // What the server's device layer does when an item's value changes.
  void changeValue(OPCHANDLE hServer, const VARIANT& value, WORD quality, const FILETIME& timestamp) {
    auto found = items_.find(hServer);
    // An unknown handle, an inactive item or an inactive group ends the call silently: no sink is
    // called and nothing is kept for later.
    if (found == items_.end() || !found->second.active || !active_) return;
    OPCHANDLE hClient = found->second.hClient;
    VARIANT sent;
    // VariantCopy first clears its target, so sent must be a valid empty VARIANT before the copy
    // or random bits would be freed.
    VariantInit(&sent);
    // ASSERT_EQ returns from this function only, so after a failed copy no sink is called and the
    // test itself goes on.
    ASSERT_EQ(VariantCopy(&sent, &value), S_OK);
    // OnDataChange takes pointers to non-const data, while the parameters are const. The locals
    // below give it something to point to without exposing the caller's own value.
    WORD sentQuality = quality;
    FILETIME sentTime = timestamp;
    HRESULT error = S_OK;
    // Looks only at the main quality bits, not at the substatus. A good value with some substatus
    // still gives S_OK; an uncertain one gives S_FALSE, which tells the client to look at the
    // individual qualities.
    const HRESULT masterQuality = (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD ? S_OK : S_FALSE;
    dataCallbacks_.forEachSink<IOPCDataCallback>([&](IOPCDataCallback* callback) {
      // The count of 1 makes each address a one-element array. Transaction 0 marks an unrequested
      // update, and the handles sent are the client's own, so the sink can match them without
      // knowing the server's. A sink's result is not looked at, so one failing sink does not keep
      // the others from being called.
      callback->OnDataChange(0, hClientGroup_, masterQuality, S_OK, 1, &hClient, &sent, &sentQuality, &sentTime,
                             &error);
    });
    // The arrays are the server's: the client copied what it keeps.
    VariantClear(&sent);
  }

  // Lets the test confirm that Unadvise has really removed the sink.
  std::size_t connectionCount() const { return dataCallbacks_.connectionCount(); }

 private:
  // Returns a pointer into the member, but QueryInterface adds the reference to the group. The
  // later Release comes through the container's pointer, so the container must pass it on to the
  // group, whose identity it is given below.
  void* findOther(REFIID riid) override {
    return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(&container_) : nullptr;
  }

  struct Item {
    // The number the client chose for the item. The server does not interpret it and sends it back
    // with each change.
    OPCHANDLE hClient;
    bool active;
  };
  // A copy, since a client may hold the group longer than the server.
  const std::map<std::wstring, AddressSpaceItem> space_;
  // Likewise chosen by the client, it tells a sink that serves several groups which one is
  // reporting.
  const OPCHANDLE hClientGroup_;
  // Fixed at creation, because this group has no IOPCGroupStateMgt through which a client could
  // switch it.
  const BOOL active_;
  std::map<OPCHANDLE, Item> items_;
  // Starts away from zero, so a real handle differs from the 0 in the result of a failed item.
  OPCHANDLE nextServerHandle_ = 0x100;
  // Declared before container_, so it is built first and destroyed last, and the container does
  // not outlive the point registered with it. Calling unknown() here is allowed because the
  // ComObject base is already constructed.
  kxcom::ConnectionPoint dataCallbacks_{unknown(), IID_IOPCDataCallback};
  kxcom::ConnectionPointContainer container_{unknown()};
};

// Owns its groups by reference count: each entry in groups_ stands for one reference, next to
// those that clients hold. A group can therefore outlast its removal and even the server.
class FakeDaServer final : public ComObject<IOPCServer> {
 public:
  // The lower limit for update rates; a faster request is raised to it and the caller is told so.
  static constexpr DWORD kFastestRate = 100;

  // Creates a group and returns it under the interface riid. The group enters groups_ only when
  // that query has succeeded, so a failed call changes nothing in the server. Time bias, deadband
  // and locale are accepted but not used.
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup, LONG*, FLOAT*,
                   DWORD, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) override {
    if (!phServerGroup || !pRevisedUpdateRate || !ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    // A null or empty name is replaced by one built from the next handle, so the first group of a
    // server would be called "Group1".
    const std::wstring name = szName && *szName ? szName : L"Group" + std::to_wstring(nextGroupHandle_);
    // Names have to be compared one by one because the map is keyed by handle. The check comes
    // before the new group is created, so a refusal has nothing to undo.
    for (const auto& [handle, group] : groups_)
      if (group.name == name) return OPC_E_DUPLICATENAME;
    auto* group = new FakeDaGroup(space_, hClientGroup, bActive);
    // Adds the client's reference to the one from new: after success the count is 2, one for the
    // server and one for the client.
    const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) {
      // The reference from new is the only one left when the query fails, so this Release destroys
      // the group.
      group->Release();
      return hr;
    }
    *phServerGroup = nextGroupHandle_++;
    // No AddRef, as the entry takes over the reference from new. RemoveGroup or the server's
    // destructor gives it back.
    groups_[*phServerGroup] = Group{name, group};
    *pRevisedUpdateRate = dwRequestedUpdateRate < kFastestRate ? kFastestRate : dwRequestedUpdateRate;
    // A request for 500 is granted as it is and gives S_OK. A request for 50 is revised to 100 and
    // gives OPC_S_UNSUPPORTEDRATE, a success code, so the group exists in both cases.
    return *pRevisedUpdateRate == dwRequestedUpdateRate ? S_OK : OPC_S_UNSUPPORTEDRATE;
  }
  HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }
  HRESULT GetStatus(OPCSERVERSTATUS**) override { return E_NOTIMPL; }
  // The handle becomes invalid at once, even if the group itself lives on. An unknown or already
  // removed handle gives E_FAIL.
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL) override {
    auto found = groups_.find(hServerGroup);
    if (found == groups_.end()) return E_FAIL;
    // Takes the pointer out first, because erase destroys the entry it is stored in.
    FakeDaGroup* group = found->second.object;
    groups_.erase(found);
    // A group that clients still hold lives on until their last release.
    return group->Release() == 0 ? S_OK : OPC_S_INUSE;
  }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

  // A way for the test to reach changeValue, which no COM interface offers. The pointer is
  // borrowed, without AddRef, and is good only while the server or a client holds the group; an
  // unknown handle gives null.
  FakeDaGroup* group(OPCHANDLE hServerGroup) {
    auto found = groups_.find(hServerGroup);
    return found == groups_.end() ? nullptr : found->second.object;
  }

 private:
  // Runs from the server's last Release and gives back the reference of each group that was not
  // removed. Being private, it also keeps a FakeDaServer off the stack, where the count could not
  // govern its life.
  ~FakeDaServer() override {
    for (auto& [handle, group] : groups_) group.object->Release();
  }

  struct Group {
    std::wstring name;
    // Carries the server's one reference. It is a plain pointer, so copying or erasing a Group
    // does not change the count.
    FakeDaGroup* object;
  };
  // The fixed set of items a client can add, one writeable number and one read-only text. Each new
  // group receives its own copy.
  const std::map<std::wstring, AddressSpaceItem> space_ = {
      {L"Plant.Temperature", {VT_R8, OPC_READABLE | OPC_WRITEABLE}},
      {L"Plant.Name", {VT_BSTR, OPC_READABLE}},
  };
  std::map<OPCHANDLE, Group> groups_;
  // Counts up from 1 and does not go back after a removal, so a stale handle does not come to mean
  // a newer group.
  OPCHANDLE nextGroupHandle_ = 1;
};

// The client's sink: keeps a copy of every data change.
class RecordingCallback final : public ComObject<IOPCDataCallback> {
 public:
  // Plain data without a destructor. The VARIANT inside may own text, and the RecordingCallback
  // that stores the entry is responsible for clearing it.
  struct Change {
    DWORD transid;
    OPCHANDLE hGroup;
    HRESULT masterQuality;
    HRESULT masterError;
    OPCHANDLE hClient;
    VARIANT value;
    WORD quality;
    FILETIME timestamp;
    HRESULT error;
  };
  // In order of arrival. Adding an entry can move the others, so references into the vector should
  // be taken only after the last change has come in.
  std::vector<Change> changes;

  // Splits the parallel arrays of one call into one entry per item, repeating the values that
  // apply to the whole call in each entry. A call with dwCount 0 records nothing.
  HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror, DWORD dwCount,
                       OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                       HRESULT* pErrors) override {
    for (DWORD i = 0; i < dwCount; ++i) {
      Change c{dwTransid, hGroup,         hrMasterquality,  hrMastererror, phClientItems[i],
               {},        pwQualities[i], pftTimeStamps[i], pErrors[i]};
      VariantInit(&c.value);
      // The server clears its values when the call is over, so a copy of the bits would leave a
      // dangling string pointer behind. VariantCopy gives the entry its own text.
      EXPECT_EQ(VariantCopy(&c.value, &pvValues[i]), S_OK);
      // Copies the bits of c, and with them the ownership of the value. For that reason c is not
      // cleared here; doing so would free the text the stored entry now refers to.
      changes.push_back(c);
    }
    return S_OK;
  }
  // Answers to asynchronous reads, writes and cancels do not occur in this scenario, so these only
  // accept the call.
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

 private:
  ~RecordingCallback() override {
    // Frees the copies made in OnDataChange, each of which has its one owner in this vector.
    for (Change& c : changes) VariantClear(&c.value);
  }
};

// Follows a client through a whole session: add a group, add items, connect a sink, receive two
// changes, disconnect and let go. The releases at the end are part of the test, since their return
// values show whether each side kept the references it should.
TEST(OpcFakeDaServer, AddsAGroupWithItemsAndReportsDataChangesToTheCallback) {
  FakeDaServer* server = new FakeDaServer;
  // The client's view of the server, with a second reference. The test also keeps the raw pointer,
  // for group() and the final count.
  ComPtr<IOPCServer> opc = query<IOPCServer>(server->unknown());

  // Group and items get client handles that differ clearly from each other and from the server's
  // 0x100 and up, so a mixed-up handle shows in the comparisons.
  constexpr OPCHANDLE kClientGroup = 0x1111;
  OPCHANDLE hServerGroup = 0;
  DWORD revisedRate = 0;
  ComPtr<IOPCItemMgt> itemMgt;
  // The rate of 500 lies above the server's limit of 100, so it is granted unchanged and the call
  // gives S_OK. Asking for IID_IOPCItemMgt directly saves a second query.
  ASSERT_EQ(opc->AddGroup(L"Group1", TRUE, 500, kClientGroup, nullptr, nullptr, 1033, &hServerGroup, &revisedRate,
                          IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(itemMgt.out())),
            S_OK);
  EXPECT_EQ(revisedRate, 500u);
  ASSERT_TRUE(itemMgt);
  {
    // Group names are unique within the server.
    OPCHANDLE hOther = 0;
    DWORD otherRate = 0;
    ComPtr<IUnknown> other;
    // Another client handle does not help, as only the name counts. The out pointer must come back
    // null, so that other has nothing to release.
    EXPECT_EQ(opc->AddGroup(L"Group1", TRUE, 500, 0x1112, nullptr, nullptr, 1033, &hOther, &otherRate, IID_IUnknown,
                            other.out()),
              OPC_E_DUPLICATENAME);
    EXPECT_FALSE(other);
  }

  // Writable arrays and not literals, because the string fields of OPCITEMDEF are non-const
  // pointers.
  wchar_t empty[] = L"";
  wchar_t temperature[] = L"Plant.Temperature";
  wchar_t name[] = L"Plant.Name";
  wchar_t missing[] = L"Plant.Missing";
  // The unknown item stands in the middle, so the third one shows that AddItems goes on after a
  // failure and keeps its results at the right index.
  OPCITEMDEF defs[] = {
      {empty, temperature, TRUE, 0x2222, 0, nullptr, VT_EMPTY, 0},
      {empty, missing, TRUE, 0x3333, 0, nullptr, VT_EMPTY, 0},
      {empty, name, TRUE, 0x4444, 0, nullptr, VT_EMPTY, 0},
  };
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  // One item fails: the call succeeds with S_FALSE and the per-item errors say which.
  ASSERT_EQ(itemMgt->AddItems(3, defs, &results, &errors), S_FALSE);
  // Stops the test here if an array is absent, as the lines below index into both.
  ASSERT_NE(results, nullptr);
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(errors[2], S_OK);
  EXPECT_EQ(results[0].vtCanonicalDataType, VT_R8);
  EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
  EXPECT_EQ(results[2].vtCanonicalDataType, VT_BSTR);
  EXPECT_EQ(results[2].dwAccessRights, OPC_READABLE);
  EXPECT_NE(results[0].hServer, results[2].hServer);
  // Keeps the handles before the result array is freed. The entry of the failed item holds no
  // usable handle.
  const OPCHANDLE hTemperature = results[0].hServer;
  const OPCHANDLE hName = results[2].hServer;
  // Includes the failed item, whose pBlob is null because AddItems zeroes each entry. The blobs
  // are freed before the array that points to them.
  for (DWORD i = 0; i < 3; ++i) CoTaskMemFree(results[i].pBlob);
  CoTaskMemFree(results);
  CoTaskMemFree(errors);

  // The client advises its sink at the group's connection point.
  RecordingCallback* sink = new RecordingCallback;
  // Goes from one interface of the group to another. The group does not list the container among
  // its interfaces, so its findOther supplies it.
  ComPtr<IConnectionPointContainer> container = query<IConnectionPointContainer>(itemMgt.get());
  ASSERT_TRUE(container);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.out()), S_OK);
  DWORD cookie = 0;
  // The connection takes a reference to the sink besides the one from new, and the cookie is what
  // Unadvise later needs to find it.
  ASSERT_EQ(point->Advise(sink->unknown(), &cookie), S_OK);
  // Borrowed from the server. It may be used until the group is released below, as both the server
  // and itemMgt hold the group until then.
  FakeDaGroup* group = server->group(hServerGroup);
  ASSERT_NE(group, nullptr);

  // The two times differ by one in the low part only, so a sink that stored the first time twice
  // would be noticed.
  const FILETIME t1 = {0x89ABCDEF, 0x01DB5A3C};
  const FILETIME t2 = {0x89ABCDF0, 0x01DB5A3C};
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R8;
  value.dblVal = 21.5;
  group->changeValue(hTemperature, value, OPC_QUALITY_GOOD, t1);
  // The VARIANT can be reused without a clear because the double before it owned nothing.
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(L"Line 3");
  group->changeValue(hName, value, OPC_QUALITY_UNCERTAIN | OPC_QUALITY_LAST_USABLE, t2);
  // Frees the text before the sink's records are looked at, so the checks below would run into
  // freed memory if any step had only copied the pointer.
  VariantClear(&value);

  // Asserted and not just expected, because the entries are indexed next.
  ASSERT_EQ(sink->changes.size(), 2u);
  const RecordingCallback::Change& c1 = sink->changes[0];
  EXPECT_EQ(c1.transid, 0u);  // a subscription update, not a read result
  EXPECT_EQ(c1.hGroup, kClientGroup);
  EXPECT_EQ(c1.masterQuality, S_OK);
  EXPECT_EQ(c1.masterError, S_OK);
  // The handle from the item definition, not the server's: changeValue was given hTemperature and
  // translated it.
  EXPECT_EQ(c1.hClient, 0x2222u);
  EXPECT_EQ(c1.value.vt, VT_R8);
  EXPECT_EQ(c1.value.dblVal, 21.5);
  EXPECT_EQ(c1.quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(c1.timestamp.dwLowDateTime, t1.dwLowDateTime);
  EXPECT_EQ(c1.timestamp.dwHighDateTime, t1.dwHighDateTime);
  EXPECT_EQ(c1.error, S_OK);

  // The sink's copy of the text outlives the server's own value.
  const RecordingCallback::Change& c2 = sink->changes[1];
  EXPECT_EQ(c2.masterQuality, S_FALSE);  // not every quality in the call is good
  EXPECT_EQ(c2.hClient, 0x4444u);
  ASSERT_EQ(c2.value.vt, VT_BSTR);
  EXPECT_EQ(std::wstring(c2.value.bstrVal), L"Line 3");
  // Equals what was sent, UNCERTAIN combined with LAST_USABLE, because the LAST_USABLE code
  // already contains the uncertain bits.
  EXPECT_EQ(c2.quality, OPC_QUALITY_LAST_USABLE);
  EXPECT_EQ(c2.timestamp.dwLowDateTime, t2.dwLowDateTime);

  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(group->connectionCount(), 0u);
  // Back to the reference from new, so the connection has released the sink and no call left one
  // behind.
  EXPECT_EQ(sink->refs(), 1u);
  // The connection pointers are let go before the group is removed, so that itemMgt alone stands
  // for the client's hold on it.
  point.reset();
  container.reset();

  // While the client holds the group, removing it only marks it in use.
  EXPECT_EQ(opc->RemoveGroup(hServerGroup, FALSE), OPC_S_INUSE);
  // The server gave up its reference in RemoveGroup, so this is the last one and the group ends
  // here. The raw pointer group must not be used any more.
  itemMgt.reset();
  // Ends the sink, whose destructor clears the recorded values; c1 and c2 refer into it and are
  // invalid from here on.
  EXPECT_EQ(sink->Release(), 0u);
  // Drops the client's reference first, otherwise the Release below would return 1 and not 0.
  opc.reset();
  EXPECT_EQ(server->Release(), 0u);
}

}  // namespace
