// Windows Sockets as the toolkit calls them, over POSIX sockets.
//
// SOCKET is a descriptor held in a pointer-sized unsigned value, as on
// Windows; failures leave a Winsock error code (WSAEWOULDBLOCK, ...) for
// WSAGetLastError. The calls whose names POSIX shares live in namespace kxwin
// with the Winsock signatures; the Windows-only names are global. There is no
// select: fd_set cannot hold descriptors above 1023, so waits go through
// WSAPoll.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/win/types.h"

using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~static_cast<UINT_PTR>(0));
constexpr int SOCKET_ERROR = -1;

// shutdown directions
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Winsock error codes
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;

// The poll entry of WSAPoll. Event bits are those of <poll.h> (POLLIN,
// POLLOUT, POLLERR, POLLHUP); callers use them by name only.
struct WSAPOLLFD {
  SOCKET fd;
  SHORT events;
  SHORT revents;
};

int WSAGetLastError();
void WSASetLastError(int error);

int closesocket(SOCKET s);
// FIONBIO with *argp non-zero makes the socket non-blocking, zero blocking.
int ioctlsocket(SOCKET s, long cmd, ULONG* argp);
// timeout in ms, negative waits for ever; the number of entries with events,
// 0 on time-out, SOCKET_ERROR on failure. Entries with INVALID_SOCKET are
// skipped.
int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout);

namespace kxwin {

// The Winsock code of an errno value (WSAEINVAL for those without one).
int wsaErrorFromErrno(int error);

// Sockets are made close-on-exec, so a started program never inherits them.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// A non-blocking connect under way fails with WSAEWOULDBLOCK, as on Windows.
int connect(SOCKET s, const sockaddr* name, int namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
// Never raises SIGPIPE: a peer that went away gives an error code instead.
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
// SO_ERROR is answered as a Winsock code.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);

}  // namespace kxwin
