// Non-blocking TCP sockets served by one select thread per socket client: the
// socket entry, the abstract manager and its client side.
//
// Other threads send, shut down, close and connect under the socket map's
// lock and wake the select thread with one byte on a loopback control
// connection; sockets are closed only on the select thread, so no descriptor
// is closed (and its number handed to a new connection) while the select
// thread waits on it. The select thread polls a snapshot of the map, each
// socket referenced, and before it serves a socket it checks that the socket
// is still managed with the descriptor it polled: a handler may have closed
// it, and a new connection may already hold the number.
#pragma once

#include <atomic>
#include <vector>

#include "common/KXCmnList.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnThread.h"
#include "common/KXCmnTrace.h"
#include "platform/win.h"
#include "platform/win/winsock.h"

constexpr DWORD KXCMN_TRACE_GROUP_SOCKET = 0x1000;

// Close reasons besides the Winsock error codes: 0 the peer closed, -1 an
// orderly close by this side, -2 a reset by this side.
constexpr int KXCMN_SOCKET_CLOSED_BY_PEER = 0;
constexpr int KXCMN_SOCKET_CLOSE_ORDERLY = -1;
constexpr int KXCMN_SOCKET_CLOSE_RESET = -2;

constexpr DWORD KXCMN_SOCKET_MAX_SOCKETS = 63;
constexpr DWORD KXCMN_SOCKET_RECEIVE_BUFFER = 16384;
constexpr DWORD KXCMN_SOCKET_NO_TIMEOUT = 0xFFFFFFFF;

class KXCmnSocket;
class KXCmnSocketClient;

// One managed socket. Its fields belong to the socket map's lock: the
// getters are for the select thread's handlers and for tests.
class KXCmnSocketData : public KXCmnObject {
 public:
  explicit KXCmnSocketData(SOCKET socket);

  SOCKET getSocket() const { return m_socket; }
  DWORD getQueuedBytes() const { return static_cast<DWORD>(m_queue.size()); }
  BOOL isConnectPending() const { return m_connectPending; }
  BOOL isClosing() const { return m_closing; }
  DWORD getTimeout() const { return m_timeout; }
  DWORD getLastActivity() const { return m_lastActivity; }

 protected:
  // Releases the attached object; a descriptor that never reached the select
  // thread's close is closed here.
  ~KXCmnSocketData() override;

 private:
  friend class KXCmnSocket;
  friend class KXCmnSocketClient;

  KXCmnObject* m_object = nullptr;
  // INVALID_SOCKET once closed; read by threads that wait for the close.
  std::atomic<SOCKET> m_socket;
  std::vector<BYTE> m_queue;
  // The address of a connect request waiting in the pending list.
  sockaddr_in m_address{};
  BYTE m_connectPending = FALSE;
  BYTE m_closing = FALSE;
  DWORD m_timeout = KXCMN_SOCKET_NO_TIMEOUT;
  DWORD m_lastActivity;
};

class KXCmnSocket : public KXCmnObject {
 public:
  KXCmnSocket();
  ~KXCmnSocket() override;

  virtual BOOL start() = 0;
  virtual BOOL stop() = 0;
  // Runs on the select thread. object: in, the attached object whose
  // reference the socket takes over; out, the new socket data with the
  // creator's reference, which the caller gives back (null on failure).
  virtual BOOL addClient(SOCKET socket, const sockaddr_in* address, KXCmnObject** object) = 0;
  virtual void onReceive(KXCmnSocketData* socketData, DWORD length, const BYTE* bytes);
  virtual void onTimeout(KXCmnSocketData* socketData);
  // Derived clients extend it to tell the attached connection: every end of
  // a socket, refused connects included, comes through here.
  virtual BOOL closeSocket(KXCmnSocketData* socketData, int reason);
  // The bytes sent at once, or -1 (unknown or closing socket, send error,
  // no memory for the queue).
  virtual int send(KXCmnSocketData* socketData, DWORD length, const BYTE* bytes);
  virtual BOOL shutdown(KXCmnSocketData* socketData);
  // With a reference; null when none.
  virtual KXCmnObject* getSocketObject(KXCmnSocketData* socketData);
  virtual void setSocketObject(KXCmnSocketData* socketData, KXCmnObject* object);
  virtual BOOL setTimeout(KXCmnSocketData* socketData, DWORD ms);
  virtual BOOL touch(KXCmnSocketData* socketData);
  virtual DWORD run() = 0;

  // The ranges of a block about to be traced as socket data (group 0x2000)
  // that the trace must hide: credentials, Authorization values. Derived
  // clients that send such bytes override it; the base hides nothing.
  virtual void getTraceSecrets(KXCmnSocketData* socketData, BOOL sending, const BYTE* bytes, DWORD length,
                               std::vector<KXCmnTraceSecret>& secrets);

  DWORD getSocketCount();
  // The socket's queued bytes under the map's lock (0 when not managed).
  DWORD getQueuedBytes(KXCmnSocketData* socketData);
  BOOL isSelectThread() const;

 protected:
  // The socket data when it is in the map; under the map's lock.
  BOOL isManaged(KXCmnSocketData* socketData);
  // Puts a connect that cannot go on into the map for a moment and closes
  // it with the reason, so that its attached object hears of it through
  // closeSocket like of any other end. Gives back the caller's reference on
  // the socket data. FALSE.
  BOOL refuseConnect(KXCmnSocketData* socketData, int reason);
  void wakeUp();
  void closeNow(KXCmnSocketData* socketData);

  template <class... Args>
  void traceLine(WORD level, const wchar_t* format, Args... args) {
    if (KXCmnTrace* trace = kxcmnTraceOn(level, KXCMN_TRACE_GROUP_SOCKET))
      trace->write(level, KXCMN_TRACE_GROUP_SOCKET, getObjTraceId(), trace->expand(format, args...));
  }
  void traceData(KXCmnSocketData* socketData, BOOL sending, const BYTE* bytes, DWORD length);

  KXCmnThread m_thread;
  KXCmnList m_socketMap;
  KXCmnList m_pendingList;
  SOCKET m_controlWrite = INVALID_SOCKET;
  SOCKET m_controlRead = INVALID_SOCKET;
  BOOL m_timeoutsChanged = FALSE;
  // New connects are taken while the select loop can still serve them.
  BOOL m_accepting = FALSE;
  std::atomic<DWORD> m_selectThreadId{0};
};

class KXCmnSocketClient : public KXCmnSocket {
 public:
  KXCmnSocketClient();
  // Stops the client. A derived client that overrides closeSocket must call
  // stop in its own destructor, so that the last closes still reach it.
  ~KXCmnSocketClient() override;

  BOOL start() override;
  BOOL stop() override;
  BOOL addClient(SOCKET socket, const sockaddr_in* address, KXCmnObject** object) override;
  DWORD run() override;
  const wchar_t* getObjTraceId() override;

  virtual BOOL connect(KXCmnObject* object, const sockaddr_in* address);
  virtual BOOL connect(KXCmnObject* object, const wchar_t* host, WORD port);
  virtual void onConnected(KXCmnSocketData* socketData);

 private:
  static DWORD threadBody(DWORD_PTR client);
  // Milliseconds until the next time-out, or -1; runs the handlers of the
  // time-outs that have run out.
  int checkTimeouts();
  void examine(KXCmnSocketData* socketData, SOCKET polled, SHORT events);
  void sendQueued(KXCmnSocketData* socketData);
  void receive(KXCmnSocketData* socketData);
  // FALSE when the control connection has ended.
  BOOL readControl();
  void takePending();
  void closeAll();
  BOOL stillPolled(KXCmnSocketData* socketData, SOCKET polled);

  BYTE m_receiveBuffer[KXCMN_SOCKET_RECEIVE_BUFFER];
};

// Network order; INADDR_NONE when the host cannot be resolved.
DWORD resolveIPv4Address(const wchar_t* host);
// 0, or the negative code of the step that failed (both ends are then -1).
int createControlSocketPair(SOCKET* writeEnd, SOCKET* readEnd);
