// The socket client against a loopback peer written on plain POSIX sockets.
#include "common/KXCmnSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TraceCapture.h"

namespace {

// Upper limit in milliseconds for things that have to happen. The waits return as soon as the
// event comes, so the full time is spent only when something fails.
constexpr int kMustHappenMs = 10000;

// The peer: a listening socket and the connections it accepts.
class Listener {
 public:
  Listener() {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zero initialisation, so the system picks a free one at the bind.
    // getsockname() then reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_socket, 128);
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int peer : m_peers) ::close(peer);
    ::close(m_socket);
  }
  WORD port() const { return m_port; }

  // -1 when nobody connected in time.
  int accept(int ms = kMustHappenMs) {
    // accept() alone could block without end, so poll() limits the wait first.
    pollfd entry{m_socket, POLLIN, 0};
    if (::poll(&entry, 1, ms) != 1) return -1;
    const int peer = ::accept(m_socket, nullptr, nullptr);
    if (peer >= 0) m_peers.push_back(peer);
    return peer;
  }

 private:
  int m_socket;
  WORD m_port;
  std::vector<int> m_peers;
};

// Reads until `count` bytes came, the peer closed or the time ran out.
std::string readBytes(int peer, size_t count, int ms = kMustHappenMs) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The wait is cut into slices of 100 ms so that the deadline is checked again even when nothing
  // arrives. The call may therefore overrun its time by up to one slice.
  while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{peer, POLLIN, 0};
    if (::poll(&entry, 1, 100) != 1) continue;
    char buffer[65536];
    // Asks for no more than is still missing, so bytes beyond count stay in the socket for the
    // next read.
    const ssize_t got = ::recv(peer, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// What the peer's next read gives: 0 end of stream, -errno an error, or the
// byte count; -1000 when nothing came in time.
int readEnd(int peer, int ms = kMustHappenMs) {
  pollfd entry{peer, POLLIN, 0};
  if (::poll(&entry, 1, ms) != 1) return -1000;
  char buffer[256];
  const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
  // Errors become negative so that they cannot be mistaken for a byte count: a reset gives
  // -ECONNRESET, an orderly end gives 0.
  return got < 0 ? -errno : static_cast<int>(got);
}

// Lets the system choose a port and closes the socket again without ever listening, so a connect
// to that port is refused.
WORD unusedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// The connection a socket serves; only its identity matters here.
class Connection : public KXCmnObject {
 public:
  Connection() : KXCmnObject(KXCMN_OBJTYPE_OTHER) {}
};

// The pointer holds no reference. It is only compared, so an entry may stay after the object has
// been let go.
struct Close {
  KXCmnObject* object;
  int reason;
};

// Records what the select thread delivers.
class TestClient : public KXCmnSocketClient {
 public:
  // Stops here and does not leave it to the base destructor: the select thread calls the overrides
  // below, and the members they use are already destroyed when the base destructor runs.
  ~TestClient() override { stop(); }

  void onConnected(KXCmnSocketData* socketData) override {
    KXCmnPointer<KXCmnObject> object(getSocketObject(socketData));
    // Only the address is kept, as the key of the map. The reference is dropped before the test is
    // woken, because the test may count the references next.
    KXCmnObject* connectedObject = object.get();
    object.release();
    // The pointer stored in the map takes over one reference, which is added here. Without it the
    // map would later release a reference that belongs to the client.
    socketData->addRef();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_connected[connectedObject] = KXCmnPointer<KXCmnSocketData>(socketData);
    m_changed.notify_all();
  }
  void onReceive(KXCmnSocketData* socketData, DWORD length, const BYTE* bytes) override {
    KXCmnPointer<KXCmnObject> object(getSocketObject(socketData));
    KXCmnObject* receivingObject = object.get();
    object.release();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Appends, because TCP keeps no message boundaries and one text may arrive in several calls.
    // Tests therefore wait for the whole text or its full length.
    m_received[receivingObject].append(reinterpret_cast<const char*>(bytes), length);
    m_changed.notify_all();
  }
  void onTimeout(KXCmnSocketData* socketData) override {
    {
      // Counted before the base class handles the timeout, which closes the socket. A test woken
      // by that close thus already sees the new count. The inner block lets the lock go so that
      // the base class does not run under it.
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      ++m_timeouts;
    }
    KXCmnSocketClient::onTimeout(socketData);
  }
  BOOL closeSocket(KXCmnSocketData* socketData, int reason) override {
    KXCmnPointer<KXCmnObject> object(getSocketObject(socketData));
    const BOOL closed = KXCmnSocketClient::closeSocket(socketData, reason);
    // Let go before telling the test, which then counts the references.
    KXCmnObject* closedObject = object.get();
    object.release();
    // Only a call that really closed the socket is recorded. A repeated close returns FALSE and
    // leaves no entry, so one entry in m_closes means the object ended exactly once.
    if (closed) {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      m_closes.push_back({closedObject, reason});
      m_changed.notify_all();
    }
    return closed;
  }
  void getTraceSecrets(KXCmnSocketData*, BOOL, const BYTE* bytes, DWORD length,
                       std::vector<KXCmnTraceSecret>& secrets) override {
    // Reports the first "SECRET" in the block as offset and length. In "user=alice;key=SECRET;"
    // the word starts after 11 + 4 characters, which gives offset 15 and length 6.
    const std::string block(reinterpret_cast<const char*>(bytes), length);
    const size_t at = block.find("SECRET");
    if (at != std::string::npos) secrets.push_back({static_cast<DWORD>(at), 6});
  }

  bool waitFor(const std::function<bool()>& done, int ms = kMustHappenMs) {
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    // The condition runs with the lock held, on entry, after each notify and once more when the
    // time is up, and its last result is returned. Something that notifies nobody, such as an
    // emptied queue, is thus still seen at the end. Call this without holding m_lock: the wait
    // releases just one level of the recursive mutex, and the handlers would stay blocked.
    return m_changed.wait_for(guard, std::chrono::milliseconds(ms), done);
  }
  bool waitConnected(KXCmnObject* object) {
    return waitFor([&] { return m_connected.count(object) != 0; });
  }
  // The socket data of a connected object, with the test's reference.
  KXCmnSocketData* socketOf(KXCmnObject* object) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_connected.find(object);
    // The map keeps the reference, so the caller must not release the result. It stays usable
    // after the socket has closed, until forgetConnections(), which lets tests check that calls on
    // a closed socket are refused.
    return found == m_connected.end() ? nullptr : found->second.get();
  }
  bool waitClosed(KXCmnObject* object) {
    return waitFor([&] { return closesOfLocked(object) != 0; });
  }
  std::vector<int> reasonsOf(KXCmnObject* object) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::vector<int> reasons;
    for (const Close& close : m_closes)
      if (close.object == object) reasons.push_back(close.reason);
    return reasons;
  }
  bool isConnected(KXCmnObject* object) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Stays true after a close, since closing removes nothing from the map. It tells whether
    // onConnected() ever came for the object.
    return m_connected.count(object) != 0;
  }
  std::string receivedBy(KXCmnObject* object) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // An object that received nothing gets an empty entry here and gives an empty text.
    return m_received[object];
  }
  size_t closeCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_closes.size();
  }
  size_t connectedCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_connected.size();
  }
  int timeouts() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timeouts;
  }
  void forgetConnections() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Drops the references to the socket data that onConnected() took.
    m_connected.clear();
  }

  // Recursive, so that the waits' conditions may use the getters.
  std::recursive_mutex m_lock;
  // The _any variant is needed because std::condition_variable works only with std::mutex, not
  // with a recursive one.
  std::condition_variable_any m_changed;

 private:
  // The caller must hold m_lock. waitClosed() meets this because its condition runs inside the
  // wait.
  size_t closesOfLocked(KXCmnObject* object) {
    return static_cast<size_t>(
        std::count_if(m_closes.begin(), m_closes.end(), [&](const Close& close) { return close.object == object; }));
  }

  std::map<KXCmnObject*, KXCmnPointer<KXCmnSocketData>> m_connected;
  std::map<KXCmnObject*, std::string> m_received;
  std::vector<Close> m_closes;
  int m_timeouts = 0;
};

// Gives each test a started client, a listening peer and a list of the objects it connected. The
// list keeps one reference to each object, so a count of 1 in a test means that the client has let
// go of it.
class SocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_client = new TestClient;
    ASSERT_TRUE(m_client->start());
  }
  void TearDown() override {
    if (m_client) {
      // The order matters: the stop ends the callbacks first, then the map gives up its socket
      // data, and only then is the client released. The connections come last, because open
      // sockets still refer to them until the stop.
      m_client->stop();
      m_client->forgetConnections();
      m_client->release();
    }
    for (Connection* connection : m_connections) connection->release();
  }
  Connection* newConnection() {
    m_connections.push_back(new Connection);
    return m_connections.back();
  }
  // Connects a new object and returns it with the peer's end.
  Connection* connected(int& peer) {
    Connection* connection = newConnection();
    EXPECT_TRUE(m_client->connect(connection, L"127.0.0.1", m_listener.port()));
    peer = m_listener.accept();
    EXPECT_GE(peer, 0);
    // The peer can accept before the select thread has reported the connection. Waiting for
    // onConnected() as well makes sure that socketOf() finds the object afterwards.
    EXPECT_TRUE(m_client->waitConnected(connection));
    return connection;
  }
  int sendText(KXCmnSocketData* socketData, const std::string& text) {
    // The result is the number of bytes that went out at once, which may be less than the text or
    // 0 when the rest is queued, and -1 when the socket no longer takes data.
    return m_client->send(socketData, static_cast<DWORD>(text.size()), reinterpret_cast<const BYTE*>(text.data()));
  }

  Listener m_listener;
  TestClient* m_client = nullptr;
  std::vector<Connection*> m_connections;
};

TEST(SocketClientLifeTest, StartAndStopFollowTheObjectState) {
  TestClient* client = new TestClient;
  EXPECT_TRUE(client->stop());  // not running: nothing to stop
  EXPECT_EQ(client->getObjectState(), 0);
  EXPECT_FALSE(client->connect(nullptr, L"127.0.0.1", 1));
  EXPECT_TRUE(client->start());
  // Starting a running client succeeds and leaves its state at 1.
  EXPECT_TRUE(client->start());
  EXPECT_EQ(client->getObjectState(), 1);
  EXPECT_TRUE(client->stop());
  EXPECT_EQ(client->getObjectState(), 0);
  EXPECT_TRUE(client->start());  // a stopped client starts again
  EXPECT_EQ(client->getObjectState(), 1);
  client->release();  // the destructor stops it
}

TEST(SocketClientLifeTest, TraceIdNamesTheClient) {
  TestClient* client = new TestClient;
  wchar_t expected[32];
  // The id is written as eight upper-case hex digits with leading zeros: 0x2A would give
  // [KXC|0000002A|].
  swprintf(expected, 32, L"[KXC|%8.8X|]", client->getObjectId());
  EXPECT_STREQ(client->getObjTraceId(), expected);
  client->release();
}

TEST_F(SocketClientTest, ConnectExchangesBytesAndPeerCloseGivesReasonZero) {
  TraceCapture trace(0, 0, KXCMN_TRACE_GROUP_SOCKET, 0);
  int peer = -1;
  Connection* connection = connected(peer);
  KXCmnSocketData* socketData = m_client->socketOf(connection);
  ASSERT_NE(socketData, nullptr);
  EXPECT_FALSE(socketData->isConnectPending());
  EXPECT_EQ(connection->getRefCount(), 2);  // the test's and the socket's

  EXPECT_EQ(sendText(socketData, "hello"), 5);
  EXPECT_EQ(readBytes(peer, 5), "hello");
  ASSERT_EQ(::send(peer, "world", 5, 0), 5);
  EXPECT_TRUE(m_client->waitFor([&] { return m_client->receivedBy(connection) == "world"; }));

  ::shutdown(peer, SHUT_WR);
  // The peer ended only its sending side. The client reads the end of the stream and closes the
  // socket itself, with the reason for a close by the peer.
  ASSERT_TRUE(m_client->waitClosed(connection));
  EXPECT_EQ(m_client->reasonsOf(connection), std::vector<int>{KXCMN_SOCKET_CLOSED_BY_PEER});
  EXPECT_EQ(connection->getRefCount(), 1);  // released by the close
  // The socket data is still alive through the map, but the client no longer manages it, so
  // sending and touching are both refused.
  EXPECT_EQ(sendText(socketData, "late"), -1);
  EXPECT_FALSE(m_client->touch(socketData));

  bool sawConnectLine = false;
  bool sawDisconnected = false;
  for (const TraceLine& line : trace.lines()) {
    EXPECT_EQ(line.traceId, m_client->getObjTraceId());
    sawConnectLine |= line.text.find(L"connect addr 127.0.0.1 port " + std::to_wstring(m_listener.port())) !=
                      std::wstring::npos;
    sawDisconnected |= line.text.ends_with(L"] disconnected");
  }
  EXPECT_TRUE(sawConnectLine);
  EXPECT_TRUE(sawDisconnected);
}

TEST_F(SocketClientTest, PeerResetGivesConnectionReset) {
  int peer = -1;
  Connection* connection = connected(peer);
  // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly end of
  // stream.
  const linger reset{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);
  ASSERT_TRUE(m_client->waitClosed(connection));
  EXPECT_EQ(m_client->reasonsOf(connection), std::vector<int>{WSAECONNRESET});
}

TEST_F(SocketClientTest, RefusedConnectEndsInTheClosePathOnly) {
  Connection* connection = newConnection();
  // The request itself succeeds, because the connect is completed by the select thread. The
  // refusal arrives later as a close, without an onConnected() before it.
  ASSERT_TRUE(m_client->connect(connection, L"127.0.0.1", unusedPort()));
  ASSERT_TRUE(m_client->waitClosed(connection));
  EXPECT_EQ(m_client->reasonsOf(connection), std::vector<int>{WSAECONNREFUSED});
  EXPECT_FALSE(m_client->isConnected(connection));
  EXPECT_EQ(connection->getRefCount(), 1);
  EXPECT_EQ(m_client->getSocketCount(), 0u);
}

TEST_F(SocketClientTest, UnresolvableHostFailsAtOnce) {
  Connection* connection = newConnection();
  EXPECT_FALSE(m_client->connect(connection, L"", m_listener.port()));
  // A connect that fails at once must not keep a reference to the object.
  EXPECT_EQ(connection->getRefCount(), 1);
}

TEST_F(SocketClientTest, The64thConnectIsReportedAsFailed) {
  TraceCapture trace(0, 0, KXCMN_TRACE_GROUP_SOCKET, 0);
  std::vector<Connection*> connections;
  // The peer never calls accept() here. The system completes the connections in the listen
  // backlog, which at 128 has room for all of them.
  for (int i = 0; i < 64; ++i) {
    connections.push_back(newConnection());
    ASSERT_TRUE(m_client->connect(connections.back(), L"127.0.0.1", m_listener.port()));
  }
  // Requests are taken in order: the last one finds the map full.
  ASSERT_TRUE(m_client->waitClosed(connections[63]));
  EXPECT_EQ(m_client->reasonsOf(connections[63]), std::vector<int>{WSAEMFILE});
  EXPECT_TRUE(m_client->waitFor([&] { return m_client->connectedCount() == 63; }));
  EXPECT_FALSE(m_client->isConnected(connections[63]));
  EXPECT_EQ(m_client->closeCount(), 1u);
  EXPECT_EQ(m_client->getSocketCount(), 63u);
  size_t tooMany = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines.
  for (const TraceLine& line : trace.lines()) tooMany += line.text.find(L"] too many sockets") != std::wstring::npos;
  EXPECT_EQ(tooMany, 1u);
}

TEST_F(SocketClientTest, WritesTheSocketCannotTakeAreQueuedAndSentInOrder) {
  int peer = -1;
  Connection* connection = connected(peer);
  KXCmnSocketData* socketData = m_client->socketOf(connection);
  // With a small send buffer the system takes only part of the 4 MB block while the peer is not
  // reading, so the rest has to be queued.
  const int small = 4096;
  ::setsockopt(static_cast<int>(socketData->getSocket()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::string block(4 * 1024 * 1024, '\0');
  // The pattern repeats every 23 bytes, which does not divide buffer sizes that are powers of two,
  // so lost or swapped pieces show up. Index 0 gives 'a', while index 4096 gives 'c' because 4096
  // % 23 is 2.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  const int sent = sendText(socketData, block);
  ASSERT_GE(sent, 0);
  // If everything had gone out at once, nothing would be queued and the checks below would test
  // nothing.
  ASSERT_LT(static_cast<size_t>(sent), block.size());
  // The select thread may already have sent some of the rest.
  const DWORD queued = m_client->getQueuedBytes(socketData);
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, block.size() - static_cast<size_t>(sent));
  // Behind a queue nothing goes out at once.
  EXPECT_EQ(sendText(socketData, "tail"), 0);

  const std::string received = readBytes(peer, block.size() + 4, 60000);
  ASSERT_EQ(received.size(), block.size() + 4);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(received == block + "tail");
  EXPECT_TRUE(m_client->waitFor([&] { return m_client->getQueuedBytes(socketData) == 0; }));
}

TEST_F(SocketClientTest, ShutdownWaitsForTheQueueThenClosesOrderly) {
  int peer = -1;
  Connection* connection = connected(peer);
  KXCmnSocketData* socketData = m_client->socketOf(connection);
  const int small = 4096;
  ::setsockopt(static_cast<int>(socketData->getSocket()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string block(4 * 1024 * 1024, 'q');
  ASSERT_LT(static_cast<size_t>(sendText(socketData, block)), block.size());

  EXPECT_TRUE(m_client->shutdown(socketData));
  // The socket is marked as closing while its queue is still being sent: new data is refused, but
  // what was accepted before still goes out.
  EXPECT_TRUE(socketData->isClosing());
  EXPECT_EQ(sendText(socketData, "more"), -1);
  EXPECT_FALSE(m_client->shutdown(socketData));  // already closing

  // Asks for one byte more than was sent, so the read finishes early only at the end of the
  // stream. Any extra byte would make the comparison fail.
  EXPECT_EQ(readBytes(peer, block.size() + 1, 60000), block);  // every byte, then the end
  ASSERT_TRUE(m_client->waitClosed(connection));
  EXPECT_EQ(m_client->reasonsOf(connection), std::vector<int>{KXCMN_SOCKET_CLOSE_ORDERLY});
}

TEST_F(SocketClientTest, ShutdownWithoutQueueClosesAtOnce) {
  int peer = -1;
  Connection* connection = connected(peer);
  EXPECT_TRUE(m_client->shutdown(m_client->socketOf(connection)));
  // Checked without waiting: with an empty queue the close is already recorded when shutdown()
  // returns.
  EXPECT_EQ(m_client->reasonsOf(connection), std::vector<int>{KXCMN_SOCKET_CLOSE_ORDERLY});
  EXPECT_EQ(readEnd(peer), 0);
}

TEST_F(SocketClientTest, CloseFromAnotherThreadIsDoneByTheSelectThread) {
  int peer = -1;
  Connection* connection = connected(peer);
  KXCmnSocketData* socketData = m_client->socketOf(connection);
  EXPECT_TRUE(m_client->closeSocket(socketData, KXCMN_SOCKET_CLOSE_ORDERLY));
  EXPECT_FALSE(m_client->closeSocket(socketData, KXCMN_SOCKET_CLOSE_ORDERLY));  // no longer managed
  // The object's reference is given back during the call itself, before the select thread has
  // dealt with the socket handle.
  EXPECT_EQ(connection->getRefCount(), 1);
  EXPECT_EQ(readEnd(peer), 0);
  // The handle is closed later by the select thread, so its change to INVALID_SOCKET has to be
  // waited for.
  EXPECT_TRUE(m_client->waitFor([&] { return socketData->getSocket() == INVALID_SOCKET; }));
}

TEST_F(SocketClientTest, ResetCloseResetsThePeer) {
  int peer = -1;
  Connection* connection = connected(peer);
  EXPECT_TRUE(m_client->closeSocket(m_client->socketOf(connection), KXCMN_SOCKET_CLOSE_RESET));
  // A reset reaches the peer as an error. An orderly close would give 0 here.
  EXPECT_EQ(readEnd(peer), -ECONNRESET);
}

TEST_F(SocketClientTest, IdleSocketGetsItsTimeoutAndTouchRestartsIt) {
  int peer = -1;
  Connection* connection = connected(peer);
  KXCmnSocketData* socketData = m_client->socketOf(connection);
  ASSERT_TRUE(m_client->setTimeout(socketData, 300));
  // Kept busy, the socket does not time out.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(m_client->touch(socketData));
  }
  EXPECT_EQ(m_client->timeouts(), 0);
  ASSERT_TRUE(m_client->waitClosed(connection));
  EXPECT_EQ(m_client->timeouts(), 1);
  EXPECT_EQ(m_client->reasonsOf(connection), std::vector<int>{KXCMN_SOCKET_CLOSE_ORDERLY});
  // The time since the last activity covers at least the full timeout, so the close did not come
  // early. The timeout itself does not count as activity.
  EXPECT_GE(GetTickCount() - socketData->getLastActivity(), 300u);
  EXPECT_FALSE(m_client->setTimeout(socketData, 100));
}

TEST_F(SocketClientTest, StopResetsOpenSocketsAndEndsPendingConnects) {
  int peerA = -1;
  int peerB = -1;
  Connection* a = connected(peerA);
  Connection* b = connected(peerB);
  // Connects requested right before the stop may not have reached the
  // select thread yet: each still ends exactly once.
  std::vector<Connection*> late;
  for (int i = 0; i < 10; ++i) {
    late.push_back(newConnection());
    ASSERT_TRUE(m_client->connect(late.back(), L"127.0.0.1", m_listener.port()));
  }
  // The reasons are read right after this call without waiting, so stop() may return only when
  // every open or pending socket has had its close.
  EXPECT_TRUE(m_client->stop());
  EXPECT_EQ(m_client->reasonsOf(a), std::vector<int>{KXCMN_SOCKET_CLOSE_RESET});
  EXPECT_EQ(m_client->reasonsOf(b), std::vector<int>{KXCMN_SOCKET_CLOSE_RESET});
  for (Connection* connection : late) {
    // Only the number of closes is fixed. The reason depends on how far each connect had come when
    // the stop began.
    EXPECT_EQ(m_client->reasonsOf(connection).size(), 1u);
    EXPECT_EQ(connection->getRefCount(), 1);
  }
  EXPECT_EQ(readEnd(peerA), -ECONNRESET);
  EXPECT_EQ(readEnd(peerB), -ECONNRESET);
  EXPECT_EQ(m_client->getSocketCount(), 0u);
  EXPECT_FALSE(m_client->connect(newConnection(), L"127.0.0.1", m_listener.port()));
}

TEST_F(SocketClientTest, HandlersMayCloseOtherSocketsDuringAPass) {
  // Two sockets become readable in the same pass; the handler of the first
  // closes the second, which must then not be read.
  class ClosingClient : public TestClient {
   public:
    void onReceive(KXCmnSocketData* socketData, DWORD length, const BYTE* bytes) override {
      TestClient::onReceive(socketData, length, bytes);
      // Either socket may be served first, so the handler closes whichever one it was not called
      // for. Both pointers stay null until the test has set them, hence the check.
      KXCmnSocketData* other = socketData == first ? second : first;
      if (other) closeSocket(other, KXCMN_SOCKET_CLOSE_RESET);
    }
    KXCmnSocketData* first = nullptr;
    KXCmnSocketData* second = nullptr;
  };
  // Replaces the fixture's client, which must be stopped and released first. TearDown() then
  // cleans up the new one through m_client.
  m_client->stop();
  m_client->release();
  auto* client = new ClosingClient;
  m_client = client;
  ASSERT_TRUE(client->start());
  int peerA = -1;
  int peerB = -1;
  Connection* a = connected(peerA);
  Connection* b = connected(peerB);
  // Set before either peer sends, so the handler finds both pointers in place when the first byte
  // arrives.
  client->first = client->socketOf(a);
  client->second = client->socketOf(b);
  ::send(peerA, "x", 1, 0);
  ::send(peerB, "y", 1, 0);
  ASSERT_TRUE(client->waitFor([&] { return client->closeCount() == 1; }));
  // Gives a wrong second read or close time to show up before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Exactly one of them was read; the other was closed before its turn.
  EXPECT_EQ(client->receivedBy(a).size() + client->receivedBy(b).size(), 1u);
  EXPECT_EQ(client->closeCount(), 1u);
}

TEST_F(SocketClientTest, SocketDataTraceHidesTheSecretRanges) {
  TraceCapture trace(0, 0, 0, KXCMN_TRACE_GROUP_SOCKET | KXCMN_TRACE_GROUP_SOCKET_DATA);
  int peer = -1;
  Connection* connection = connected(peer);
  // 22 is the whole text, 11 + 4 + 6 + 1 characters, so nothing was left in the queue.
  EXPECT_EQ(sendText(m_client->socketOf(connection), "user=alice;key=SECRET;"), 22);
  EXPECT_EQ(readBytes(peer, 22).size(), 22u);
  ::send(peer, "reply SECRET", 12, 0);
  ASSERT_TRUE(m_client->waitFor([&] { return m_client->receivedBy(connection).size() == 12; }));
  bool sawData = false;
  // Both directions are searched for the hidden word. The check for the visible part is needed
  // too, because an empty trace would also contain no secret.
  for (const TraceLine& line : trace.lines()) {
    EXPECT_EQ(line.text.find(L"SECRET"), std::wstring::npos) << std::string(line.text.begin(), line.text.end());
    sawData |= line.text.find(L"user=alice;key=") != std::wstring::npos;
  }
  EXPECT_TRUE(sawData);
}

TEST(SocketResolveTest, DottedTextsAreDecimalAndNamesAreResolved) {
  struct Case {
    const wchar_t* host;
    DWORD expected;  // host order
  } cases[] = {
      {L"127.0.0.1", 0x7F000001},
      {L"010.001.002.003", 0x0A010203},  // not octal
      {L"0.0.0.0", 0},
      {L"00.0.00.1", 1},
      {L"192.168.0.255", 0xC0A800FF},
      {L"localhost", 0x7F000001},
      {L"", INADDR_NONE},
  };
  for (const Case& c : cases) {
    const DWORD address = resolveIPv4Address(c.host);
    EXPECT_EQ(address == INADDR_NONE ? INADDR_NONE : ntohl(address), c.expected)
        << std::string(c.host, c.host + wcslen(c.host));
  }
}

TEST(SocketControlPairTest, WriteEndReachesReadEnd) {
  SOCKET writeEnd = 0;
  SOCKET readEnd = 0;
  ASSERT_EQ(createControlSocketPair(&writeEnd, &readEnd), 0);
  ASSERT_NE(writeEnd, INVALID_SOCKET);
  ASSERT_NE(readEnd, INVALID_SOCKET);
  EXPECT_EQ(kxwin::send(writeEnd, "\0", 1, 0), 1);
  // Starts at 1 so that the zero byte sent above is seen to overwrite it.
  char byte = 1;
  EXPECT_EQ(kxwin::recv(readEnd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 0);
  // Ending the sending side makes the other end read 0 bytes, which differs from the zero byte
  // received before: that one was data with a count of 1.
  kxwin::shutdown(writeEnd, SD_SEND);
  EXPECT_EQ(kxwin::recv(readEnd, &byte, 1, 0), 0);  // the end the select loop waits for
  closesocket(writeEnd);
  closesocket(readEnd);
}

}  // namespace
