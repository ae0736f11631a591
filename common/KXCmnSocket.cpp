// The socket entry and the manager's operations that any thread may call.
#include "common/KXCmnSocket.h"

#include <algorithm>
#include <new>

#include "common/KXCmnException.h"

namespace {

DWORD socketNumber(SOCKET socket) { return static_cast<DWORD>(socket); }

// Map entries come back from find as KXCmnObject*, so they also go in, and are compared, through
// this base pointer.
KXCmnObject* asObject(KXCmnSocketData* socketData) { return socketData; }

}  // namespace

// ---------------------------------------------------------------------------
// KXCmnSocketData

KXCmnSocketData::KXCmnSocketData(SOCKET socket)
    : KXCmnObject(KXCMN_OBJTYPE_OTHER), m_socket(socket), m_lastActivity(GetTickCount()) {}

// closeNow leaves INVALID_SOCKET behind, so a descriptor it has already closed is not closed again
// here.
KXCmnSocketData::~KXCmnSocketData() {
  if (m_object) m_object->release();
  if (m_socket != INVALID_SOCKET) closesocket(m_socket);
}

// ---------------------------------------------------------------------------
// KXCmnSocket

KXCmnSocket::KXCmnSocket() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {
  KXCmnListConfig map;
  // The same configuration as the object-lock pool's map: objects under a DWORD key, with the
  // list's own mutex. That mutex is the one the methods below take through getSyncObject.
  map.config = 0x2324;
  map.bucketCount = 17;
  m_socketMap.create(&map);
  m_pendingList.create(static_cast<WORD>(0x4314));
}

KXCmnSocket::~KXCmnSocket() {
  m_pendingList.destroy();
  m_socketMap.destroy();
  if (m_controlWrite != INVALID_SOCKET) closesocket(m_controlWrite);
  if (m_controlRead != INVALID_SOCKET) closesocket(m_controlRead);
}

BOOL KXCmnSocket::isSelectThread() const {
  // Id 0 stands for no running select loop and matches no caller; closeSocket tests for it
  // separately.
  const DWORD id = m_selectThreadId.load();
  return id != 0 && id == GetCurrentThreadId() ? TRUE : FALSE;
}

DWORD KXCmnSocket::getSocketCount() {
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  return m_socketMap.getCount();
}

DWORD KXCmnSocket::getQueuedBytes(KXCmnSocketData* socketData) {
  // isManaged locks the same mutex again, so this nesting, used throughout the manager, needs a
  // mutex its owner can take twice.
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  return isManaged(socketData) ? socketData->getQueuedBytes() : 0;
}

// Looks the entry up by object id, then compares addresses, so another object under the same id
// does not pass. The id is read from socketData itself, so the pointer must still be live. The
// answer holds only as long as the caller keeps the map's lock.
BOOL KXCmnSocket::isManaged(KXCmnSocketData* socketData) {
  if (!socketData) return FALSE;
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  BOOL found = FALSE;
  auto* object = static_cast<KXCmnObject*>(m_socketMap.find(KXCmnListKey(socketData->getObjectId()), &found));
  // find added a reference; only the address is needed from here on.
  if (object) object->release();
  return found && object == asObject(socketData) ? TRUE : FALSE;
}

void KXCmnSocket::wakeUp() {
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  if (m_controlWrite == INVALID_SOCKET) return;
  // A full control connection already has a wake-up waiting for the thread.
  const char byte = 0;
  kxwin::send(m_controlWrite, &byte, 1, 0);
}

void KXCmnSocket::closeNow(KXCmnSocketData* socketData) {
  SOCKET socket;
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    socket = socketData->m_socket;
    // Taking the descriptor and marking it closed in one locked step means that, of two callers,
    // only one gets a descriptor to close.
    socketData->m_socket = INVALID_SOCKET;
  }
  if (socket != INVALID_SOCKET) closesocket(socket);
}

void KXCmnSocket::getTraceSecrets(KXCmnSocketData*, BOOL, const BYTE*, DWORD, std::vector<KXCmnTraceSecret>&) {}

void KXCmnSocket::traceData(KXCmnSocketData* socketData, BOOL sending, const BYTE* bytes, DWORD length) {
  // Checked before the ranges are collected, so that getTraceSecrets does not run when nothing
  // would be written.
  if (!kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_SOCKET_DATA)) return;
  std::vector<KXCmnTraceSecret> secrets;
  try {
    getTraceSecrets(socketData, sending, bytes, length, secrets);
  } catch (const std::bad_alloc&) {
    // Without the ranges the block is not traced at all.
    return;
  }
  if (KXCmnTrace* trace = kxcmnTraceOn(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_SOCKET_DATA))
    trace->writeData(KXCMN_TRACE_DEBUG, KXCMN_TRACE_GROUP_SOCKET_DATA, getObjTraceId(), bytes, length,
                     secrets.empty() ? nullptr : secrets.data(), static_cast<DWORD>(secrets.size()));
}

BOOL KXCmnSocket::refuseConnect(KXCmnSocketData* socketData, int reason) {
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    // closeSocket turns away entries that are not in the map, so without this step the attached
    // object would be neither told nor released.
    m_socketMap.add(asObject(socketData), KXCmnListKey(socketData->getObjectId()));
  }
  closeSocket(socketData, reason);
  socketData->release();
  return FALSE;
}

void KXCmnSocket::onReceive(KXCmnSocketData*, DWORD, const BYTE*) {}

void KXCmnSocket::onTimeout(KXCmnSocketData* socketData) {
  traceLine(KXCMN_TRACE_INFO, L"[%lu] timeout", socketNumber(socketData->getSocket()));
  closeSocket(socketData, KXCMN_SOCKET_CLOSE_ORDERLY);
}

BOOL KXCmnSocket::closeSocket(KXCmnSocketData* socketData, int reason) {
  if (!socketData) return FALSE;
  KXCmnObject* attached = nullptr;
  // The map's reference goes with the removal; the caller's pointer must stay
  // good until the close is done.
  KXCmnPointer<KXCmnSocketData> hold;
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    if (!isManaged(socketData)) return FALSE;
    socketData->addRef();
    hold = socketData;
    // From here on isManaged fails for this entry, so a second close returns FALSE and the
    // attached object is released only once.
    m_socketMap.remove(asObject(socketData));
    socketData->m_closing = TRUE;
    attached = socketData->m_object;
    socketData->m_object = nullptr;
    const SOCKET socket = socketData->m_socket;
    if (reason == KXCMN_SOCKET_CLOSE_RESET) {
      // Linger switched on with zero seconds makes closesocket drop the connection with a reset
      // and discard unsent data.
      const linger reset{1, 0};
      kxwin::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    } else if (reason == KXCMN_SOCKET_CLOSE_ORDERLY) {
      kxwin::shutdown(socket, SD_BOTH);
    }
    // Without a running select loop nobody else can be waiting on the
    // descriptor, so it is closed here as well.
    if (isSelectThread() || m_selectThreadId.load() == 0) {
      traceLine(KXCMN_TRACE_DEBUG, L"[%lu] immediate closesocket", socketNumber(socket));
      closeNow(socketData);
    } else {
      traceLine(KXCMN_TRACE_DEBUG, L"[%lu] pending closesocket", socketNumber(socket));
      // The select thread may be waiting on this descriptor, so the close is left to it, and the
      // wake-up ends its wait.
      m_pendingList.add(asObject(socketData));
      wakeUp();
    }
  }
  // Released after the lock is gone, so a destructor this may run does not execute under the map's
  // lock.
  if (attached) attached->release();
  return TRUE;
}

// Sends what the socket takes at once and queues the rest. With length 1000 and 600 bytes taken,
// bytes 600 to 999 are queued and 600 is returned; the caller must not send the remainder again. A
// result of 0 can mean that the whole block was queued.
int KXCmnSocket::send(KXCmnSocketData* socketData, DWORD length, const BYTE* bytes) {
  if (!socketData) return -1;
  // The length is passed on as an int, so 0x7FFFFFFF is the largest that fits.
  if (length > 0x7FFFFFFF || (length && !bytes)) return -1;
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  traceLine(KXCMN_TRACE_DEBUG, L"[%lu] snd %lu bytes", socketNumber(socketData->m_socket), length);
  if (!isManaged(socketData) || socketData->m_closing) return -1;
  const SOCKET socket = socketData->m_socket;
  try {
    // Direct sending needs an empty queue, or new bytes would overtake those already waiting.
    if (socketData->m_queue.empty() && !socketData->m_connectPending) {
      int sent = kxwin::send(socket, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0);
      if (sent < 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        // A full socket buffer is no error: it counts as nothing sent, and the whole block goes to
        // the queue.
        sent = 0;
      }
      socketData->m_lastActivity = GetTickCount();
      if (sent > 0) traceData(socketData, TRUE, bytes, static_cast<DWORD>(sent));
      if (static_cast<DWORD>(sent) < length) {
        socketData->m_queue.insert(socketData->m_queue.end(), bytes + sent, bytes + length);
        traceLine(KXCMN_TRACE_DEBUG, L"[%lu] queue %lu bytes", socketNumber(socket), length - static_cast<DWORD>(sent));
        if (!isSelectThread()) wakeUp();
      }
      return sent;
    }
    socketData->m_queue.insert(socketData->m_queue.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  traceLine(KXCMN_TRACE_DEBUG, L"[%lu] queue %lu bytes", socketNumber(socket), length);
  return 0;
}

BOOL KXCmnSocket::shutdown(KXCmnSocketData* socketData) {
  if (!socketData) return FALSE;
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    traceLine(KXCMN_TRACE_DEBUG, L"[%lu] shutdown", socketNumber(socketData->m_socket));
    if (!isManaged(socketData) || socketData->m_closing) return FALSE;
    if (!socketData->m_queue.empty()) {
      // The entry stays in the map so that its queue can still go out, while send refuses new
      // bytes from now on.
      socketData->m_closing = TRUE;
      traceLine(KXCMN_TRACE_DEBUG, L"[%lu] shutdown pending", socketNumber(socketData->m_socket));
      return TRUE;
    }
  }
  return closeSocket(socketData, KXCMN_SOCKET_CLOSE_ORDERLY);
}

KXCmnObject* KXCmnSocket::getSocketObject(KXCmnSocketData* socketData) {
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  if (!isManaged(socketData) || !socketData->m_object) return nullptr;
  // Added under the lock, so that closeSocket or setSocketObject cannot drop the object between
  // the check and this reference.
  socketData->m_object->addRef();
  return socketData->m_object;
}

void KXCmnSocket::setSocketObject(KXCmnSocketData* socketData, KXCmnObject* object) {
  if (!socketData) return;
  KXCmnObject* old = nullptr;
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    if (!isManaged(socketData)) return;
    // The new reference comes before the old one is dropped, so setting the same object again
    // cannot destroy it.
    if (object) object->addRef();
    old = socketData->m_object;
    socketData->m_object = object;
  }
  if (old) old->release();
}

BOOL KXCmnSocket::setTimeout(KXCmnSocketData* socketData, DWORD ms) {
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    if (!isManaged(socketData)) return FALSE;
    // Only a shorter time-out can fall due before a wait already computed: 5000 to 1000 sets the
    // flag, 1000 to 5000 does not. KXCMN_SOCKET_NO_TIMEOUT is the largest DWORD, so any real
    // time-out set after it counts as shorter.
    if (ms < socketData->m_timeout) m_timeoutsChanged = TRUE;
    socketData->m_timeout = ms;
  }
  if (!isSelectThread()) wakeUp();
  return TRUE;
}

// Restarts the idle time without any traffic. No wake-up is needed, as the time-out only moves
// later.
BOOL KXCmnSocket::touch(KXCmnSocketData* socketData) {
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  if (!isManaged(socketData)) return FALSE;
  socketData->m_lastActivity = GetTickCount();
  return TRUE;
}
