/*
 * Implements COM connection points: a client advises a sink, receives a cookie, and the point
 * keeps a reference on the sink until the connection ends. A connection is recorded twice, in the
 * point's map by cookie and in a process-wide registry by sink identity, and both records change
 * while the registry lock is held. Unadvise and disconnectAll start from the point,
 * disconnectAdvisedSink from the sink. Sink references are given back only after the locks are
 * dropped, because a release can run client code.
 */
#include "platform/com/connection.h"

#include <map>
#include <utility>

namespace kxcom {
namespace {

// Which connection points hold a connection of which sink object, so that a
// sink can be cut off everywhere. Its lock is taken before a point's own
// lock; rounds of calls take neither this one nor wait for it.
struct SinkRegistry {
  std::mutex mutex;
  // The key is a plain pointer without a reference. A sink advised twice at one point has two
  // entries under the same key, told apart by cookie.
  std::multimap<IUnknown*, std::pair<ConnectionPoint*, DWORD>> connections;
};

SinkRegistry& sinkRegistry() {
  static SinkRegistry* instance = new SinkRegistry;  // outlives every static user
  return *instance;
}

// The caller holds the registry lock. Only this sink's entries are searched, and a missing one is
// ignored.
void forget(SinkRegistry& registry, IUnknown* identity, const ConnectionPoint* point, DWORD cookie) {
  auto [first, last] = registry.connections.equal_range(identity);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == point && it->second.second == cookie) {
      registry.connections.erase(it);
      return;
    }
  }
}

// COM identity: the object's IUnknown, or the pointer itself for an object
// that does not answer.
IUnknown* identityOf(IUnknown* object) {
  // Two interface pointers of one object may differ, but its IUnknown is the same, so a sink is
  // found again whichever pointer the caller passes. This runs the object's code, so callers do it
  // before locking.
  IUnknown* identity = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity)
    return object;
  identity->Release();  // the pointer is only compared; the caller keeps the object alive
  return identity;
}

}  // namespace

ConnectionPoint::ConnectionPoint(IUnknown* owner, const IID& sinkInterface, std::size_t maxConnections)
    : owner_(owner), iid_(sinkInterface), maxConnections_(maxConnections) {}

// The registry stores plain pointers to this point, so its entries must go before the point does.
ConnectionPoint::~ConnectionPoint() { disconnectAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// The point has no count of its own: a reference on it keeps the owner alive.
ULONG ConnectionPoint::AddRef() { return owner_->AddRef(); }

ULONG ConnectionPoint::Release() { return owner_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  return owner_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (pdwCookie) *pdwCookie = 0;
  if (!pUnkSink || !pdwCookie) return E_POINTER;
  void* sink = nullptr;
  // Asked outside the lock: the sink's QueryInterface is the client's code.
  if (FAILED(pUnkSink->QueryInterface(iid_, &sink)) || !sink) return CONNECT_E_CANNOTCONNECT;
  // The reference from QueryInterface passes to the connection, or is released below if the limit
  // is reached.
  auto* held = static_cast<IUnknown*>(sink);
  IUnknown* identity = identityOf(pUnkSink);
  {
    auto& registry = sinkRegistry();
    std::lock_guard registryLock(registry.mutex);
    std::lock_guard lock(mutex_);
    // A maximum of 0 means no limit; with 1, a second Advise is refused and its cookie stays 0.
    // The loop below skips 0 and, after the counter wraps, cookies still in use.
    if (maxConnections_ == 0 || sinks_.size() < maxConnections_) {
      while (nextCookie_ == 0 || sinks_.count(nextCookie_)) ++nextCookie_;
      *pdwCookie = nextCookie_++;
      sinks_.emplace(*pdwCookie, Connection{held, identity});
      registry.connections.emplace(identity, std::make_pair(this, *pdwCookie));
      return S_OK;
    }
  }
  held->Release();
  return CONNECT_E_ADVISELIMIT;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
  IUnknown* sink = nullptr;
  {
    auto& registry = sinkRegistry();
    std::lock_guard registryLock(registry.mutex);
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(dwCookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    sink = it->second.sink;
    // Must come before the erase, which destroys the entry that the identity is read from.
    forget(registry, it->second.identity, this, dwCookie);
    sinks_.erase(it);
  }
  // Released outside the lock: the last release runs the sink's destructor,
  // which may call back into this point.
  sink->Release();
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  // The list is copied under the lock, so later changes to the connections do not alter this
  // enumeration.
  EnumConnections::Items items;
  {
    std::lock_guard lock(mutex_);
    items.reserve(sinks_.size());
    for (const auto& [cookie, connection] : sinks_)
      items.push_back({EnumInterfaceRef<IUnknown>(connection.sink), cookie});
  }
  return EnumConnections::create(std::move(items), ppEnum);
}

std::size_t ConnectionPoint::connectionCount() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

void ConnectionPoint::disconnectAll() {
  std::map<DWORD, Connection> dropped;
  {
    auto& registry = sinkRegistry();
    std::lock_guard registryLock(registry.mutex);
    std::lock_guard lock(mutex_);
    // Swapping empties the map at once, so a sink that calls back during its release finds no
    // connections here.
    dropped.swap(sinks_);
    for (const auto& [cookie, connection] : dropped) forget(registry, connection.identity, this, cookie);
  }
  for (auto& [cookie, connection] : dropped) connection.sink->Release();
}

std::vector<ConnectionPoint::Entry> ConnectionPoint::snapshot() const {
  std::vector<Entry> entries;
  std::lock_guard lock(mutex_);
  // Reserving first means push_back cannot fail for lack of memory after an AddRef, which would
  // lose that reference. The caller owes one Release for each entry returned.
  entries.reserve(sinks_.size());
  for (const auto& [cookie, connection] : sinks_) {
    connection.sink->AddRef();
    entries.push_back({cookie, connection.sink});
  }
  return entries;
}

// True only for the moment of the call; another thread may unadvise right afterwards.
bool ConnectionPoint::isAdvised(DWORD cookie) const {
  std::lock_guard lock(mutex_);
  return sinks_.count(cookie) != 0;
}

// Pays back the references held by the entries, also when a round is left early.
ConnectionPoint::Round::~Round() {
  for (auto& entry : entries) entry.sink->Release();
}

// Returns the number of connections cut: a sink advised twice at one point and once at another
// gives 3.
std::size_t disconnectAdvisedSink(IUnknown* sink) {
  if (!sink) return 0;
  IUnknown* identity = identityOf(sink);
  std::vector<IUnknown*> dropped;
  {
    auto& registry = sinkRegistry();
    std::lock_guard registryLock(registry.mutex);
    auto [first, last] = registry.connections.equal_range(identity);
    for (auto it = first; it != last; ++it) {
      auto [point, cookie] = it->second;
      // The point cannot vanish here: its destructor goes through disconnectAll, which needs the
      // registry lock held by this function.
      std::lock_guard lock(point->mutex_);
      auto found = point->sinks_.find(cookie);
      if (found == point->sinks_.end()) continue;
      dropped.push_back(found->second.sink);
      point->sinks_.erase(found);
    }
    // Erased in one go after the loop, so that the iterators stay valid while it runs.
    registry.connections.erase(first, last);
  }
  for (IUnknown* held : dropped) held->Release();
  return dropped.size();
}

HRESULT ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  EnumConnectionPoints::Items items;
  items.reserve(points_.size());
  for (ConnectionPoint* point : points_) items.emplace_back(point);
  return EnumConnectionPoints::create(std::move(items), ppEnum);
}

HRESULT ConnectionPointContainer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  for (ConnectionPoint* point : points_) {
    if (point->sinkInterface() == riid) {
      // Counts on the point's owner, so the caller's pointer keeps the owner alive.
      point->AddRef();
      *ppCP = point;
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

}  // namespace kxcom
