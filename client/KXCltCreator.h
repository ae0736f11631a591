// The abstract factory of a client library: every client object is built
// through the creator installed in the entry, so that an application gets its
// own classes by installing its own creator. The libraries' creators add
// their factory operations after these.
#pragma once

#include "common/KXCmnObject.h"
#include "platform/win.h"

class KXCltElement;
class KXCltServer;
class KXCltTaskConnectionMonitor;
class KXCltTaskStateTransition;

// Protocol codes of servers, creators and the document.
constexpr BYTE KXCLT_PROTOCOL_COM = 1;
constexpr BYTE KXCLT_PROTOCOL_XMLDA = 2;
constexpr BYTE KXCLT_PROTOCOL_TUNNEL = 0x80;

class KXCltCreator : public KXCmnObject {
 public:
  KXCltCreator();
  ~KXCltCreator() override;

  // "[<type>|<id>| CREATOR]".
  const wchar_t* getObjTraceId() override;

  // New objects carry the creation reference, which the caller owns. Both
  // throw KXCmnException "Out of memory" when the object cannot be made.
  virtual KXCltTaskConnectionMonitor* createConnectionMonitor(KXCltServer* server, DWORD checkCycle);
  virtual KXCltTaskStateTransition* createStateTransitionTask(KXCltElement* element, BYTE stateToReach,
                                                              BOOL deep);
};
