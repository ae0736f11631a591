// Connection points: the interfaces through which a client advises its sinks
// at a server object, and one server-side implementation of them.
//
// kxcom::ConnectionPoint serves one outgoing interface of an owner object.
// Its reference count is the owner's (it lives and dies with the owner, and
// a client holding the connection point keeps the owner alive), so the owner
// keeps it as a member. The owner calls its sinks with forEachSink:
//
//   point_.forEachSink<IOPCShutdown>([&](IOPCShutdown* sink) { sink->ShutdownRequest(reason); });
//
// Guarantees, with Advise, Unadvise and rounds of calls on any threads:
// - A round takes a snapshot of the advised sinks (each with a reference) and
//   calls them with no lock held, so a sink may Advise or Unadvise (itself or
//   others) from inside its callback, and no sink is freed while a call that
//   uses it runs.
// - Just before each call the round checks, under the lock, that the
//   connection is still advised. So once Unadvise has returned, no new call
//   to that sink starts: the only call that may still reach it is one that a
//   round on another thread had already begun (passed its check) when
//   Unadvise ran. Unadvise never waits for such a call, so it cannot deadlock
//   against a callback that needs a lock the unadvising thread holds; a sink
//   that must ignore late calls does so itself (as a detached sink does).
// - A sink advised before a round starts is called once in that round; a
//   sink advised while a round runs is called from the next round on.
// - Cookies are non-zero and never reused by the same connection point.
// - disconnectAdvisedSink cuts every connection of one sink object, as
//   CoDisconnectObject on a client's sink does on Windows (where it
//   disconnects the stub the server's references go through).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/enum.h"
#include "platform/com/types.h"
#include "platform/win/errors.h"
#include "platform/win/types.h"

struct IConnectionPointContainer;
struct IConnectionPoint;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct IEnumConnections : IUnknown {
  virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

 protected:
  ~IEnumConnections() = default;
};
using LPENUMCONNECTIONS = IEnumConnections*;

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};
using LPCONNECTIONPOINT = IConnectionPoint*;

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};
using LPENUMCONNECTIONPOINTS = IEnumConnectionPoints*;

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};
using LPCONNECTIONPOINTCONTAINER = IConnectionPointContainer*;

inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

namespace kxcom {

// CONNECTDATA leaves an enumerator with a reference on pUnk, which the
// caller releases.
struct ConnectDataPolicy {
  struct Stored {
    EnumInterfaceRef<IUnknown> sink;
    DWORD cookie;
  };
  using Element = CONNECTDATA;
  static HRESULT copy(const Stored& from, Element& to) {
    to.pUnk = from.sink.get();
    if (to.pUnk) to.pUnk->AddRef();
    to.dwCookie = from.cookie;
    return S_OK;
  }
  static void clear(Element& element) {
    if (element.pUnk) element.pUnk->Release();
    element.pUnk = nullptr;
  }
};

using EnumConnections = Enumerator<IEnumConnections, IID_IEnumConnections, ConnectDataPolicy>;
using EnumConnectionPoints =
    Enumerator<IEnumConnectionPoints, IID_IEnumConnectionPoints, EnumInterfacePolicy<IConnectionPoint>>;

class ConnectionPoint final : public IConnectionPoint {
 public:
  // `owner` is the owner's controlling IUnknown; it answers
  // GetConnectionPointContainer through QueryInterface. `maxConnections` 0
  // means no limit; beyond it Advise fails with CONNECT_E_ADVISELIMIT.
  ConnectionPoint(IUnknown* owner, const IID& sinkInterface, std::size_t maxConnections = 0);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetConnectionInterface(IID* pIID) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  // The sink is asked for the outgoing interface; a sink without it fails
  // with CONNECT_E_CANNOTCONNECT.
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  // CONNECT_E_NOCONNECTION for a cookie that is not advised here.
  HRESULT Unadvise(DWORD dwCookie) override;
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  const IID& sinkInterface() const { return iid_; }
  std::size_t connectionCount() const;
  // Drops every connection, as when the owner shuts down; calls already
  // running finish.
  void disconnectAll();

  // Calls `call(Sink*)` for every advised sink as described above. Sink must
  // be the outgoing interface this point was made for.
  template <class Sink, class Call>
  void forEachSink(Call&& call) {
    Round round(snapshot());
    for (const auto& entry : round.entries) {
      if (!isAdvised(entry.cookie)) continue;
      call(static_cast<Sink*>(static_cast<void*>(entry.sink)));
    }
  }

 private:
  friend std::size_t disconnectAdvisedSink(IUnknown* sink);

  struct Entry {
    DWORD cookie;
    IUnknown* sink;  // the outgoing interface, with a reference
  };
  struct Connection {
    IUnknown* sink;      // the outgoing interface, with this point's reference
    IUnknown* identity;  // the sink object's IUnknown, no reference of its own
  };
  // Holds the round's references until the round ends, also by an exception.
  struct Round {
    explicit Round(std::vector<Entry> e) : entries(std::move(e)) {}
    ~Round();
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;
    std::vector<Entry> entries;
  };
  std::vector<Entry> snapshot() const;
  bool isAdvised(DWORD cookie) const;

  IUnknown* const owner_;
  const IID iid_;
  const std::size_t maxConnections_;
  mutable std::mutex mutex_;
  std::map<DWORD, Connection> sinks_;
  DWORD nextCookie_ = 1;
};

// Drops the connections of the sink object (any of its interfaces) at every
// connection point, releasing their references; returns how many there were.
// Calls already running finish.
std::size_t disconnectAdvisedSink(IUnknown* sink);

// IConnectionPointContainer for an owner that keeps its connection points as
// members. Its identity and reference count are the owner's: QueryInterface
// goes to the owner, which answers IID_IConnectionPointContainer with this.
class ConnectionPointContainer final : public IConnectionPointContainer {
 public:
  explicit ConnectionPointContainer(IUnknown* owner) : owner_(owner) {}
  ConnectionPointContainer(const ConnectionPointContainer&) = delete;
  ConnectionPointContainer& operator=(const ConnectionPointContainer&) = delete;

  // Points are added while the owner is built, before any client sees it.
  void add(ConnectionPoint* point) { points_.push_back(point); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  // CONNECT_E_NOCONNECTION when the owner has no point for the interface.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

 private:
  IUnknown* const owner_;
  std::vector<ConnectionPoint*> points_;
};

}  // namespace kxcom
