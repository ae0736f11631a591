// Windows Sockets behaviour the socket client relies on: Winsock error codes,
// a non-blocking connect that reports WSAEWOULDBLOCK, SO_ERROR as a Winsock
// code, no SIGPIPE, and waits on descriptors that fd_set could not hold.
#include "platform/win/winsock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Takes the port in host byte order and converts it here. Port 0 is used for binding, where it
// asks the system for a free port.
sockaddr_in loopback(WORD port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A listening socket and its port.
SOCKET listenOnLoopback(WORD* port) {
  const SOCKET listener = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  kxwin::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // With a backlog the system completes handshakes by itself, so a test can do a blocking connect
  // first and call accept afterwards on the same thread.
  kxwin::listen(listener, 4);
  int length = sizeof address;
  // Writes the port that the system chose over the 0 that was bound; length is read as the buffer
  // size and then overwritten.
  kxwin::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return listener;
}

// Binds a free port and closes the listener at once, which leaves a port number that refuses
// connections.
WORD closedPort() {
  WORD port = 0;
  closesocket(listenOnLoopback(&port));
  return port;
}

TEST(WinSockTest, ErrnoValuesMapToWinsockCodes) {
  const struct {
    int error;
    int expected;
  } cases[] = {
      {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036}, {ECONNREFUSED, 10061}, {ECONNRESET, 10054},
      {EINTR, 10004},       {ETIMEDOUT, 10060},   {EADDRINUSE, 10048},   {ENOTCONN, 10057},
      {EPIPE, 10058},       {EHOSTUNREACH, 10065}, {EMFILE, 10024},      {EBADF, 10038},
  };
  for (const auto& c : cases) EXPECT_EQ(kxwin::wsaErrorFromErrno(c.error), c.expected) << c.error;
}

TEST(WinSockTest, InvalidSocketFailsWithNotASocket) {
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  char byte = 0;
  EXPECT_EQ(kxwin::send(INVALID_SOCKET, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(WinSockTest, RefusedConnectShowsWritableAndSoErrorTellsWhy) {
  const SOCKET s = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  ULONG on = 1;
  // A non-zero value switches the socket to non-blocking, so the connect below returns without
  // waiting for the peer's answer.
  ASSERT_EQ(ioctlsocket(s, static_cast<long>(FIONBIO), &on), 0);
  const sockaddr_in address = loopback(closedPort());
  const int result = kxwin::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // The refusal may arrive later or already during the call, so both outcomes are accepted. Code
  // 10036, to which plain EINPROGRESS maps, fits neither branch and fails the test: a pending
  // connect has to report 10035.
  if (result == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD entry{s, POLLOUT, 0};
    ASSERT_EQ(WSAPoll(&entry, 1, 10000), 1);
    // A failed connect wakes the writer too: only SO_ERROR tells failure.
    EXPECT_NE(entry.revents & (POLLOUT | POLLERR | POLLHUP), 0);
    int error = 0;
    int length = sizeof error;
    // Reads the outcome of the finished connect. The value must already be translated: 10061, not
    // the platform's own ECONNREFUSED number.
    ASSERT_EQ(kxwin::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);
  } else {
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  }
  closesocket(s);
}

TEST(WinSockTest, NonBlockingReceiveWithoutDataWouldBlock) {
  WORD port = 0;
  const SOCKET listener = listenOnLoopback(&port);
  const SOCKET client = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  ASSERT_EQ(kxwin::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const SOCKET server = kxwin::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  ULONG on = 1;
  // Switched after the connect, which therefore ran in blocking mode and could be expected to
  // return 0.
  ioctlsocket(client, static_cast<long>(FIONBIO), &on);
  char byte = 0;
  EXPECT_EQ(kxwin::recv(client, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // The server end stays open until here, because a closed peer would make recv return 0 instead
  // of failing with WSAEWOULDBLOCK.
  closesocket(server);
  closesocket(client);
  closesocket(listener);
}

TEST(WinSockTest, SendToAPeerThatWentAwayFailsWithoutSignal) {
  WORD port = 0;
  const SOCKET listener = listenOnLoopback(&port);
  const SOCKET client = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  ASSERT_EQ(kxwin::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const SOCKET server = kxwin::accept(listener, nullptr, nullptr);
  // Linger switched on with a timeout of 0 makes the close send a reset instead of an orderly
  // shutdown.
  const linger reset{1, 0};
  kxwin::setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  closesocket(server);
  // The process would die of SIGPIPE here if the send raised it.
  int result = 0;
  // A send may still succeed before the reset is noticed, so it is repeated up to 100 times and
  // stops at the first failure.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) result = kxwin::send(client, "x", 1, 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  const int error = WSAGetLastError();
  // Either code is right: ECONNRESET maps to 10054, and EPIPE, given once the reset was already
  // reported, maps to 10058.
  EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN) << error;
  closesocket(client);
  closesocket(listener);
}

TEST(WinSockTest, PollWaitsOnDescriptorsAboveTheFdSetLimit) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2100) {
    // A process may raise its soft limit up to the hard limit without privileges. The value is
    // read back, and the test is skipped if 2100 was not reached.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2100);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit too low";
  WORD port = 0;
  const SOCKET listener = listenOnLoopback(&port);
  const SOCKET low = kxwin::socket(AF_INET, SOCK_STREAM, 0);
  // dup2 places the socket at a chosen number, well above the usual fd_set size of 1024, without
  // opening thousands of files. The target must lie below the soft limit, hence 2100 for 2000.
  const int high = ::dup2(static_cast<int>(low), 2000);
  ASSERT_EQ(high, 2000);
  // The connection endpoint survives this close, since the high descriptor still refers to it.
  closesocket(low);
  const SOCKET client = static_cast<SOCKET>(high);
  const sockaddr_in address = loopback(port);
  ASSERT_EQ(kxwin::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const SOCKET server = kxwin::accept(listener, nullptr, nullptr);
  ASSERT_EQ(kxwin::send(server, "z", 1, 0), 1);
  WSAPOLLFD entries[] = {{INVALID_SOCKET, POLLIN, 0}, {client, POLLIN, 0}};
  // Two entries go in but the result is 1: it counts entries with events, and the invalid one gets
  // none.
  EXPECT_EQ(WSAPoll(entries, 2, 10000), 1);
  EXPECT_EQ(entries[0].revents, 0);  // skipped
  EXPECT_NE(entries[1].revents & POLLIN, 0);
  closesocket(server);
  closesocket(client);
  closesocket(listener);
}

}  // namespace
