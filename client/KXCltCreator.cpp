/*
 * Builds the default monitor and transition tasks and reports a failed allocation as the toolkit's
 * own exception.
 */
#include "client/KXCltCreator.h"

#include <new>

#include "client/KXCltServer.h"
#include "client/KXCltTask.h"
#include "common/KXCmnException.h"

KXCltCreator::KXCltCreator() : KXCmnObject(KXCMN_OBJTYPE_CREATOR) {}

KXCltCreator::~KXCltCreator() = default;

const wchar_t* KXCltCreator::getObjTraceId() {
  // The text is built on the first call and kept; later calls return the stored one.
  if (!isInitObjTraceId()) {
    KXCmnString tag;
    KXCmnString text;
    text.printf(L"[%s|%8.8lX| %s]", getObjTypeString(tag).c_str(), getObjectId(), L"CREATOR");
    setObjTraceId(text);
  }
  return getObjTraceIdText();
}

KXCltTaskConnectionMonitor* KXCltCreator::createConnectionMonitor(KXCltServer* server, DWORD checkCycle) {
  try {
    return new KXCltTaskConnectionMonitor(server, checkCycle);
  } catch (const std::bad_alloc&) {
    // Does not return, so no path leaves the function without a value. Callers need to handle only
    // KXCmnException, not std::bad_alloc.
    kxcmnThrowOutOfMemory();
  }
}

KXCltTaskStateTransition* KXCltCreator::createStateTransitionTask(KXCltElement* element, BYTE stateToReach,
                                                                  BOOL deep) {
  try {
    return new KXCltTaskStateTransition(element, stateToReach, deep);
  } catch (const std::bad_alloc&) {
    kxcmnThrowOutOfMemory();
  }
}
