// The tunnel protocol's connection on one socket of a socket client, its
// calls (one exchange each), the receivers of requests that the peer sends,
// and the credentials of the opening record.
//
// Receiving, matching replies, dispatching requests and disconnecting run on
// the socket client's thread; invoke runs on the caller's thread and blocks
// it on the call's own event until the reply, the call's time-out or the
// disconnect.
#pragma once

#include <atomic>

#include "common/KXCmnEvent.h"
#include "common/KXCmnList.h"
#include "common/KXCmnMutex.h"
#include "common/KXCmnObject.h"
#include "common/KXCmnSocket.h"
#include "common/KXCmnString.h"
#include "common/KXCmnTP_Marshaler.h"
#include "platform/win.h"

// The wait of every call: 40 days.
constexpr DWORD KXCMN_TP_CALL_TIMEOUT = 0xCDFE6000;
// A call that got no reply within its time-out.
constexpr HRESULT KXCMN_TP_E_TIMEOUT = static_cast<HRESULT>(0xC0045608);
// A reply (or request) too short or malformed.
constexpr HRESULT KXCMN_TP_E_MALFORMED = static_cast<HRESULT>(0x8001000F);
// Every reply this side sends: the header and the HRESULT.
constexpr DWORD KXCMN_TP_REPLY_LENGTH = 20;

class KXCmnTPCall;

class KXCmnTPConnection : public KXCmnObject {
 public:
  KXCmnTPConnection();
  ~KXCmnTPConnection() override;

  virtual BOOL attach(KXCmnSocket* socketObject, KXCmnSocketData* socketData);
  virtual void onSocketClosed();
  virtual void disconnect();
  virtual void onReceive(DWORD count, const BYTE* bytes);
  virtual BOOL handleRequest(KXCmnTPCall* call, WORD interfaceId, BYTE function);
  virtual BOOL dispatchRequest(KXCmnTPCall* call, WORD interfaceId, BYTE function);
  // S_OK, E_FAIL (no socket, send failure, incomplete request, disconnect
  // during the wait) or KXCMN_TP_E_TIMEOUT.
  virtual HRESULT invoke(KXCmnTPCall* call, BOOL wait);
  virtual void send(KXCmnTPCall* call);
  // Called with the lock of the pending calls held.
  virtual DWORD getNextInvokeId();
  // The receivers (KXCmnTPReceiver objects); null: none.
  virtual KXCmnList* getReceiverList();
  // The first message of the socket (the current message): TRUE accepts it.
  virtual BOOL handleInitReply() = 0;
  virtual BOOL handleMessage();
  virtual BOOL handleKeepAlive();

  // Referenced; null when no socket is attached.
  KXCmnSocketData* getSocketData();
  KXCmnSocket* getSocketObject();
  // Builds the 20-byte reply to a received request and sends it.
  void sendTPReply(KXCmnTPCall* call, WORD interfaceId, BYTE function, HRESULT result);

  // The message being received; for handleInitReply.
  KXCmnTP_UnMarshaler* getCurrentMessage() const { return m_currentMessage; }
  WORD getOptions() const { return m_options; }
  void setOptions(WORD options) { m_options = options; }
  BYTE isInitialised() const { return m_initialised; }
  void setInitialised(BYTE initialised) { m_initialised = initialised; }
  DWORD getInvokeCounter() const { return m_invokeCounter; }
  void setInvokeCounter(DWORD counter) { m_invokeCounter = counter; }
  KXCmnList& getPendingCalls() { return m_pendingCalls; }

 protected:
  void dropCurrentMessage();
  // Resets the socket; the close comes back as onSocketClosed.
  void closeForFramingError();

  KXCmnMutex m_mutex;
  KXCmnSocket* m_socketObject = nullptr;
  KXCmnSocketData* m_socketData = nullptr;
  KXCmnTP_UnMarshaler* m_currentMessage = nullptr;
  KXCmnList m_pendingCalls;
  DWORD m_invokeCounter = 0;
  // Set on the socket thread, read by the threads that make calls.
  std::atomic<WORD> m_options{0};
  std::atomic<BYTE> m_initialised{0};

 private:
  // FALSE on a framing error.
  BOOL checkIncompleteFirstMessage();
  BOOL handleCompleteMessage(DWORD declaredLength);
};

class KXCmnTPCall : public KXCmnObject {
 public:
  // Throws KXCmnException "Out of memory" when the writer or the reader
  // cannot be made.
  explicit KXCmnTPCall(KXCmnTPConnection* connection);
  ~KXCmnTPCall() override;

  KXCmnTPConnection* getConnection() const { return m_connection; }
  KXCmnTP_Marshaler* getWriter() const { return m_writer; }
  KXCmnTP_UnMarshaler* getReader() const { return m_reader; }
  // Replaces the reader by this one (referenced).
  void attachReply(KXCmnTP_UnMarshaler* reader);

  DWORD getTimeout() const { return m_timeout; }
  void setTimeout(DWORD ms) { m_timeout = ms; }
  HRESULT getResult() const { return m_result; }
  void setResult(HRESULT result) { m_result = result; }
  DWORD getInvokeId() const { return m_invokeId; }
  void setInvokeId(DWORD id) { m_invokeId = id; }
  DWORD getObjectHandle() const { return m_objectHandle; }
  void setObjectHandle(DWORD handle) { m_objectHandle = handle; }
  HANDLE getReplyEvent() const { return m_replyEvent.getHandle(); }

  // The reply's HRESULT at offset 16, or KXCMN_TP_E_MALFORMED when the reply
  // is too short for it; the reader stands behind it afterwards.
  HRESULT readReplyResult();

  // Ready for a new invoke under `id`: no result, no signal and no reply
  // left from an earlier one. Under the lock of the pending calls.
  void prepareInvoke(DWORD id);

 private:
  KXCmnTPConnection* m_connection;
  DWORD m_timeout = KXCMN_TP_CALL_TIMEOUT;
  KXCmnTP_Marshaler* m_writer = nullptr;
  KXCmnTP_UnMarshaler* m_reader = nullptr;
  KXCmnEvent m_replyEvent;
  HRESULT m_result = S_OK;
  DWORD m_invokeId = 0;
  DWORD m_objectHandle = 0;
};

class KXCmnTPReceiver : public KXCmnObject {
 public:
  KXCmnTPReceiver();

  // TRUE: taken; the receiver then sends exactly one reply (sendTPReply).
  virtual BOOL handleRequest(KXCmnTPCall* call, WORD interfaceId, BYTE function);
  virtual void onDisconnect(KXCmnTPConnection* connection);
};

class KXCmnTPCredentials : public KXCmnObject {
 public:
  // The key text is hexadecimal, two characters a byte; kind 1 when it reads.
  KXCmnTPCredentials(const wchar_t* userName, const wchar_t* keyText);
  // The key bytes are wiped before they are freed.
  ~KXCmnTPCredentials() override;

  WORD getKind() const { return m_kind; }
  KXCmnString getUserName() const { return m_userName; }
  const BYTE* getKey() const { return m_key; }
  WORD getKeyLength() const { return m_keyLength; }

 private:
  WORD m_kind = 0;
  KXCmnString m_userName;
  BYTE* m_key = nullptr;
  WORD m_keyLength = 0;
};

// Even count below 0x20000 characters of hexadecimal digit pairs; the bytes
// are new[]-allocated (null for an empty text). FALSE: no key.
BOOL hexTextToBytes(const wchar_t* text, BYTE** bytes, WORD* length);

// The credentials part of the client's opening record: the WORD kind, and for
// kind 1 the user name STRING, the WORD key length and the key bytes. No
// credentials, or credentials of kind 0, are the WORD 0 alone.
BOOL marshalTPCredentials(KXCmnTP_Marshaler& writer, const KXCmnTPCredentials* credentials);
