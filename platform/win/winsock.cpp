/*
 * Maps Winsock calls onto POSIX sockets. The wrappers that take a single socket first check that
 * the value can be a descriptor, then make the system call and translate its outcome. Failures
 * pass through fail or failErrno, which store a Winsock code as the last error and give
 * SOCKET_ERROR; the calls that return a socket turn this into INVALID_SOCKET. The translation of
 * errno lives in one table, wsaErrorFromErrno, with a few exceptions made at the call concerned.
 */
#include "platform/win/winsock.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "platform/win/errors.h"

namespace {

// The upper bound makes the narrowing in fd() lossless. Without it, a large 64-bit value could be
// cut down to the number of some other open descriptor.
bool validSocket(SOCKET s) { return s != INVALID_SOCKET && s <= static_cast<SOCKET>(INT_MAX); }
int fd(SOCKET s) { return static_cast<int>(s); }

int fail(int error) {
  WSASetLastError(error);
  return SOCKET_ERROR;
}
// Must directly follow the failed call, since another library call in between may overwrite errno.
int failErrno() { return fail(kxwin::wsaErrorFromErrno(errno)); }

}  // namespace

// Winsock errors share one slot with GetLastError, so a later SetLastError replaces the code.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

int closesocket(SOCKET s) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  // The descriptor is gone even when close reports EINTR; retrying could
  // close a descriptor that another thread has opened meanwhile.
  if (::close(fd(s)) != 0 && errno != EINTR) return failErrno();
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, ULONG* argp) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  // Switching the blocking mode is the one command handled; others are refused.
  if (cmd != static_cast<long>(FIONBIO) || !argp) return fail(WSAEINVAL);
  const int flags = ::fcntl(fd(s), F_GETFL);
  if (flags < 0) return failErrno();
  // Starts from the current flags so that the other status flags, such as O_APPEND, keep their
  // values.
  const int wanted = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd(s), F_SETFL, wanted) != 0) return failErrno();
  return 0;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout) {
  // A null array is accepted when count is 0; the call then just sleeps for the timeout.
  if (!fds && count) return fail(WSAEFAULT);
  // The entries are copied because pollfd holds an int descriptor where WSAPOLLFD holds a
  // pointer-sized one, so the layouts differ.
  std::vector<pollfd> entries(count);
  for (ULONG i = 0; i < count; ++i) {
    // poll ignores negative descriptors and reports no events for them. This covers values too
    // large for a descriptor as well as INVALID_SOCKET.
    entries[i].fd = validSocket(fds[i].fd) ? fd(fds[i].fd) : -1;
    entries[i].events = fds[i].events;
    entries[i].revents = 0;
  }
  const int result = ::poll(entries.data(), count, timeout < 0 ? -1 : timeout);
  // On failure the caller's revents are left as they were.
  if (result < 0) return failErrno();
  for (ULONG i = 0; i < count; ++i) fds[i].revents = entries[i].revents;
  return result;
}

namespace kxwin {

int wsaErrorFromErrno(int error) {
  switch (error) {
    // Reaches callers from the calls that are not repeated here, such as poll and recv.
    case EINTR: return WSAEINTR;
    // A closed descriptor gives the same code as an open one that is no socket, and as a value
    // refused by validSocket.
    case EBADF: return WSAENOTSOCK;
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two constants differ; equal values would be duplicate case labels.
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    // A send after the peer or this side ended the connection.
    case EPIPE:
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

SOCKET socket(int af, int type, int protocol) {
  // The flag is set as part of the creation. A separate fcntl would leave a moment in which
  // another thread could start a program that inherits the descriptor.
  const int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    failErrno();
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(s);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  return ::bind(fd(s), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : failErrno();
}

int listen(SOCKET s, int backlog) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  return ::listen(fd(s), backlog) == 0 ? 0 : failErrno();
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  if (!validSocket(s)) {
    fail(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  // With an address buffer but no length the capacity counts as 0, so nothing is written to the
  // buffer.
  socklen_t length = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
  const int accepted = ::accept4(fd(s), addr, addr ? &length : nullptr, SOCK_CLOEXEC);
  if (accepted < 0) {
    failErrno();
    return INVALID_SOCKET;
  }
  if (addrlen) *addrlen = static_cast<int>(length);
  return static_cast<SOCKET>(accepted);
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  if (::connect(fd(s), name, static_cast<socklen_t>(namelen)) == 0) return 0;
  // The table would turn EINPROGRESS into WSAEINPROGRESS, so this case is picked out before it is
  // consulted.
  return fail(errno == EINPROGRESS ? WSAEWOULDBLOCK : wsaErrorFromErrno(errno));
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  if (!namelen) return fail(WSAEFAULT);
  // Carries the buffer's capacity in and the address's real size out.
  socklen_t length = static_cast<socklen_t>(*namelen);
  if (::getsockname(fd(s), name, &length) != 0) return failErrno();
  *namelen = static_cast<int>(length);
  return 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  if (len < 0) return fail(WSAEINVAL);
  ssize_t sent;
  do {
    // Repeating is harmless: a call that fails with EINTR has sent nothing. A partial send is not
    // continued, so callers must look at the count returned.
    sent = ::send(fd(s), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? failErrno() : static_cast<int>(sent);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  if (len < 0) return fail(WSAEINVAL);
  const ssize_t received = ::recv(fd(s), buf, static_cast<size_t>(len), flags);
  // A result of 0 is passed on as it is; on a stream socket it means the peer has finished
  // sending.
  return received < 0 ? failErrno() : static_cast<int>(received);
}

int shutdown(SOCKET s, int how) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  // A value other than SD_RECEIVE and SD_SEND shuts down both directions.
  const int posixHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd(s), posixHow) == 0 ? 0 : failErrno();
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  return ::setsockopt(fd(s), level, optname, optval, static_cast<socklen_t>(optlen)) == 0 ? 0 : failErrno();
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  if (!validSocket(s)) return fail(WSAENOTSOCK);
  if (!optlen) return fail(WSAEFAULT);
  socklen_t length = static_cast<socklen_t>(*optlen);
  if (::getsockopt(fd(s), level, optname, optval, &length) != 0) return failErrno();
  *optlen = static_cast<int>(length);
  // The kernel stores an errno value here, so it is rewritten in place: ECONNREFUSED becomes
  // 10061. The length test makes sure that a whole int was returned.
  if (level == SOL_SOCKET && optname == SO_ERROR && optval && length >= sizeof(int)) {
    int error = 0;
    // Copied through a local int because the caller's char buffer may not be aligned for one.
    std::memcpy(&error, optval, sizeof error);
    // Zero means no pending error and must bypass the table, whose default would turn it into
    // WSAEINVAL.
    if (error != 0) error = wsaErrorFromErrno(error);
    std::memcpy(optval, &error, sizeof error);
  }
  return 0;
}

}  // namespace kxwin
