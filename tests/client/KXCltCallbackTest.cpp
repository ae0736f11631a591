// The hand-off of notifications to the GUI thread: at once on the GUI thread
// or without a dispatch window, otherwise queued with one posted message per
// record, run first in first out by the GUI thread's drain, each holding a
// reference on its target until it has run, and dropped once the queue is
// gone.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "client/KXCltCallback.h"
#include "client/support/TestGuiThread.h"
#include "common/KXCmnObject.h"

namespace {

// A target that records, in order, which hook ran on which thread.
class Target : public KXCmnObject {
 public:
  Target() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {}

  void hook() { note(0, 0); }
  void hookWithArguments(DWORD a, DWORD b) { note(a, b); }

  struct Call {
    DWORD a;
    DWORD b;
    DWORD thread;
  };
  // Returns a copy made under the lock, so the test can read it while another thread may still be
  // adding calls.
  std::vector<Call> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  // Takes the ID of the thread that runs the hook, which is how the tests tell a direct call on
  // the poster from one made on the GUI thread.
  void note(DWORD a, DWORD b) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({a, b, GetCurrentThreadId()});
  }

  std::mutex m_mutex;
  std::vector<Call> m_calls;
};

// The target is passed twice: as the object the hook is called on and as the object the record
// keeps referenced.
KXCltCallback hookOf(Target* target) { return KXCltCallback::forMethod<Target, &Target::hook>(target, target); }

KXCltCallback argumentsOf(Target* target, DWORD a, DWORD b) {
  return KXCltCallback::forMethod<Target, &Target::hookWithArguments>(target, a, b, target);
}

// Posts from a thread that is not the GUI thread.
void postFromWorker(const std::function<void()>& post) { std::thread(post).join(); }

class CallbackQueue : public testing::Test {
 protected:
  void SetUp() override { createCallbackQueue(); }
  // The queue and the window are shared by all tests in the process, so both are reset here. Some
  // tests have already destroyed the queue, so destroying it again must do no harm. The fixture's
  // target goes only after this, once waiting records have dropped their references.
  void TearDown() override {
    destroyCallbackQueue();
    setCallbackWindow(nullptr);
  }

  KXCmnPointer<Target> target{new Target};
};

TEST_F(CallbackQueue, RecordsRunAtOnceOnThePostingThreadWhileNoWindowIsSet) {
  DWORD worker = 0;
  postFromWorker([&] {
    worker = GetCurrentThreadId();
    KXCltCallback record = argumentsOf(target, 5, 6);
    postCallback(record);
  });
  auto calls = target->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, 5u);
  EXPECT_EQ(calls[0].b, 6u);
  // Without a window the record runs on the worker itself, although a queue exists.
  EXPECT_EQ(calls[0].thread, worker);
  EXPECT_EQ(getCallbackQueueCount(), 0u);
}

TEST_F(CallbackQueue, ARecordPostedOnTheGuiThreadRunsBeforePostReturns) {
  TestGuiThread gui;
  EXPECT_EQ(getCallbackThreadId(), gui.threadId());
  EXPECT_EQ(getCallbackWindow(), gui.window());
  size_t callsWhenPostReturned = 0;
  gui.run([&] {
    KXCltCallback record = hookOf(target);
    postCallback(record);
    // Counted inside the lambda, right after the post; a count taken after gui.run() could not
    // tell a direct call from one made slightly later.
    callsWhenPostReturned = target->calls().size();
  });
  EXPECT_EQ(callsWhenPostReturned, 1u);
  EXPECT_EQ(target->calls()[0].thread, gui.threadId());
  EXPECT_EQ(gui.messageCount(), 0u);
}

TEST_F(CallbackQueue, ThreeRecordsFromAWorkerRunInOrderInOneDrain) {
  // With automatic dispatch off, messages only pile up, so the test decides when the drain
  // happens.
  TestGuiThread gui(/*autoDispatch=*/false);
  postFromWorker([&] {
    for (DWORD i = 1; i <= 3; ++i) {
      KXCltCallback record = argumentsOf(target, i, 0);
      postCallback(record);
    }
  });
  // One message per record, and nothing runs before the drain.
  ASSERT_TRUE(gui.waitForMessages(3));
  EXPECT_TRUE(target->calls().empty());
  EXPECT_EQ(getCallbackQueueCount(), 3u);

  // A single drain empties the whole queue, not one record per message, and so leaves two messages
  // with nothing to do.
  gui.run([] { dispatchCallbacks(); });
  auto calls = target->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].a, i + 1);
    EXPECT_EQ(calls[i].thread, gui.threadId());
  }
  // The later messages find the queue empty.
  gui.run([] { dispatchCallbacks(); });
  gui.run([] { dispatchCallbacks(); });
  EXPECT_EQ(target->calls().size(), 3u);
}

TEST_F(CallbackQueue, AQueuedRecordHoldsAReferenceOnItsTargetUntilItRan) {
  TestGuiThread gui(/*autoDispatch=*/false);
  // The base count includes the fixture's own reference. The local record makes it +1, the queued
  // copy +2, the end of the lambda brings it back to +1, and the drain to the base count.
  const LONG before = target->getRefCount();
  postFromWorker([&] {
    KXCltCallback record = hookOf(target);
    EXPECT_EQ(target->getRefCount(), before + 1);
    postCallback(record);
    EXPECT_EQ(target->getRefCount(), before + 2);
  });
  // The poster's record is gone; the queued copy still holds the target.
  EXPECT_EQ(target->getRefCount(), before + 1);
  gui.run([] { dispatchCallbacks(); });
  EXPECT_EQ(target->calls().size(), 1u);
  EXPECT_EQ(target->getRefCount(), before);
}

// The target may lose every other reference while its record waits.
TEST_F(CallbackQueue, TheTargetLivesUntilItsHookHasRun) {
  TestGuiThread gui(/*autoDispatch=*/false);
  struct Watched : Target {
    explicit Watched(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    ~Watched() override { destroyed = true; }
    std::atomic<bool>& destroyed;
  };
  std::atomic<bool> destroyed{false};
  auto* watched = new Watched(destroyed);
  postFromWorker([&] {
    KXCltCallback record = hookOf(watched);
    postCallback(record);
    // Gives up the creation reference after the post, so from here on the queued record alone
    // keeps the object alive.
    watched->release();
  });
  EXPECT_FALSE(destroyed.load());
  gui.run([] { dispatchCallbacks(); });
  // The drain drops the last reference once the hook has returned, which deletes the target.
  EXPECT_TRUE(destroyed.load());
}

TEST_F(CallbackQueue, RecordsFromSeveralThreadsAllRunOnTheGuiThreadEachThreadsInOrder) {
  TestGuiThread gui;
  constexpr DWORD kThreads = 4;
  constexpr DWORD kPerThread = 200;
  std::vector<std::thread> posters;
  // The thread number is captured by value, because the loop changes t while the threads already
  // started are running. It travels as the first argument and the running number as the second.
  for (DWORD t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (DWORD i = 0; i < kPerThread; ++i) {
        KXCltCallback record = argumentsOf(target, t, i);
        postCallback(record);
      }
    });
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(gui.waitForMessages(kThreads * kPerThread));
  auto calls = target->calls();
  ASSERT_EQ(calls.size(), kThreads * kPerThread);
  std::vector<DWORD> next(kThreads, 0);
  for (const auto& call : calls) {
    EXPECT_EQ(call.thread, gui.threadId());
    // Each poster has its own counter, so records of different threads may interleave freely:
    // (0,0), (2,0), (0,1) passes, while (0,1) before (0,0) fails.
    EXPECT_EQ(call.b, next[call.a]++);
  }
}

TEST_F(CallbackQueue, AHookThatPostsOnTheGuiThreadRunsTheNewRecordInsideTheDrain) {
  TestGuiThread gui(/*autoDispatch=*/false);
  struct Chaining : Target {
    void first() {
      hookWithArguments(1, 0);
      KXCltCallback record = KXCltCallback::forMethod<Target, &Target::hookWithArguments>(this, 2, 0, this);
      // This runs on the GUI thread, so the record is called directly, in the middle of first().
      // Were it queued instead, the order would be 1, 3, 2.
      postCallback(record);
      hookWithArguments(3, 0);
    }
  };
  KXCmnPointer<Chaining> chaining(new Chaining);
  postFromWorker([&] {
    KXCltCallback record = KXCltCallback::forMethod<Chaining, &Chaining::first>(chaining, chaining);
    postCallback(record);
  });
  gui.run([] { dispatchCallbacks(); });
  auto calls = chaining->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].a, 1u);
  EXPECT_EQ(calls[1].a, 2u);
  EXPECT_EQ(calls[2].a, 3u);
}

TEST_F(CallbackQueue, AfterTheQueueIsDestroyedRecordsFromOtherThreadsAreDropped) {
  TestGuiThread gui;
  // The window remains set, so what is tested is the missing queue and not the direct call made
  // when no window exists.
  destroyCallbackQueue();
  const LONG before = target->getRefCount();
  LONG duringPost = 0;
  postFromWorker([&] {
    KXCltCallback record = hookOf(target);
    postCallback(record);
    duringPost = target->getRefCount();
  });
  // Only the poster's own record referenced the target: nothing was copied.
  EXPECT_EQ(duringPost, before + 1);
  EXPECT_EQ(target->getRefCount(), before);
  EXPECT_FALSE(gui.waitForMessages(1, 100));
  EXPECT_TRUE(target->calls().empty());
  // The GUI thread itself still runs its records at once.
  gui.run([&] {
    KXCltCallback record = hookOf(target);
    postCallback(record);
  });
  EXPECT_EQ(target->calls().size(), 1u);
}

TEST_F(CallbackQueue, DestroyingTheQueueDeletesWaitingRecordsUnrunAndReleasesTheirTargets) {
  TestGuiThread gui(/*autoDispatch=*/false);
  const LONG before = target->getRefCount();
  postFromWorker([&] {
    for (int i = 0; i < 2; ++i) {
      KXCltCallback record = hookOf(target);
      postCallback(record);
    }
  });
  // Both posters' records are gone by now; the two extra references belong to the queued copies.
  EXPECT_EQ(target->getRefCount(), before + 2);
  destroyCallbackQueue();
  EXPECT_FALSE(callbackQueueExists());
  EXPECT_EQ(target->getRefCount(), before);
  // Messages posted earlier can still arrive after the queue is gone, so a drain without a queue
  // has to do nothing.
  gui.run([] { dispatchCallbacks(); });
  EXPECT_TRUE(target->calls().empty());
}

TEST_F(CallbackQueue, BeforeTheQueueExistsRecordsFromOtherThreadsAreDropped) {
  // SetUp has already created the queue, so it is removed first to reach the state before
  // creation.
  destroyCallbackQueue();
  TestGuiThread gui;
  postFromWorker([&] {
    KXCltCallback record = hookOf(target);
    postCallback(record);
  });
  EXPECT_FALSE(gui.waitForMessages(1, 100));
  createCallbackQueue();
  createCallbackQueue();  // a second entry's initialize keeps the same queue
  postFromWorker([&] {
    KXCltCallback record = hookOf(target);
    postCallback(record);
  });
  ASSERT_TRUE(gui.waitForMessages(1));
  // One call, not two: the record posted earlier was dropped and not kept for the new queue.
  EXPECT_EQ(target->calls().size(), 1u);
}

TEST(CallbackRecord, InvokeCallsByKindAndAnEmptyRecordDoesNothing) {
  KXCmnPointer<Target> target(new Target);
  KXCltCallback empty;
  // Kind 0 is also the kind of a record without arguments, so an empty record is recognised by its
  // null receiver, not by its kind.
  EXPECT_EQ(empty.getKind(), 0u);
  EXPECT_EQ(empty.getHeldObject(), nullptr);
  EXPECT_EQ(empty.getReceiver(), nullptr);
  empty.invoke();

  // Values with the top bit set show that the arguments arrive unchanged through the copy.
  KXCltCallback withArguments = argumentsOf(target, 0xFFFFFFFF, 0x80004005);
  EXPECT_EQ(withArguments.getKind(), 1u);
  KXCltCallback copy(withArguments);
  copy.invoke();
  KXCltCallback assigned;
  assigned = hookOf(target);
  EXPECT_EQ(assigned.getKind(), 0u);
  assigned.invoke();
  auto calls = target->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].a, 0xFFFFFFFFu);
  EXPECT_EQ(calls[0].b, 0x80004005u);
  EXPECT_EQ(calls[1].a, 0u);
}

TEST(CallbackRecord, TheRegisteredMessageIsDispatchCallbacks) {
  EXPECT_EQ(getDispatchCallbacksMessage(), RegisterWindowMessageW(L"DISPATCHCALLBACKS"));
  // Windows gives registered messages numbers from 0xC000 to 0xFFFF and returns 0 on failure, so
  // this also catches a failed registration.
  EXPECT_GE(getDispatchCallbacksMessage(), 0xC000u);
}

}  // namespace
