/*
 * Runs connection points against a small COM server and reference-counted sinks, checking result
 * codes, cookies, reference counts and which callbacks arrive. Server::fire sends a thread and
 * round number through the point's forEachSink to onEvent, where Sink tallies calls, repeats
 * within a round and calls that come after its unadvised flag was set. A test owns one reference
 * to each object it creates and lets go of point and server before the connected sinks, so the
 * shared counter g_liveSinks is back at zero when it ends. The last test puts the same parts under
 * load from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win.h"

namespace {

// An outgoing interface of our own for the tests.
struct ITestEvents : IUnknown {
  virtual HRESULT onEvent(int thread, int round) = 0;

 protected:
  // Protected and not virtual, so nobody can delete a sink through an ITestEvents pointer; its
  // life ends through Release.
  ~ITestEvents() = default;
};
constexpr IID IID_ITestEvents = {0x5D0C3E51, 0x7B1A, 0x4C2E, {0x9E, 0x41, 0x21, 0x6B, 0x0F, 0x33, 0x8A, 0x10}};

// Raised in Sink's constructor and lowered in its destructor. It spans the whole process, so a
// sink leaked by one test also fails the zero check of the tests that run after it.
std::atomic<int> g_liveSinks{0};

// Lives on the heap only: the destructor is private and Release deletes. The count starts at 1,
// which is the creator's reference and has to be released like the others.
class Sink final : public ITestEvents {
 public:
  // With speaksEvents false the sink answers for IUnknown alone, which gives Advise a sink it has
  // to refuse.
  explicit Sink(bool speaksEvents = true) : speaksEvents_(speaksEvents) { ++g_liveSinks; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (speaksEvents_ && riid == IID_ITestEvents)) {
      *ppv = static_cast<ITestEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The result is kept in a local because refs_ is gone once delete this has run.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT onEvent(int thread, int round) override {
    ++calls;
    if (unadvised) ++lateCalls;
    {
      std::lock_guard lock(mutex_);
      // Thread and round together name one round, so emplace fails when this sink was already
      // called in it. Two calls with (2, 5) give calls 2 and duplicates 1.
      if (!rounds_.emplace(thread, round).second) ++duplicates;
    }
    // Called after mutex_ is released, so a hook may go back into the connection point without
    // holding the sink's lock. The hook itself has no lock: set it only while no round is running.
    if (hook) hook();
    return S_OK;
  }
  ULONG refs() const { return refs_; }

  std::atomic<int> calls{0}, lateCalls{0}, duplicates{0};
  std::atomic<bool> unadvised{false};
  std::function<void()> hook;

 private:
  ~Sink() { --g_liveSinks; }
  const bool speaksEvents_;
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::set<std::pair<int, int>> rounds_;
};

// A server object with one connection point, kept as a member.
class Server final : public IUnknown {
 public:
  // The container gets the address of point_, which works because both are members and live
  // exactly as long as the server. With the default limit of 0 the tests make several connections;
  // a limit of 1 allows one.
  explicit Server(std::size_t limit = 0) : point_(this, IID_ITestEvents, limit) { container_.add(&point_); }

  // Whichever interface is handed out, the reference is counted on the server, because the
  // container is a member and not an object with a life of its own.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
      *ppv = static_cast<IConnectionPointContainer*>(&container_);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  ULONG refs() const { return refs_; }

  void fire(int thread, int round) {
    point_.forEachSink<ITestEvents>([&](ITestEvents* sink) { sink->onEvent(thread, round); });
  }
  // The caller owns the returned reference and must release it. It is counted on the server, so
  // while it is held the server cannot go away.
  IConnectionPoint* point() {
    IConnectionPoint* p = nullptr;
    container_.FindConnectionPoint(IID_ITestEvents, &p);
    return p;
  }
  std::size_t connections() const { return point_.connectionCount(); }

 private:
  ~Server() = default;
  std::atomic<ULONG> refs_{1};
  // Members are destroyed in reverse order, so point_ goes first, while container_ still exists.
  kxcom::ConnectionPointContainer container_{this};
  kxcom::ConnectionPoint point_;
};

TEST(ComConnection, AdviseAndUnadviseAsWindowsAnswers) {
  auto* server = new Server;
  IConnectionPoint* point = server->point();
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(server->refs(), 2u);  // the point counts on its owner

  auto* sink = new Sink;
  DWORD first = 0, second = 0;
  ASSERT_EQ(point->Advise(sink, &first), S_OK);
  ASSERT_EQ(point->Advise(sink, &second), S_OK);  // the same sink twice is two connections
  // Zero is kept free to mean no connection: a refused Advise writes it, and Unadvise(0) finds
  // nothing.
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  // One reference from new and one for each of the two connections.
  EXPECT_EQ(sink->refs(), 3u);
  server->fire(0, 1);
  EXPECT_EQ(sink->calls, 2);

  auto* mute = new Sink(false);
  // Starts nonzero so that the check below proves the refused Advise cleared it.
  DWORD cookie = 77;
  EXPECT_EQ(point->Advise(mute, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(point->Advise(sink, nullptr), E_POINTER);
  mute->Release();

  EXPECT_EQ(point->Unadvise(first), S_OK);
  EXPECT_EQ(point->Unadvise(first), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
  // Down from 3 by one. The two failed Unadvise calls must not have released anything.
  EXPECT_EQ(sink->refs(), 2u);
  DWORD third = 0;
  ASSERT_EQ(point->Advise(sink, &third), S_OK);
  EXPECT_NE(third, first);  // cookies are not reused

  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_ITestEvents);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(point->GetConnectionPointContainer(&container), S_OK);
  IUnknown* identity = nullptr;
  ASSERT_EQ(container->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(server));  // the container is the server itself
  identity->Release();
  IConnectionPoint* none = reinterpret_cast<IConnectionPoint*>(1);
  EXPECT_EQ(container->FindConnectionPoint(IID_IUnknown, &none), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none, nullptr);

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* listed[2] = {};
  ULONG fetched = 0;
  // Two are asked for and the server has one point, hence S_FALSE together with a fetched count of
  // 1.
  EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], point);
  listed[0]->Release();
  points->Release();
  container->Release();

  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  CONNECTDATA data[3] = {};
  EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  // Compared as sets, so the order of enumeration is left open. The cookie in first is absent
  // because it was unadvised.
  EXPECT_EQ(std::set<DWORD>({data[0].dwCookie, data[1].dwCookie}), std::set<DWORD>({second, third}));
  // Released before the count is read, so what remains is 1 from new, 2 connections and 2
  // CONNECTDATA entries, which makes 5.
  connections->Release();
  EXPECT_EQ(sink->refs(), 5u);  // each CONNECTDATA carries a reference
  data[0].pUnk->Release();
  data[1].pUnk->Release();
  EXPECT_EQ(sink->refs(), 3u);

  point->Release();
  EXPECT_EQ(server->refs(), 1u);
  server->Release();  // the server's end drops the remaining connections
  EXPECT_EQ(sink->refs(), 1u);
  sink->Release();
  EXPECT_EQ(g_liveSinks, 0);
}

TEST(ComConnection, AdviseLimit) {
  auto* server = new Server(1);
  IConnectionPoint* point = server->point();
  auto* sink = new Sink;
  DWORD cookie = 0, refused = 5;
  EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
  EXPECT_EQ(point->Advise(sink, &refused), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(refused, 0u);
  // The creator and the one accepted connection; the refused Advise must not keep a reference.
  EXPECT_EQ(sink->refs(), 2u);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // Unadvise gave the place back, so the limit counts current connections and not the calls made
  // so far.
  EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
  point->Release();
  server->Release();
  sink->Release();
  EXPECT_EQ(g_liveSinks, 0);
}

TEST(ComConnection, UnadviseInsideARoundStopsLaterCalls) {
  auto* server = new Server;
  IConnectionPoint* point = server->point();
  auto* a = new Sink;
  auto* b = new Sink;
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(point->Advise(a, &ca), S_OK);
  ASSERT_EQ(point->Advise(b, &cb), S_OK);
  // Whichever is called first unadvises the other, which must then not be
  // called in the same round, although the round had already listed it.
  a->hook = [&] { point->Unadvise(cb); };
  b->hook = [&] { point->Unadvise(ca); };
  server->fire(0, 1);
  // The sum is checked because the order in which the point calls its sinks is not fixed here.
  EXPECT_EQ(a->calls + b->calls, 1);
  EXPECT_EQ(server->connections(), 1u);

  // A sink may unadvise itself from its callback, and advise another one;
  // the new sink is called from the next round on.
  auto* c = new Sink;
  DWORD cc = 0;
  // The sink that was called is the one still connected, since it removed the other. Its own
  // cookie is needed for the next step.
  Sink* survivor = a->calls ? a : b;
  DWORD own = a->calls ? ca : cb;
  // Replaces the old hook, whose cookie is already gone. It runs once only, as its first act is to
  // end its own connection.
  survivor->hook = [&] {
    EXPECT_EQ(point->Unadvise(own), S_OK);
    EXPECT_EQ(point->Advise(c, &cc), S_OK);
  };
  int before = survivor->calls;
  server->fire(0, 2);
  EXPECT_EQ(survivor->calls, before + 1);
  // The sink c was advised during round 2, which keeps to the sinks it started with; round 3 is
  // the first to reach it.
  EXPECT_EQ(c->calls, 0);
  server->fire(0, 3);
  EXPECT_EQ(survivor->calls, before + 1);
  EXPECT_EQ(c->calls, 1);

  // The hooks hold references to locals of this test, so they are dropped before the objects are
  // torn down.
  for (Sink* s : {a, b, c}) s->hook = nullptr;
  point->Release();
  server->Release();
  for (Sink* s : {a, b, c}) s->Release();
  EXPECT_EQ(g_liveSinks, 0);
}

TEST(ComConnection, DisconnectingASinkCutsItOffEverywhere) {
  auto* one = new Server;
  auto* two = new Server;
  IConnectionPoint* p1 = one->point();
  IConnectionPoint* p2 = two->point();
  auto* sink = new Sink;
  auto* other = new Sink;
  DWORD c1 = 0, c2 = 0, c3 = 0, kept = 0;
  ASSERT_EQ(p1->Advise(sink, &c1), S_OK);
  ASSERT_EQ(p1->Advise(sink, &c2), S_OK);
  ASSERT_EQ(p2->Advise(sink, &c3), S_OK);
  ASSERT_EQ(p2->Advise(other, &kept), S_OK);
  // The sink is named by another of its interfaces: identity decides.
  EXPECT_EQ(kxcom::disconnectAdvisedSink(static_cast<ITestEvents*>(sink)), 3u);
  // All three connections, two on one server and one on the other, gave their references back.
  EXPECT_EQ(sink->refs(), 1u);
  one->fire(0, 1);
  two->fire(0, 1);
  EXPECT_EQ(sink->calls, 0);
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(p1->Unadvise(c1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(kxcom::disconnectAdvisedSink(sink), 0u);
  // The other sink's connection on the same server was left alone, so its cookie is still good.
  EXPECT_EQ(p2->Unadvise(kept), S_OK);
  p1->Release();
  p2->Release();
  one->Release();
  two->Release();
  sink->Release();
  other->Release();
  EXPECT_EQ(g_liveSinks, 0);
}

// Four threads fire rounds without pause while four more advise and cut off 150 sinks each, 600 in
// all. The steady sink stays connected throughout and shows that no round skips or repeats a
// connection meanwhile.
TEST(ComConnection, ConcurrentAdviseUnadviseWhileCallbacksRun) {
  constexpr int kFiring = 4, kAdvising = 4, kSinksEach = 150;
  auto* server = new Server;
  IConnectionPoint* point = server->point();
  auto* steady = new Sink;
  DWORD steadyCookie = 0;
  ASSERT_EQ(point->Advise(steady, &steadyCookie), S_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> firing;
  for (int t = 0; t < kFiring; ++t) {
    firing.emplace_back([&, t] {
      for (int round = 0; !stop; ++round) {
        server->fire(t, round);
        // Counted after fire returns, so it matches the steady sink's calls only once the firing
        // threads are joined.
        ++rounds;
      }
    });
  }
  std::atomic<int> neverCalled{0};
  std::vector<std::vector<Sink*>> done(kAdvising);
  std::vector<std::thread> advising;
  for (int t = 0; t < kAdvising; ++t) {
    advising.emplace_back([&, t] {
      for (int i = 0; i < kSinksEach; ++i) {
        auto* sink = new Sink;
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
        // Advised sinks are reached by the rounds that follow.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sink->calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (sink->calls == 0) ++neverCalled;
        // Half of them are cut off as CoDisconnectObject does.
        if (i % 2) {
          ASSERT_EQ(kxcom::disconnectAdvisedSink(sink), 1u);
        } else {
          ASSERT_EQ(point->Unadvise(cookie), S_OK);
        }
        // Set after the disconnecting call has returned, so lateCalls counts only what arrives
        // after that point.
        sink->unadvised = true;
        // Needs no lock: the outer vector has its full size beforehand and each thread touches its
        // own entry. The sinks are kept, not released, so their counters can be read when all
        // threads are done.
        done[t].push_back(sink);
      }
    });
  }
  // The advising threads must end first. They wait for a round to reach their sink, and with the
  // firing stopped they would sit there until the 30 second deadline.
  for (auto& thread : advising) thread.join();
  stop = true;
  for (auto& thread : firing) thread.join();

  EXPECT_EQ(neverCalled, 0);
  EXPECT_EQ(steady->duplicates, 0);
  // The steady sink is called once in every round.
  EXPECT_EQ(steady->calls, rounds.load());
  for (auto& sinks : done) {
    for (Sink* sink : sinks) {
      EXPECT_EQ(sink->duplicates, 0);
      // Only a call that had passed its check when Unadvise ran may still
      // arrive: at most one per firing thread.
      EXPECT_LE(sink->lateCalls, kFiring);
      EXPECT_EQ(sink->refs(), 1u);  // no round kept a reference
      sink->Release();
    }
  }
  EXPECT_EQ(server->connections(), 1u);
  point->Release();
  server->Release();
  steady->Release();
  EXPECT_EQ(g_liveSinks, 0);
}

}  // namespace
