/*
 * Cuts a socket's byte stream into length-prefixed messages, pairs replies with waiting calls and
 * hands requests to receivers. onReceive gathers one message at a time in m_currentMessage;
 * handleMessage reads its header, and the reply flag decides between waking the call registered
 * under that invoke id and building a new call for dispatchRequest. invoke registers its call in
 * m_pendingCalls, sends it and may wait on its event, which a reply or disconnect signals. The
 * map's own lock guards the pending calls, m_mutex the two socket pointers. Without a prior
 * attach, invoke returns E_FAIL.
 */
#include "common/KXCmnTPConnection.h"

#include <algorithm>
#include <new>
#include <vector>

#include "common/KXCmnException.h"
#include "common/KXCmnTrace.h"

namespace {

DWORD readBigEndianDWORD(const BYTE* bytes) {
  // Each byte is widened before its shift, since a BYTE of 0x80 or more shifted by 24 as a signed
  // int would reach the sign bit. The bytes 00 00 00 14 give 20.
  return (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | DWORD{bytes[3]};
}

// Writes a header DWORD in place; the writer keeps its position and length.
void patchDWORD(KXCmnTP_Marshaler* writer, DWORD offset, DWORD value) {
  const DWORD position = writer->getPosition();
  writer->setPosition(offset);
  writer->marshalDWORD(value);
  writer->setPosition(position);
}

// The receivers as they are now, each referenced, so that none of them runs
// under the list's lock.
std::vector<KXCmnPointer<KXCmnTPReceiver>> snapshotReceivers(KXCmnList* list) {
  std::vector<KXCmnPointer<KXCmnTPReceiver>> receivers;
  if (!list || !list->isCreated()) return receivers;
  KXCmnMutexLock guard(list->getSyncObject());
  KXCmnListPosition position = list->getStartPosition();
  while (position) {
    auto* object = static_cast<KXCmnObject*>(list->getNext(position));
    auto* receiver = dynamic_cast<KXCmnTPReceiver*>(object);
    if (!receiver) continue;
    // The reference is taken while the list is still locked, and the pointer in the vector gives
    // it back when the snapshot goes.
    receiver->addRef();
    receivers.emplace_back(receiver);
  }
  return receivers;
}

// Gives the value of one digit, so L'b' is 11, or -1 for a character that is no hexadecimal digit.
int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// KXCmnTPConnection

KXCmnTPConnection::KXCmnTPConnection() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {
  KXCmnListConfig config;
  config.config = 0x2324;
  config.bucketCount = 101;
  config.nodeBlockSize = 10;
  m_pendingCalls.create(&config);
}

KXCmnTPConnection::~KXCmnTPConnection() {
  dropCurrentMessage();
  m_pendingCalls.destroy();
  if (m_socketData) m_socketData->release();
  if (m_socketObject) m_socketObject->release();
}

// The reference is added under the lock, so a disconnect on another thread cannot release the
// object between reading the pointer and counting it. The caller has to release what it gets.
KXCmnSocketData* KXCmnTPConnection::getSocketData() {
  KXCmnMutexLock guard(&m_mutex);
  if (m_socketData) m_socketData->addRef();
  return m_socketData;
}

KXCmnSocket* KXCmnTPConnection::getSocketObject() {
  KXCmnMutexLock guard(&m_mutex);
  if (m_socketObject) m_socketObject->addRef();
  return m_socketObject;
}

BOOL KXCmnTPConnection::attach(KXCmnSocket* socketObject, KXCmnSocketData* socketData) {
  m_initialised = 0;
  dropCurrentMessage();
  // The new objects are referenced before the old ones are released, so attaching the same socket
  // again cannot destroy it in between.
  if (socketObject) socketObject->addRef();
  if (socketData) socketData->addRef();
  KXCmnSocket* oldObject;
  KXCmnSocketData* oldData;
  {
    KXCmnMutexLock guard(&m_mutex);
    oldObject = m_socketObject;
    oldData = m_socketData;
    m_socketObject = socketObject;
    m_socketData = socketData;
  }
  // Released after the lock is left, so that no destructor runs while m_mutex is held.
  if (oldData) oldData->release();
  if (oldObject) oldObject->release();
  return TRUE;
}

void KXCmnTPConnection::onSocketClosed() { disconnect(); }

// Clears the socket data first, so a later invoke finds none and returns E_FAIL, then tells the
// receivers, and last fails the calls still registered. m_socketObject stays until the next attach
// or the destructor.
void KXCmnTPConnection::disconnect() {
  KXCmnSocketData* socketData;
  {
    KXCmnMutexLock guard(&m_mutex);
    socketData = m_socketData;
    m_socketData = nullptr;
  }
  if (socketData) socketData->release();
  m_initialised = 0;
  for (KXCmnTPReceiver* receiver : snapshotReceivers(getReceiverList())) receiver->onDisconnect(this);
  KXCmnMutexLock guard(m_pendingCalls.getSyncObject());
  KXCmnListPosition position = m_pendingCalls.getStartPosition();
  while (position) {
    auto* call = static_cast<KXCmnTPCall*>(static_cast<KXCmnObject*>(m_pendingCalls.getNext(position)));
    // The result is set before the signal, because the woken thread reads it straight after its
    // wait; the other way round it could still see S_OK.
    call->setResult(E_FAIL);
    SetEvent(call->getReplyEvent());
  }
  m_pendingCalls.removeAll();
}

void KXCmnTPConnection::dropCurrentMessage() {
  if (m_currentMessage) m_currentMessage->release();
  m_currentMessage = nullptr;
}

void KXCmnTPConnection::closeForFramingError() {
  dropCurrentMessage();
  KXCmnPointer<KXCmnSocket> socketObject(getSocketObject());
  KXCmnPointer<KXCmnSocketData> socketData(getSocketData());
  if (socketObject && socketData) socketObject->closeSocket(socketData, KXCMN_SOCKET_CLOSE_RESET);
}

BOOL KXCmnTPConnection::checkIncompleteFirstMessage() {
  // The peer's first message is its opening record, which is short and
  // names the protocol: anything else is not worth waiting for.
  const BYTE* data = m_currentMessage->getData();
  const DWORD held = m_currentMessage->getLength();
  // A length of 00 00 FF FF (65535) passes and 00 01 00 00 (65536) is refused. The checks start as
  // soon as their four bytes are there, so a wrong peer is turned away before its message is
  // complete.
  if (held >= 4 && readBigEndianDWORD(data) > 0xFFFF) return FALSE;
  if (held >= 8 && readBigEndianDWORD(data + 4) != KXCMN_TP_PROTOCOL) return FALSE;
  return TRUE;
}

// Works on any split of the stream. With 30 bytes holding a 20-byte message and the start of a
// 24-byte one, it takes 4 bytes, reads the length 20, takes 16 more and handles the message; then
// it takes 4, reads 24, takes the last 6 and keeps those 10 bytes for the next call.
void KXCmnTPConnection::onReceive(DWORD count, const BYTE* bytes) {
  DWORD offset = 0;
  while (offset < count) {
    if (!m_currentMessage) {
      m_currentMessage = new (std::nothrow) KXCmnTP_UnMarshaler(m_options);
      if (!m_currentMessage) {
        closeForFramingError();
        return;
      }
    }
    DWORD held = m_currentMessage->getLength();
    DWORD declared = held >= 4 ? readBigEndianDWORD(m_currentMessage->getData()) : 0;
    // Until the four length bytes are there, only they are asked for, so bytes of the following
    // message are not drawn into this one. An unfinished message holds less than needed, so the
    // subtraction below cannot wrap.
    const DWORD needed = held < 4 ? 4 : std::max<DWORD>(declared, 4);
    const DWORD take = std::min(needed - held, count - offset);
    if (!m_currentMessage->appendData(bytes + offset, take)) {
      closeForFramingError();
      return;
    }
    offset += take;
    held += take;
    if (held < 4) break;
    declared = readBigEndianDWORD(m_currentMessage->getData());
    // A declared length beyond the limit would make us buffer whatever the
    // peer likes.
    if (!isTPMessageLengthAllowed(declared)) {
      closeForFramingError();
      return;
    }
    // Declared lengths of 4 or less are complete once the length field is in. Values from 0 to 3
    // thus reach handleCompleteMessage too, which refuses them on an initialised connection.
    if (declared > 4 && held < declared) {
      if (offset < count) continue;
      break;
    }
    if (!handleCompleteMessage(declared)) {
      closeForFramingError();
      return;
    }
    // Does nothing when handleMessage has already passed the message to a call and cleared the
    // pointer.
    dropCurrentMessage();
  }
  if (m_currentMessage && !m_initialised && !checkIncompleteFirstMessage()) closeForFramingError();
}

// Before initialisation every complete message goes to handleInitReply, whatever its length.
// Afterwards 20 bytes are a message, 4 a keep-alive, and a length between 4 and the header length,
// such as 10, is a framing error.
BOOL KXCmnTPConnection::handleCompleteMessage(DWORD declaredLength) {
  if (!m_initialised) return handleInitReply();
  if (declaredLength >= KXCMN_TP_HEADER_LENGTH) return handleMessage();
  if (declaredLength == 4) return handleKeepAlive();
  return FALSE;
}

BOOL KXCmnTPConnection::handleMessage() {
  KXCmnTP_UnMarshaler* message = m_currentMessage;
  if (!message) return FALSE;
  message->setPosition(0);
  DWORD length = 0;
  DWORD invokeId = 0;
  DWORD objectHandle = 0;
  WORD interfaceId = 0;
  BYTE function = 0;
  BYTE flags = 0;
  if (!message->unmarshalDWORD(&length) || !message->unmarshalDWORD(&invokeId) ||
      !message->unmarshalDWORD(&objectHandle) || !message->unmarshalWORD(&interfaceId) ||
      !message->unmarshalBYTE(&function) || !message->unmarshalBYTE(&flags))
    return FALSE;
  // A reply whose id is no longer registered, for instance because its call timed out, is dropped
  // and still returns TRUE: lateness is no framing error and must not reset the socket.
  if (flags & KXCMN_TP_FLAG_REPLY) {
    KXCmnMutexLock guard(m_pendingCalls.getSyncObject());
    BOOL found = FALSE;
    auto* call = static_cast<KXCmnTPCall*>(static_cast<KXCmnObject*>(m_pendingCalls.find(KXCmnListKey(invokeId), &found)));
    if (call) {
      if (call->getInvokeId() == invokeId) {
        // The call takes its own reference before the current message is dropped, and the event
        // comes last, so the waiting thread finds the reply in place when it wakes.
        call->attachReply(message);
        dropCurrentMessage();
        SetEvent(call->getReplyEvent());
      }
      call->release();
    }
    return TRUE;
  }
  auto* call = new (std::nothrow) KXCmnTPCall(this);
  if (!call) kxcmnThrowOutOfMemory();
  // Takes over the reference from new, so the call lives through the dispatch; a receiver that
  // wants to answer after returning must add its own.
  KXCmnPointer<KXCmnTPCall> hold(call);
  call->setInvokeId(invokeId);
  call->setObjectHandle(objectHandle);
  call->attachReply(message);
  dropCurrentMessage();
  // The outcome is left aside on purpose of framing: a request that nobody takes has been answered
  // by dispatchRequest, and the connection goes on.
  handleRequest(call, interfaceId, function);
  return TRUE;
}

// Unless a derived class overrides this, a bare 4-byte message makes onReceive reset the socket.
BOOL KXCmnTPConnection::handleKeepAlive() { return FALSE; }

BOOL KXCmnTPConnection::handleRequest(KXCmnTPCall* call, WORD interfaceId, BYTE function) {
  return dispatchRequest(call, interfaceId, function);
}

// Asks the receivers in list order and stops at the first that takes the request. If none does,
// the peer gets E_NOTIMPL, so its call does not wait for nothing.
BOOL KXCmnTPConnection::dispatchRequest(KXCmnTPCall* call, WORD interfaceId, BYTE function) {
  for (KXCmnTPReceiver* receiver : snapshotReceivers(getReceiverList()))
    if (receiver->handleRequest(call, interfaceId, function)) return TRUE;
  sendTPReply(call, interfaceId, function, E_NOTIMPL);
  return FALSE;
}

KXCmnList* KXCmnTPConnection::getReceiverList() { return nullptr; }

DWORD KXCmnTPConnection::getNextInvokeId() {
  // Ends: the map holds fewer calls than there are ids.
  for (;;) {
    // The counter wraps from 0xFFFFFFFF to 0, so an id may still belong to a long-running call;
    // such ids are skipped.
    const DWORD candidate = m_invokeCounter++;
    BOOL found = FALSE;
    auto* registered = static_cast<KXCmnObject*>(m_pendingCalls.find(KXCmnListKey(candidate), &found));
    if (registered) registered->release();
    if (!found) return candidate;
  }
}

// S_OK after a wait says that a reply came, not that the peer succeeded: the peer's own HRESULT is
// in the message and is read with readReplyResult. Without a wait the call is unregistered right
// after sending, so its reply is dropped on arrival.
HRESULT KXCmnTPConnection::invoke(KXCmnTPCall* call, BOOL wait) {
  HRESULT result = E_FAIL;
  KXCmnTP_Marshaler* writer = call ? call->getWriter() : nullptr;
  KXCmnPointer<KXCmnSocketData> socketData(getSocketData());
  KXCmnPointer<KXCmnSocket> socketObject(getSocketObject());
  // A writer that ran out of memory holds an incomplete message, which must
  // not reach the peer.
  if (writer && writer->isValid() && writer->getLength() >= KXCMN_TP_HEADER_LENGTH && socketData && socketObject) {
    const DWORD length = writer->getLength();
    patchDWORD(writer, 0, length);
    DWORD invokeId;
    {
      // Choosing the id and registering the call share one lock, or two threads could pick the
      // same id. Registration comes before sending, because the reply may arrive before send
      // returns.
      KXCmnMutexLock guard(m_pendingCalls.getSyncObject());
      invokeId = getNextInvokeId();
      call->prepareInvoke(invokeId);
      m_pendingCalls.add(static_cast<KXCmnObject*>(call), KXCmnListKey(invokeId));
    }
    patchDWORD(writer, 4, invokeId);
    if (socketObject->send(socketData, length, writer->getBuffer()) == -1) {
      result = E_FAIL;
    } else if (wait) {
      result = WaitForSingleObject(call->getReplyEvent(), call->getTimeout()) == WAIT_OBJECT_0 ? call->getResult()
                                                                                               : KXCMN_TP_E_TIMEOUT;
    } else {
      result = S_OK;
    }
    KXCmnMutexLock guard(m_pendingCalls.getSyncObject());
    BOOL found = FALSE;
    auto* registered = static_cast<KXCmnObject*>(m_pendingCalls.find(KXCmnListKey(invokeId), &found));
    if (registered) {
      // A disconnect may have emptied the map meanwhile, so the entry is removed only if it is
      // still this call.
      if (registered == static_cast<KXCmnObject*>(call)) m_pendingCalls.removeKey(KXCmnListKey(invokeId));
      registered->release();
    }
  }
  if (FAILED(result))
    if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_WARNING, KXCMN_TRACE_GROUP_OPA))
      trace->write(KXCMN_TRACE_WARNING, KXCMN_TRACE_GROUP_OPA, getObjTraceId(),
                   trace->expand(L"invoke failed with: [0x%X]", static_cast<DWORD>(result)));
  return result;
}

// Fills in length, invoke id and object handle at offsets 0, 4 and 8, over whatever the writer
// holds there. Nothing is registered and nothing is reported back to the caller.
void KXCmnTPConnection::send(KXCmnTPCall* call) {
  if (!call) return;
  KXCmnTP_Marshaler* writer = call->getWriter();
  if (!writer->isValid() || writer->getLength() < KXCMN_TP_HEADER_LENGTH) return;
  const DWORD length = writer->getLength();
  patchDWORD(writer, 0, length);
  patchDWORD(writer, 4, call->getInvokeId());
  patchDWORD(writer, 8, call->getObjectHandle());
  KXCmnPointer<KXCmnSocketData> socketData(getSocketData());
  KXCmnPointer<KXCmnSocket> socketObject(getSocketObject());
  if (socketData && socketObject) socketObject->send(socketData, length, writer->getBuffer());
}

void KXCmnTPConnection::sendTPReply(KXCmnTPCall* call, WORD interfaceId, BYTE function, HRESULT result) {
  if (!call) return;
  KXCmnTP_Marshaler* writer = call->getWriter();
  if (!writer->reset(KXCMN_TP_REPLY_LENGTH)) return;
  // Three placeholders that send overwrites; the id and handle come from the call, which took them
  // from the request. The parts add up to 12 + 2 + 1 + 1 + 4 = 20 bytes.
  writer->marshalDWORD(0);
  writer->marshalDWORD(0);
  writer->marshalDWORD(0);
  writer->marshalWORD(interfaceId);
  writer->marshalBYTE(function);
  writer->marshalBYTE(KXCMN_TP_FLAG_REPLY);
  writer->marshalDWORD(static_cast<DWORD>(result));
  send(call);
}

// ---------------------------------------------------------------------------
// KXCmnTPCall

KXCmnTPCall::KXCmnTPCall(KXCmnTPConnection* connection) : KXCmnObject(KXCMN_OBJTYPE_OTHER), m_connection(connection) {
  const WORD options = connection ? connection->getOptions() : 0;
  m_writer = new (std::nothrow) KXCmnTP_Marshaler(options);
  m_reader = new (std::nothrow) KXCmnTP_UnMarshaler(options);
  if (!m_writer || !m_reader) {
    // The destructor does not run for a constructor that throws, so whichever object was made is
    // released here. For the same reason the connection is referenced last.
    if (m_writer) m_writer->release();
    if (m_reader) m_reader->release();
    kxcmnThrowOutOfMemory();
  }
  m_replyEvent.create(FALSE, FALSE, nullptr);
  if (m_connection) m_connection->addRef();
}

KXCmnTPCall::~KXCmnTPCall() {
  m_writer->release();
  m_reader->release();
  if (m_connection) m_connection->release();
}

void KXCmnTPCall::attachReply(KXCmnTP_UnMarshaler* reader) {
  // Ignoring null keeps m_reader usable for the other methods, which do not test it.
  if (!reader || reader == m_reader) return;
  reader->addRef();
  m_reader->release();
  m_reader = reader;
}

HRESULT KXCmnTPCall::readReplyResult() {
  DWORD result = 0;
  m_reader->setPosition(KXCMN_TP_HEADER_LENGTH);
  return m_reader->unmarshalDWORD(&result) ? static_cast<HRESULT>(result) : KXCMN_TP_E_MALFORMED;
}

void KXCmnTPCall::prepareInvoke(DWORD id) {
  // A reply that came after an earlier invoke gave up may have signalled the
  // event and left its message: neither may answer this invoke.
  ResetEvent(m_replyEvent.getHandle());
  m_result = S_OK;
  m_invokeId = id;
  // Allocated before the old reader is released, so a throw leaves the call with a valid reader.
  // invoke has not registered the call by then, so no entry stays behind.
  auto* empty = new (std::nothrow) KXCmnTP_UnMarshaler(m_connection ? m_connection->getOptions() : m_reader->getOptions());
  if (!empty) kxcmnThrowOutOfMemory();
  m_reader->release();
  m_reader = empty;
}

// ---------------------------------------------------------------------------
// KXCmnTPReceiver

KXCmnTPReceiver::KXCmnTPReceiver() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {}

BOOL KXCmnTPReceiver::handleRequest(KXCmnTPCall*, WORD, BYTE) { return FALSE; }

void KXCmnTPReceiver::onDisconnect(KXCmnTPConnection*) {}

// ---------------------------------------------------------------------------
// KXCmnTPCredentials

KXCmnTPCredentials::KXCmnTPCredentials(const wchar_t* userName, const wchar_t* keyText)
    : KXCmnObject(KXCMN_OBJTYPE_OTHER), m_userName(userName) {
  // An empty key text also reads, which gives kind 1 with a null key of length 0.
  if (hexTextToBytes(keyText, &m_key, &m_keyLength)) m_kind = 1;
}

KXCmnTPCredentials::~KXCmnTPCredentials() {
  if (m_key) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be freed.
    volatile BYTE* wipe = m_key;
    for (WORD i = 0; i < m_keyLength; ++i) wipe[i] = 0;
    delete[] m_key;
  }
}

BOOL marshalTPCredentials(KXCmnTP_Marshaler& writer, const KXCmnTPCredentials* credentials) {
  if (!credentials || credentials->getKind() != 1) return writer.marshalWORD(0);
  const KXCmnString userName = credentials->getUserName();
  // The chain stops at the first write that fails, which may leave part of the record in the
  // writer; on FALSE the caller should not send it.
  return writer.marshalWORD(1) && writer.marshalString(userName.c_str()) &&
         writer.marshalWORD(credentials->getKeyLength()) &&
         writer.marshalBytes(credentials->getKey(), credentials->getKeyLength());
}

// Turns "0Aff" into the two bytes 0x0A and 0xFF. The caller frees the block with delete[]; on
// failure it finds null and 0 in the out-parameters.
BOOL hexTextToBytes(const wchar_t* text, BYTE** bytes, WORD* length) {
  if (bytes) *bytes = nullptr;
  if (length) *length = 0;
  if (!bytes || !length) return FALSE;
  const size_t characters = text ? wcslen(text) : 0;
  // The longest text let through has 0x1FFFE characters and gives 65535 bytes, the most that the
  // WORD length can hold.
  if (characters % 2 != 0 || characters >= 0x20000) return FALSE;
  if (characters == 0) return TRUE;
  const size_t count = characters / 2;
  auto* block = new (std::nothrow) BYTE[count];
  if (!block) return FALSE;
  // Only digit pairs: no blanks, signs or prefixes inside a pair.
  for (size_t i = 0; i < count; ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      for (size_t j = 0; j < i; ++j) block[j] = 0;
      delete[] block;
      return FALSE;
    }
    block[i] = static_cast<BYTE>(high * 16 + low);
  }
  *bytes = block;
  *length = static_cast<WORD>(count);
  return TRUE;
}
