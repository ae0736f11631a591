// The task classes: what a state-transition and an update task ask of their
// element, when the element reference is given up, and how a cyclic task
// computes its due time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client/KXCltElement.h"
#include "client/KXCltTask.h"
#include "common/KXCmnEvent.h"

namespace {

// Notes the transitions and updates asked of it; answers with set results.
class Element : public KXCltElement {
 public:
  Element() : KXCltElement(0x80004002) {}

  HRESULT doStateTransition(BOOL deep, BYTE stateToReach) override {
    // The target is read inside the call, so the record shows whether the task had set it before
    // it asked for the transition. Reading it after execute() could not tell the two orders apart.
    transitions.push_back({deep, stateToReach, getTargetObjectState()});
    return transitionResult;
  }
  HRESULT doUpdate(BOOL fromServer, DWORD what) override {
    updates.push_back({fromServer, what});
    return updateResult;
  }

  struct Transition {
    BOOL deep;
    BYTE stateToReach;
    BYTE targetWhenRun;
  };
  struct Update {
    BOOL fromServer;
    DWORD what;
  };
  std::vector<Transition> transitions;
  std::vector<Update> updates;
  // Handed back unchanged by the overrides; a test that leaves these alone gets S_OK as its task's
  // result.
  HRESULT transitionResult = S_OK;
  HRESULT updateResult = S_OK;
};

class Cyclic : public KXCltCyclicTask {
 public:
  using KXCltCyclicTask::KXCltCyclicTask;
  // Moving the start tick at the end of the run makes the next due time count from there, not from
  // the previous due time.
  void execute() override { setStartTick(GetTickCount()); }
};

TEST(Task, ATaskStartsPendingAndHoldsItsElementUntilReleased) {
  KXCmnPointer<Element> element(new Element);
  // The local pointer already holds a reference, so the counts below are compared with this
  // baseline rather than with fixed numbers.
  const LONG before = element->getRefCount();
  // A raw pointer, so that the test itself gives up the task's reference with release(); the task
  // must not be used after that.
  auto* task = new KXCltTaskUpdate(element, FALSE, 0);
  EXPECT_EQ(task->getResult(), E_PENDING);
  EXPECT_EQ(task->getObjectType(), KXCLT_OBJTYPE_TASK);
  EXPECT_EQ(task->getElement(), element.get());
  EXPECT_FALSE(task->getDoneEvent().isValid());
  EXPECT_EQ(element->getRefCount(), before + 1);
  task->release();
  EXPECT_EQ(element->getRefCount(), before);
}

TEST(Task, ATransitionSetsTheTargetFirstAndThenMovesTheElement) {
  struct Case {
    BYTE stateToReach;
    BOOL deep;
    HRESULT result;
  };
  // Success, S_FALSE and a failure must each reach getResult() as they are, without being folded
  // into S_OK or E_FAIL.
  for (const Case& c : {Case{3, TRUE, S_OK}, Case{1, FALSE, S_FALSE}, Case{0, TRUE, E_FAIL}}) {
    KXCmnPointer<Element> element(new Element);
    element->setTargetObjectState(KXCLT_STATE_CONNECTED);
    element->transitionResult = c.result;
    KXCmnPointer<KXCltTaskStateTransition> task(new KXCltTaskStateTransition(element, c.stateToReach, c.deep));
    task->execute();
    EXPECT_EQ(task->getResult(), c.result);
    ASSERT_EQ(element->transitions.size(), 1u);
    EXPECT_EQ(element->transitions[0].deep, c.deep);
    EXPECT_EQ(element->transitions[0].stateToReach, c.stateToReach);
    EXPECT_EQ(element->transitions[0].targetWhenRun, c.stateToReach);
    // This holds for the E_FAIL case too: a failed transition does not put the old target back.
    EXPECT_EQ(element->getTargetObjectState(), c.stateToReach);
  }
}

TEST(Task, ATransitionTo255LeavesTheTargetAlone) {
  KXCmnPointer<Element> element(new Element);
  element->setTargetObjectState(KXCLT_STATE_STARTED);
  KXCmnPointer<KXCltTaskStateTransition> task(new KXCltTaskStateTransition(element, KXCLT_STATE_TARGET, TRUE));
  task->execute();
  EXPECT_EQ(task->getResult(), S_OK);
  ASSERT_EQ(element->transitions.size(), 1u);
  // The element receives the special value itself, not the target it stands for; resolving it is
  // left to the element.
  EXPECT_EQ(element->transitions[0].stateToReach, KXCLT_STATE_TARGET);
  EXPECT_EQ(element->getTargetObjectState(), KXCLT_STATE_STARTED);
}

// The waiter may destroy the element as soon as it is woken.
TEST(Task, ACompletedTransitionHasGivenUpItsElementBeforeTheWaiterWakes) {
  KXCmnPointer<Element> element(new Element);
  const LONG before = element->getRefCount();
  KXCmnEvent done;
  ASSERT_TRUE(done.create());
  KXCmnPointer<KXCltTaskStateTransition> task(new KXCltTaskStateTransition(element, 1, FALSE));
  task->setDoneEvent(KXCmnEventPointer(&done));
  std::thread worker([&] {
    task->execute();
    task->complete();
  });
  ASSERT_EQ(WaitForSingleObject(done.getHandle(), 10000), WAIT_OBJECT_0);
  // Checked before the join, because the promise is about the moment of waking: a reference
  // dropped only after the signal could still be counted here.
  EXPECT_EQ(element->getRefCount(), before);
  // The signal comes from within complete(), which may still be running; the task's fields are
  // read only once the thread has ended.
  worker.join();
  EXPECT_EQ(task->getElement(), nullptr);
  EXPECT_FALSE(task->getDoneEvent().isValid());
  EXPECT_EQ(task->getResult(), S_OK);
}

TEST(Task, ATransitionWithoutDoneEventKeepsItsElementUntilReleased) {
  KXCmnPointer<Element> element(new Element);
  const LONG before = element->getRefCount();
  auto* task = new KXCltTaskStateTransition(element, 3, TRUE);
  task->execute();
  task->complete();
  // With no event to signal, complete() leaves the reference in place, and only the task's own end
  // gives it back.
  EXPECT_EQ(element->getRefCount(), before + 1);
  task->release();
  EXPECT_EQ(element->getRefCount(), before);
}

TEST(Task, AnUpdateAsksTheElementWithItsArgumentsAndSignalsItsEvent) {
  KXCmnPointer<Element> element(new Element);
  element->updateResult = kxHr(0xC0040007);
  KXCmnEvent done;
  ASSERT_TRUE(done.create());
  KXCmnPointer<KXCltTaskUpdate> task(new KXCltTaskUpdate(element, TRUE, 0x3));
  task->setDoneEvent(KXCmnEventPointer(&done));
  task->execute();
  task->complete();
  EXPECT_EQ(task->getResult(), kxHr(0xC0040007));
  ASSERT_EQ(element->updates.size(), 1u);
  EXPECT_EQ(element->updates[0].fromServer, TRUE);
  EXPECT_EQ(element->updates[0].what, 0x3u);
  // A zero timeout suffices, since complete() ran on this thread and must have signalled before it
  // returned.
  EXPECT_EQ(WaitForSingleObject(done.getHandle(), 0), WAIT_OBJECT_0);
  // The update keeps its element and its event.
  EXPECT_EQ(task->getElement(), element.get());
  EXPECT_TRUE(task->getDoneEvent().isValid());
}

TEST(Task, ACyclicTaskIsDueACycleAfterItsStartTickAcrossTheWrap) {
  const DWORD before = GetTickCount();
  KXCmnPointer<Cyclic> task(new Cyclic(nullptr, 5000));
  const DWORD after = GetTickCount();
  // Unsigned differences keep this bracket valid across a wrap: with before 0xFFFFFFF0, start 0x5
  // and after 0x10 it compares 0x15 with 0x20.
  EXPECT_LE(task->getStartTick() - before, after - before);
  EXPECT_EQ(task->getNextTime(), task->getStartTick() + 5000);

  task->setStartTick(0xFFFFF000);
  task->setCycle(0x2000);
  // 0xFFFFF000 + 0x2000 is 0x100001000, and the 32-bit sum keeps 0x1000.
  EXPECT_EQ(task->getNextTime(), 0x1000u);

  // Its run restarts the cycle from the end of the run.
  task->execute();
  // Had the start tick stayed at 0xFFFFF000, the difference would be the tick count plus 4096,
  // modulo 2^32, which is nearly always far above the bound.
  EXPECT_LE(GetTickCount() - task->getStartTick(), 1000u);
}

}  // namespace
