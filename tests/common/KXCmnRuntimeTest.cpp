/*
 * Checks that the common runtime starts and stops as a unit: which singletons exist after
 * initCommonRuntime() and exitCommonRuntime(), and in what order they come and go. The order is
 * read from the trace: a recorder installed as the trace sink notes with each line whether the
 * event pool existed at that moment. The singletons are shared by the whole process, so a test
 * that starts the runtime also stops it before it ends. The remaining tests cover the heap
 * functions and the id and text of exceptions.
 */
#include "common/KXCmnRuntime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/KXCmnEvent.h"
#include "common/KXCmnException.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnObjectLock.h"
#include "common/KXCmnTrace.h"
#include "support/TraceCapture.h"

namespace {

struct SeenLine {
  std::wstring text;
  bool eventPoolExisted;
};

// Records each line together with whether the event pool existed when it came.
class LineRecorder {
 public:
  void install() {
    // The sink captures this, so the recorder must outlive the trace's last line. Both tests that
    // use it call exitCommonRuntime() while it is still in scope.
    getTrace()->setSink([this](WORD, DWORD, const wchar_t*, const wchar_t* text) {
      m_lines.push_back({text, KXCmnEventPool::exists() != FALSE});
    });
  }
  const std::vector<SeenLine>& lines() const { return m_lines; }
  // Index of the first line that begins with the text; -1 when none.
  long first(const std::wstring& prefix) const {
    // Searching backwards from position 0 can match only at the very start, so rfind acts as a
    // prefix test here.
    for (size_t i = 0; i < m_lines.size(); ++i)
      if (m_lines[i].text.rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1;
  }

 private:
  std::vector<SeenLine> m_lines;
};

TEST(RuntimeTest, StartMakesEverySingletonAndStopEndsThem) {
  // Needs a process without a trace, so a runtime left running by an earlier test ends this one
  // here.
  ASSERT_EQ(getTrace(), nullptr);
  initCommonRuntime();
  EXPECT_TRUE(KXCmnEventPool::exists());
  EXPECT_NE(getTrace(), nullptr);
  EXPECT_TRUE(KXCmnObjectLock::exists());
  KXCmnObject object(KXCMN_OBJTYPE_OTHER);
  KXCmnMutex* lock = KXCmnObjectLock::getElementLock(&object);
  EXPECT_NE(lock, nullptr);
  // Given back before the stop, so that this test's stop finds no element lock in use.
  KXCmnObjectLock::releaseElementLock(&object, lock);

  exitCommonRuntime();
  EXPECT_FALSE(KXCmnObjectLock::exists());
  EXPECT_EQ(getTrace(), nullptr);
  EXPECT_FALSE(KXCmnEventPool::exists());
  EXPECT_EQ(KXCmnObjectLock::getElementLock(&object), nullptr) << "element locks are unavailable after the stop";
  HANDLE event = KXCmnEventPool::take();
  EXPECT_NE(event, nullptr) << "events are still made without the pool";
  KXCmnEventPool::giveBack(event);

  exitCommonRuntime();  // a second stop finds nothing to end
}

TEST(RuntimeTest, StartKeepsWhatExistsAndMakesTheLockPoolAfterTheEventPool) {
  // The trace exists already: start keeps it, with its settings.
  KXCmnTrace::create();
  KXCmnTrace* trace = getTrace();
  trace->setLevels(0, 0, KXCMN_TRACE_GROUP_REF, 0);
  LineRecorder recorder;
  recorder.install();

  initCommonRuntime();
  EXPECT_EQ(getTrace(), trace);
  EXPECT_EQ(trace->getLevelMask(KXCMN_TRACE_INFO), KXCMN_TRACE_GROUP_REF);
  // The lock pool's entries are objects; their "create" lines came while the
  // event pool already existed.
  const long created = recorder.first(L"create");
  // Also guards the index below, since first() gives -1 when no such line came.
  ASSERT_GE(created, 0);
  EXPECT_TRUE(recorder.lines()[created].eventPoolExisted);

  initCommonRuntime();  // a second start changes nothing
  EXPECT_EQ(getTrace(), trace);
  trace->setLevels(0, 0, 0, 0);
  exitCommonRuntime();
}

TEST(RuntimeTest, StopEndsLockPoolThenTraceThenEventPool) {
  initCommonRuntime();
  getTrace()->setLevels(0, KXCMN_TRACE_GROUP_ALL, 0, KXCMN_TRACE_GROUP_OLG);
  LineRecorder recorder;
  recorder.install();
  auto* survivor = new KXCmnObject(KXCMN_OBJTYPE_OTHER);  // logged: the debug mask has 0x80
  // Deliberately not given back: the lock pool then has a user to report when it ends, and that
  // line marks its place in the order.
  KXCmnMutex* lock = KXCmnObjectLock::getElementLock(survivor);  // still in use at the stop
  ASSERT_NE(lock, nullptr);

  exitCommonRuntime();
  const long lockPoolLine = recorder.first(L"object in array");
  const long objectLogLine = recorder.first(L"refCount");
  ASSERT_GE(lockPoolLine, 0) << "the lock pool reported its last user";
  ASSERT_GE(objectLogLine, 0) << "the trace dumped the living object";
  EXPECT_LT(lockPoolLine, objectLogLine) << "the lock pool ends before the trace";
  EXPECT_TRUE(recorder.lines()[objectLogLine].eventPoolExisted) << "the event pool ends after the trace";
  EXPECT_FALSE(KXCmnEventPool::exists());
  // The object outlives the runtime, so its last release happens with no trace and no pools.
  survivor->release();
}

TEST(RuntimeTest, HeapFunctions) {
  auto* block = static_cast<char*>(memAlloc(16));
  ASSERT_NE(block, nullptr);
  // 15 characters and the terminator fill the 16 bytes exactly, so the block can be compared as a
  // string after it has grown.
  std::memcpy(block, "0123456789abcde", 16);
  block = static_cast<char*>(memRealloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "0123456789abcde");
  memFree(block);
  // Null is accepted by both functions: freeing it does nothing, and reallocating it allocates a
  // new block.
  memFree(nullptr);
  void* fresh = memRealloc(nullptr, 8);
  EXPECT_NE(fresh, nullptr);
  memFree(fresh);
}

TEST(RuntimeTest, ExceptionCarriesIdAndText) {
  try {
    kxcmnThrowOutOfMemory();
    FAIL() << "nothing thrown";
  } catch (const KXCmnException& exception) {
    EXPECT_EQ(exception.getId(), 1u);
    EXPECT_STREQ(exception.getText(), L"Out of memory");
  }
  const KXCmnException serialization(KXCMN_EXCEPTION_SERIALIZATION, L"Serialization error");
  EXPECT_EQ(serialization.getId(), 2u);
  EXPECT_STREQ(serialization.getText(), L"Serialization error");
}

}  // namespace
