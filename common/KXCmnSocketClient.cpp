// The socket client: connects, the select loop and the free functions.
#include "common/KXCmnSocket.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/KXCmnException.h"
#include "platform/win/utf.h"

namespace {

DWORD socketNumber(SOCKET socket) { return static_cast<DWORD>(socket); }

// The socket map and the pending list hold KXCmnObject pointers. Entries go in through this base
// and come out through the same base before the cast to KXCmnSocketData, so the address stays
// right.
KXCmnObject* asObject(KXCmnSocketData* socketData) { return socketData; }

BOOL setNonBlocking(SOCKET socket) {
  ULONG on = 1;
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &on) == 0 ? TRUE : FALSE;
}

std::wstring dottedAddress(const sockaddr_in* address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  return kxwin::fromUtf8(std::string_view(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// KXCmnSocketClient

KXCmnSocketClient::KXCmnSocketClient() = default;

KXCmnSocketClient::~KXCmnSocketClient() { stop(); }

// Builds the text once and keeps it. Object id 42 gives [KXC|0000002A|]: the format pads the
// hexadecimal number with zeros to eight digits.
const wchar_t* KXCmnSocketClient::getObjTraceId() {
  if (!isInitObjTraceId()) {
    KXCmnString text;
    text.printf(L"[KXC|%8.8lX|]", getObjectId());
    setObjTraceId(text);
  }
  return getObjTraceIdText();
}

DWORD KXCmnSocketClient::threadBody(DWORD_PTR client) { return reinterpret_cast<KXCmnSocketClient*>(client)->run(); }

BOOL KXCmnSocketClient::start() {
  if (getObjectState() == 1) return TRUE;
  SOCKET writeEnd = INVALID_SOCKET;
  SOCKET readEnd = INVALID_SOCKET;
  if (createControlSocketPair(&writeEnd, &readEnd) != 0) {
    stop();
    return FALSE;
  }
  // Neither end may block the select thread or a thread that wakes it.
  setNonBlocking(writeEnd);
  setNonBlocking(readEnd);
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    m_controlWrite = writeEnd;
    m_controlRead = readEnd;
    m_accepting = TRUE;
  }
  // State 1 comes before the thread start: stop returns early in any other state, so the failure
  // branch below could not close the control sockets.
  setObjectState(1);
  if (!m_thread.start(&KXCmnSocketClient::threadBody, reinterpret_cast<DWORD_PTR>(this))) {
    stop();
    return FALSE;
  }
  m_thread.setPriority(THREAD_PRIORITY_HIGHEST);
  return TRUE;
}

// Shuts down the sending side of the control connection, so that the read end delivers 0 bytes,
// readControl returns FALSE and run leaves its loop. Wake-up bytes already sent are read first.
BOOL KXCmnSocketClient::stop() {
  if (getObjectState() != 1) return TRUE;
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    // Cleared under the lock that connect holds while it queues: a request is either in the list
    // by now, where closeAll finds it, or connect returns FALSE.
    m_accepting = FALSE;
    if (m_controlWrite != INVALID_SOCKET) kxwin::shutdown(m_controlWrite, SD_SEND);
  }
  // A handler that stops its own client: the loop ends when it gets back to
  // the control socket; the rest is done by the next start or the destructor.
  if (isSelectThread()) return FALSE;
  // The lock is free again here. The loop needs it to finish its pass, so waiting with it held
  // would block both threads.
  const BOOL stopped = m_thread.stop(INFINITE);
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    if (m_controlWrite != INVALID_SOCKET) closesocket(m_controlWrite);
    if (m_controlRead != INVALID_SOCKET) closesocket(m_controlRead);
    m_controlWrite = INVALID_SOCKET;
    m_controlRead = INVALID_SOCKET;
  }
  // A loop that never ran (the thread did not start) leaves requests behind.
  closeAll();
  setObjectState(0);
  return stopped;
}

BOOL KXCmnSocketClient::connect(KXCmnObject* object, const wchar_t* host, WORD port) {
  const DWORD address = resolveIPv4Address(host);
  if (address == INADDR_NONE) return FALSE;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  return connect(object, &target);
}

// On the select thread addClient starts the connect at once; other threads queue a request and
// wake the loop, which calls addClient from takePending. TRUE means started or queued, not
// connected: onConnected reports success, and a queued request can still fail.
BOOL KXCmnSocketClient::connect(KXCmnObject* object, const sockaddr_in* address) {
  if (getObjectState() != 1 || !address) return FALSE;
  const SOCKET socket = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return FALSE;
  if (isSelectThread()) {
    // addClient takes over one reference, so the caller keeps its own. Afterwards inOut is null or
    // the new socket data, whose reference is given back below.
    if (object) object->addRef();
    KXCmnObject* inOut = object;
    {
      KXCmnMutexLock guard(m_socketMap.getSyncObject());
      if (!m_accepting) {
        if (object) object->release();
        closesocket(socket);
        return FALSE;
      }
    }
    const BOOL added = addClient(socket, address, &inOut);
    if (inOut) inOut->release();
    return added;
  }
  auto* request = new (std::nothrow) KXCmnSocketData(socket);
  if (!request) {
    closesocket(socket);
    kxcmnThrowOutOfMemory();
  }
  // The address is copied and the object gets a reference, since the caller may drop both before
  // the loop takes the request.
  request->m_address = *address;
  request->m_object = object;
  if (object) object->addRef();
  BOOL queued = FALSE;
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    if (m_accepting) {
      m_pendingList.add(asObject(request));
      wakeUp();
      queued = TRUE;
    }
  }
  // Unqueued, the request's release closes the socket and lets the object go.
  request->release();
  return queued;
}

// Starts a non-blocking connect and enters the socket in the map. It takes over the socket and the
// reference in *object, which is set to null at once, so a caller has nothing to release after a
// failure. On success *object is the new socket data with a reference for the caller.
BOOL KXCmnSocketClient::addClient(SOCKET socket, const sockaddr_in* address, KXCmnObject** object) {
  const WORD port = ntohs(address->sin_port);
  if (kxcmnTraceOn(KXCMN_TRACE_INFO, KXCMN_TRACE_GROUP_SOCKET))
    traceLine(KXCMN_TRACE_INFO, L"[%lu] connect addr %s port %u", socketNumber(socket), dottedAddress(address).c_str(),
              static_cast<UINT>(port));
  KXCmnObject* attached = object ? *object : nullptr;
  if (object) *object = nullptr;
  auto* socketData = new (std::nothrow) KXCmnSocketData(socket);
  if (!socketData) {
    closesocket(socket);
    if (attached) attached->release();
    kxcmnThrowOutOfMemory();
  }
  socketData->m_object = attached;
  socketData->m_address = *address;
  // Must come before connect, which on a blocking socket would hold up the select thread, and so
  // the other connections, until the peer answers.
  if (!setNonBlocking(socket)) return refuseConnect(socketData, WSAGetLastError());
  const int noDelay = 1;
  kxwin::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  if (getSocketCount() >= KXCMN_SOCKET_MAX_SOCKETS) {
    traceLine(KXCMN_TRACE_INFO, L"[%lu] too many sockets", socketNumber(socket));
    return refuseConnect(socketData, WSAEMFILE);
  }
  if (kxwin::connect(socket, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) {
    const int error = WSAGetLastError();
    // These two codes mean that the handshake is under way; examine learns its outcome later.
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
      traceLine(KXCMN_TRACE_INFO, L"connect error [%lu]", static_cast<DWORD>(error));
      return refuseConnect(socketData, error);
    }
  } else {
    traceLine(KXCMN_TRACE_INFO, L"[%lu] connect succeeds (immediately?!)", socketNumber(socket));
  }
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    // Set even if connect succeeded at once: the next pass polls for POLLOUT, and examine reports
    // both cases through onConnected.
    socketData->m_connectPending = TRUE;
    m_socketMap.add(asObject(socketData), KXCmnListKey(socketData->getObjectId()));
  }
  if (object)
    *object = socketData;
  else
    socketData->release();
  return TRUE;
}

// Does nothing here. examine calls it on the select thread, without the map lock, when a connect
// has succeeded.
void KXCmnSocketClient::onConnected(KXCmnSocketData*) {}

// ---------------------------------------------------------------------------
// The select loop

DWORD KXCmnSocketClient::run() {
  // Marks this thread as the select thread while run is active. The destructor clears the id on
  // every way out, so a later thread with the same id is not mistaken for it.
  struct SelectThreadMark {
    std::atomic<DWORD>& id;
    explicit SelectThreadMark(std::atomic<DWORD>& threadId) : id(threadId) { id = GetCurrentThreadId(); }
    ~SelectThreadMark() { id = 0; }
  } mark(m_selectThreadId);

  // Both vectors run in step: entry i of one belongs to entry i of the other. Index 0 is the
  // control socket, with an empty pointer beside it, so the dispatch starts at 1.
  std::vector<WSAPOLLFD> polled;
  std::vector<KXCmnPointer<KXCmnSocketData>> sockets;
  for (;;) {
    const DWORD passStart = GetTickCount();
    int wait = checkTimeouts();
    polled.clear();
    sockets.clear();
    {
      KXCmnMutexLock guard(m_socketMap.getSyncObject());
      polled.push_back({m_controlRead, POLLIN, 0});
      sockets.emplace_back();
      KXCmnListPosition position = m_socketMap.getStartPosition();
      // One set holds at most 64 sockets, the control socket among them.
      while (position && polled.size() < 64) {
        auto* socketData = static_cast<KXCmnSocketData*>(static_cast<KXCmnObject*>(m_socketMap.getNext(position)));
        // An idle socket is nearly always writable, so POLLOUT is asked for only while a connect
        // is pending or data is queued; otherwise the poll would return at once on each pass.
        SHORT events = 0;
        if (socketData->m_connectPending)
          events = POLLOUT;
        else
          events = static_cast<SHORT>(POLLIN | (socketData->m_queue.empty() ? 0 : POLLOUT));
        polled.push_back({socketData->m_socket, events, 0});
        // Keeps the data alive after the lock is released, even if a handler closes the socket
        // before its turn.
        socketData->addRef();
        sockets.emplace_back(socketData);
      }
    }
    // Takes off the time this pass has already used: 500 ms from checkTimeouts less 120 ms since
    // passStart leaves 380. A negative wait means no limit and stays as it is.
    if (wait >= 0) wait = std::max(0, wait - static_cast<int>(GetTickCount() - passStart));
    const int result = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), wait);
    if (result == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEINTR) continue;
      traceLine(KXCMN_TRACE_INFO, L"select error [%lu]", static_cast<DWORD>(error));
      // Keeps a lasting poll error from turning the loop into a busy spin.
      Sleep(10);
      continue;
    }
    if (result == 0) {
      traceLine(KXCMN_TRACE_INFO, L"timeout");
      continue;
    }
    for (size_t i = 1; i < polled.size(); ++i)
      if (polled[i].revents) examine(sockets[i], polled[i].fd, polled[i].revents);
    sockets.clear();
    // The control socket comes last, so that data reported by the same poll as a shutdown is still
    // handled before closeAll.
    if (polled[0].revents && !readControl()) break;
  }
  traceLine(KXCMN_TRACE_DEBUG, L"control socket shutdown");
  closeAll();
  return 0;
}

// Collects the expired sockets under the lock and calls onTimeout after releasing it, because a
// handler may close sockets and change the map. Returns the milliseconds to the next time-out, so
// 300 when two sockets have 800 and 300 left, or -1 for none, which lets WSAPoll wait without
// limit.
int KXCmnSocketClient::checkTimeouts() {
  std::vector<KXCmnPointer<KXCmnSocketData>> expired;
  int wait = -1;
  const DWORD now = GetTickCount();
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    m_timeoutsChanged = FALSE;
    KXCmnListPosition position = m_socketMap.getStartPosition();
    while (position) {
      auto* socketData = static_cast<KXCmnSocketData*>(static_cast<KXCmnObject*>(m_socketMap.getNext(position)));
      if (socketData->m_timeout == KXCMN_SOCKET_NO_TIMEOUT) continue;
      // Unsigned subtraction survives the wrap of the tick counter: now 0x10 and last activity
      // 0xFFFFFFF0 give 0x20, 32 ms.
      const DWORD elapsed = now - socketData->m_lastActivity;
      if (elapsed < socketData->m_timeout) {
        const DWORD remaining = socketData->m_timeout - elapsed;
        // The wait is an int and a negative one means no limit, so 3000000000 ms is cut to
        // 2147483647; a later pass counts the rest.
        const int capped = remaining > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(remaining);
        wait = wait < 0 ? capped : std::min(wait, capped);
      } else {
        socketData->addRef();
        expired.emplace_back(socketData);
      }
    }
  }
  for (KXCmnSocketData* socketData : expired) {
    if (!isManaged(socketData)) continue;
    onTimeout(socketData);
    // A handler that neither closed the socket nor restarted its period gets
    // the time-out again on the next pass.
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    if (!isManaged(socketData) || socketData->m_timeout == KXCMN_SOCKET_NO_TIMEOUT) continue;
    const DWORD elapsed = GetTickCount() - socketData->m_lastActivity;
    const int remaining = elapsed >= socketData->m_timeout ? 0
                          : socketData->m_timeout - elapsed > 0x7FFFFFFF
                              ? 0x7FFFFFFF
                              : static_cast<int>(socketData->m_timeout - elapsed);
    wait = wait < 0 ? remaining : std::min(wait, remaining);
  }
  return wait;
}

BOOL KXCmnSocketClient::stillPolled(KXCmnSocketData* socketData, SOCKET polled) {
  // A socket closed by an earlier handler of this pass is not touched again:
  // its descriptor number may already belong to another connection.
  KXCmnMutexLock guard(m_socketMap.getSyncObject());
  return isManaged(socketData) && socketData->m_socket == polled ? TRUE : FALSE;
}

void KXCmnSocketClient::examine(KXCmnSocketData* socketData, SOCKET polled, SHORT events) {
  if (!stillPolled(socketData, polled)) return;
  if (socketData->m_connectPending) {
    // A failed connect shows as writable too: only SO_ERROR tells.
    int error = 0;
    int length = sizeof error;
    if (kxwin::getsockopt(polled, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
      error = WSAGetLastError();
    if (error == 0 && (events & (POLLERR | POLLHUP)) && !(events & POLLOUT)) error = WSAECONNREFUSED;
    if (error != 0) {
      traceLine(KXCMN_TRACE_INFO, L"[%lu] connect error [%u]", socketNumber(polled), static_cast<UINT>(error));
      closeSocket(socketData, error);
      return;
    }
    traceLine(KXCMN_TRACE_DEBUG, L"[%lu] connect succeeds", socketNumber(polled));
    {
      KXCmnMutexLock guard(m_socketMap.getSyncObject());
      // Left set, the flag would make the next pass report the connection again. The activity time
      // restarts, so connecting does not use up the time-out period.
      socketData->m_connectPending = FALSE;
      socketData->m_lastActivity = GetTickCount();
    }
    onConnected(socketData);
    return;
  }
  if (events & POLLOUT) sendQueued(socketData);
  // sendQueued may have closed the socket, hence the second check. Hang-ups and errors go to
  // receive too, where recv tells data still waiting from the end or an error.
  if ((events & (POLLIN | POLLHUP | POLLERR)) && stillPolled(socketData, polled)) receive(socketData);
}

void KXCmnSocketClient::sendQueued(KXCmnSocketData* socketData) {
  int error = 0;
  BOOL drained = FALSE;
  {
    // Held across send, so that no thread using this lock changes the queue between the call and
    // the erase. The socket does not block, so the lock is not kept waiting for the peer.
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    std::vector<BYTE>& queue = socketData->m_queue;
    if (queue.empty()) return;
    const int length = queue.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(queue.size());
    const int sent = kxwin::send(socketData->m_socket, reinterpret_cast<const char*>(queue.data()), length, 0);
    if (sent < 0) {
      error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return;
    } else {
      traceLine(KXCMN_TRACE_DEBUG, L"[%lu] snd %lu queued bytes", socketNumber(socketData->m_socket),
                static_cast<DWORD>(sent));
      traceData(socketData, TRUE, queue.data(), static_cast<DWORD>(sent));
      // A partial send keeps the rest: of 10000 bytes with 6000 taken, 4000 stay and the next pass
      // asks for POLLOUT again.
      queue.erase(queue.begin(), queue.begin() + sent);
      socketData->m_lastActivity = GetTickCount();
      // A close that waited for the queue can go ahead once the last byte is handed over. It is
      // done below, after the lock is released.
      drained = queue.empty() && socketData->m_closing;
      if (drained)
        traceLine(KXCMN_TRACE_DEBUG, L"[%lu] delayed shutdown", socketNumber(socketData->m_socket));
    }
  }
  // A queue that can never be sent would keep the socket writable for ever.
  if (error != 0) {
    traceLine(KXCMN_TRACE_INFO, L"[%lu] snd error [%lu]", socketNumber(socketData->m_socket),
              static_cast<DWORD>(error));
    closeSocket(socketData, error);
  } else if (drained) {
    closeSocket(socketData, KXCMN_SOCKET_CLOSE_ORDERLY);
  }
}

void KXCmnSocketClient::receive(KXCmnSocketData* socketData) {
  const SOCKET socket = socketData->m_socket;
  // One read per pass: what does not fit stays in the socket and the next poll reports it again,
  // so the other sockets get their turn in between.
  const int received = kxwin::recv(socket, reinterpret_cast<char*>(m_receiveBuffer), sizeof m_receiveBuffer, 0);
  if (received > 0) {
    traceLine(KXCMN_TRACE_DEBUG, L"[%lu] rcv %lu bytes", socketNumber(socket), static_cast<DWORD>(received));
    traceData(socketData, FALSE, m_receiveBuffer, static_cast<DWORD>(received));
    touch(socketData);
    // m_receiveBuffer serves all sockets and the control socket, so the handler must copy what it
    // wants to keep before it returns.
    onReceive(socketData, static_cast<DWORD>(received), m_receiveBuffer);
    return;
  }
  if (received == 0) {
    traceLine(KXCMN_TRACE_INFO, L"[%lu] disconnected", socketNumber(socket));
    closeSocket(socketData, KXCMN_SOCKET_CLOSED_BY_PEER);
    return;
  }
  const int error = WSAGetLastError();
  if (error == WSAEINTR || error == WSAEWOULDBLOCK) return;
  traceLine(KXCMN_TRACE_INFO, L"[%lu] rcv error [%lu]", socketNumber(socket), static_cast<DWORD>(error));
  closeSocket(socketData, error);
}

BOOL KXCmnSocketClient::readControl() {
  const int received = kxwin::recv(m_controlRead, reinterpret_cast<char*>(m_receiveBuffer), sizeof m_receiveBuffer, 0);
  // 0 bytes is the shutdown sent by stop. Otherwise the bytes carry no meaning: one read may cover
  // many wake-ups, so takePending empties the whole list.
  if (received == 0) return FALSE;
  if (received < 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return FALSE;
  } else {
    traceLine(KXCMN_TRACE_DEBUG, L"control socket wakeup");
  }
  takePending();
  return TRUE;
}

void KXCmnSocketClient::takePending() {
  for (;;) {
    KXCmnSocketData* entry;
    {
      // The lock covers only the pop, so that other threads can queue more while addClient or
      // closeNow works. An entry with m_closing set is a close, any other a connect request.
      KXCmnMutexLock guard(m_socketMap.getSyncObject());
      entry = static_cast<KXCmnSocketData*>(static_cast<KXCmnObject*>(m_pendingList.pop()));
    }
    if (!entry) return;
    KXCmnPointer<KXCmnSocketData> hold(entry);
    if (entry->m_closing) {
      traceLine(KXCMN_TRACE_DEBUG, L"[%lu] delayed closesocket", socketNumber(entry->m_socket));
      closeNow(entry);
      continue;
    }
    SOCKET socket;
    KXCmnObject* object;
    {
      KXCmnMutexLock guard(m_socketMap.getSyncObject());
      socket = entry->m_socket;
      object = entry->m_object;
      // The socket and the object reference now belong to addClient. Left in the request, they
      // would be given back a second time when hold releases it.
      entry->m_socket = INVALID_SOCKET;
      entry->m_object = nullptr;
    }
    traceLine(KXCMN_TRACE_DEBUG, L"[%lu] delayed addClient", socketNumber(socket));
    KXCmnObject* inOut = object;
    addClient(socket, &entry->m_address, &inOut);
    if (inOut) inOut->release();
  }
}

void KXCmnSocketClient::closeAll() {
  {
    KXCmnMutexLock guard(m_socketMap.getSyncObject());
    m_accepting = FALSE;
  }
  for (;;) {
    KXCmnSocketData* socketData;
    {
      KXCmnMutexLock guard(m_socketMap.getSyncObject());
      // Starts from the front each time, because closeSocket changes the map and a kept position
      // could be stale. The loop ends when closeSocket has taken out the last entry.
      KXCmnListPosition position = m_socketMap.getStartPosition();
      socketData = position ? static_cast<KXCmnSocketData*>(static_cast<KXCmnObject*>(m_socketMap.getNext(position)))
                            : nullptr;
      if (socketData) socketData->addRef();
    }
    if (!socketData) break;
    KXCmnPointer<KXCmnSocketData> hold(socketData);
    closeSocket(socketData, KXCMN_SOCKET_CLOSE_RESET);
  }
  // Requests that the loop never took: closes are done here, and connects
  // end through the close path, so that no attached object waits for them.
  for (;;) {
    KXCmnSocketData* entry;
    {
      KXCmnMutexLock guard(m_socketMap.getSyncObject());
      entry = static_cast<KXCmnSocketData*>(static_cast<KXCmnObject*>(m_pendingList.pop()));
    }
    if (!entry) break;
    if (entry->m_closing) {
      closeNow(entry);
      entry->release();
      continue;
    }
    refuseConnect(entry, KXCMN_SOCKET_CLOSE_RESET);
  }
}

// ---------------------------------------------------------------------------
// Free functions

DWORD resolveIPv4Address(const wchar_t* host) {
  if (!host || !*host) return INADDR_NONE;
  std::wstring text(host);
  const bool numeric = std::all_of(text.begin(), text.end(), [](wchar_t c) { return (c >= L'0' && c <= L'9') || c == L'.'; }) &&
                       std::count(text.begin(), text.end(), L'.') <= 3;
  if (numeric) {
    // Dotted parts are decimal: leading zeros must not make inet_addr read
    // them as octal.
    std::wstring cleaned;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(L'.', start);
      if (end == std::wstring::npos) end = text.size();
      std::wstring part = text.substr(start, end - start);
      const size_t first = part.find_first_not_of(L'0');
      if (first == std::wstring::npos)
        part = part.empty() ? part : L"0";
      else
        part = part.substr(first);
      cleaned += part;
      if (end < text.size()) cleaned += L'.';
      start = end + 1;
    }
    const std::string narrow = kxwin::toUtf8(std::wstring_view(cleaned));
    const in_addr_t address = inet_addr(narrow.c_str());
    if (address != INADDR_NONE) return address;
  }
  const std::string narrow = kxwin::toUtf8(std::wstring_view(text));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(narrow.c_str(), nullptr, &hints, &found) != 0 || !found) return INADDR_NONE;
  DWORD result = INADDR_NONE;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in address;
      std::memcpy(&address, entry->ai_addr, sizeof address);
      result = address.sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(found);
  return result;
}

// Makes a connected pair over loopback TCP with a short-lived listener, since WSAPoll takes
// sockets only. Returns 0, or the negative number of the step that failed, with both outputs then
// set to INVALID_SOCKET.
int createControlSocketPair(SOCKET* writeEnd, SOCKET* readEnd) {
  SOCKET listener = INVALID_SOCKET;
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  auto failed = [&](int step) {
    if (listener != INVALID_SOCKET) closesocket(listener);
    if (writer != INVALID_SOCKET) closesocket(writer);
    if (reader != INVALID_SOCKET) closesocket(reader);
    if (writeEnd) *writeEnd = INVALID_SOCKET;
    if (readEnd) *readEnd = INVALID_SOCKET;
    return step;
  };
  listener = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) return failed(-1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads it back for the connect.
  address.sin_port = 0;
  if (kxwin::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(-2);
  if (kxwin::listen(listener, 1) != 0) return failed(-3);
  int length = sizeof address;
  if (kxwin::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed(-4);
  writer = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  if (writer == INVALID_SOCKET) return failed(-5);
  // Can finish on the same thread before accept is called, because the listener's backlog takes
  // the connection.
  if (kxwin::connect(writer, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(-6);
  reader = kxwin::accept(listener, nullptr, nullptr);
  if (reader == INVALID_SOCKET) return failed(-7);
  // The variable is cleared before the close, so that failed does not close the listener a second
  // time.
  const SOCKET closing = listener;
  listener = INVALID_SOCKET;
  if (closesocket(closing) != 0) return failed(-8);
  if (writeEnd) *writeEnd = writer;
  if (readEnd) *readEnd = reader;
  return 0;
}
