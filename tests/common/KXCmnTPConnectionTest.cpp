// The tunnel connection against a peer whose messages are written here byte
// by byte from the protocol's layouts: big-endian fields, the 16-byte header
// (length, invoke id, object handle, WORD interface, BYTE function, BYTE
// flags with bit 0 for a reply) and a reply's HRESULT at offset 16.
#include "common/KXCmnTPConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// An upper limit for events that are expected to happen, so a broken build fails instead of
// hanging; a passing run does not wait this long.
constexpr int kMustHappenMs = 10000;
using Bytes = std::string;

// Each cast keeps the low byte of its shift, most significant first: 0x54507631 becomes the
// characters "TPv1".
Bytes be32(DWORD value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}
Bytes be16(WORD value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }
// Each char goes through BYTE first. Where char is signed, a byte such as 0x80 would otherwise be
// sign-extended and set all the higher bits.
DWORD readBe32(const Bytes& bytes, size_t offset) {
  return (DWORD{static_cast<BYTE>(bytes[offset])} << 24) | (DWORD{static_cast<BYTE>(bytes[offset + 1])} << 16) |
         (DWORD{static_cast<BYTE>(bytes[offset + 2])} << 8) | DWORD{static_cast<BYTE>(bytes[offset + 3])};
}

// A whole message: header and body, the length counted.
Bytes message(DWORD invokeId, DWORD handle, WORD interfaceId, BYTE function, BYTE flags, const Bytes& body = {}) {
  // The length field counts itself and the rest of the header, so a 4-byte body gives 20.
  return be32(static_cast<DWORD>(16 + body.size())) + be32(invokeId) + be32(handle) + be16(interfaceId) +
         Bytes(1, static_cast<char>(function)) + Bytes(1, static_cast<char>(flags)) + body;
}
// The HRESULT is the first thing in the body, which makes a well-formed reply at least 20 bytes
// long; further results start at offset 20.
Bytes reply(DWORD invokeId, DWORD handle, WORD interfaceId, BYTE function, HRESULT result, const Bytes& more = {}) {
  return message(invokeId, handle, interfaceId, function, 1, be32(static_cast<DWORD>(result)) + more);
}
// The peer's opening record: length, "TPv1", version and flags.
const Bytes kOpening = be32(12) + be32(0x54507631) + be16(1) + be16(0);

// The pointer borrows the string's storage and is valid only while that string lives unchanged.
const BYTE* asBytes(const Bytes& bytes) { return reinterpret_cast<const BYTE*>(bytes.data()); }

// A socket object that only records what the connection asks of it.
class FakeSocket : public KXCmnSocket {
 public:
  BOOL start() override { return TRUE; }
  BOOL stop() override { return TRUE; }
  BOOL addClient(SOCKET, const sockaddr_in*, KXCmnObject**) override { return FALSE; }
  DWORD run() override { return 0; }
  // Records the reason without calling onSocketClosed(), so the connection stays attached and a
  // test can examine it after a reset.
  BOOL closeSocket(KXCmnSocketData*, int reason) override {
    closes.push_back(reason);
    return TRUE;
  }
  // Reports the full length as sent, so partial sends do not arise here. The bytes are copied and
  // remain comparable once the caller's buffer is gone.
  int send(KXCmnSocketData*, DWORD length, const BYTE* bytes) override {
    sent.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return static_cast<int>(length);
  }
  std::vector<int> closes;
  std::vector<Bytes> sent;
};

// Holds copies of the values, so a request can be checked after the connection has moved on to
// other messages. The body is what follows the 16 header bytes.
struct Request {
  WORD interfaceId;
  BYTE function;
  DWORD invokeId;
  DWORD handle;
  Bytes body;
};

// Takes the requests of one interface and answers each with S_OK.
class RecordingReceiver : public KXCmnTPReceiver {
 public:
  explicit RecordingReceiver(WORD interfaceId) : m_interfaceId(interfaceId) {}
  BOOL handleRequest(KXCmnTPCall* call, WORD interfaceId, BYTE function) override {
    // FALSE means "not mine". When no receiver takes a request, the connection itself answers with
    // the not-implemented reply.
    if (interfaceId != m_interfaceId) return FALSE;
    KXCmnTP_UnMarshaler* reader = call->getReader();
    {
      // The inner block releases the lock before the reply is sent, so no socket work happens
      // while it is held.
      std::lock_guard<std::mutex> guard(lock);
      requests.push_back({interfaceId, function, call->getInvokeId(), call->getObjectHandle(),
                          Bytes(reinterpret_cast<const char*>(reader->getData()) + 16, reader->getLength() - 16)});
    }
    // Recording comes before replying: a test that has received the reply can rely on finding the
    // request in the list.
    call->getConnection()->sendTPReply(call, interfaceId, function, S_OK);
    return TRUE;
  }
  void onDisconnect(KXCmnTPConnection*) override { ++disconnects; }

  std::mutex lock;
  std::vector<Request> requests;
  // Atomic because a disconnect can be reported on the socket client's thread while the test's
  // thread reads the counter.
  std::atomic<int> disconnects{0};

 private:
  WORD m_interfaceId;
};

class TestConnection : public KXCmnTPConnection {
 public:
  TestConnection() {
    // The list has to be created before the receiver is added. The receiver takes interface 3
    // alone, so the tests use other interface numbers to provoke a refusal.
    m_receivers.create(static_cast<WORD>(0x4314));
    m_receiver = new RecordingReceiver(3);
    m_receivers.add(static_cast<KXCmnObject*>(m_receiver));
  }
  ~TestConnection() override {
    // The list goes first, so it is not left pointing to a receiver whose last reference may be
    // the one released next.
    m_receivers.destroy();
    m_receiver->release();
  }
  // Accepts any first message as the opening and keeps a copy of it. Setting the state to 1 is
  // what makes the connection treat the following bytes as ordinary messages.
  BOOL handleInitReply() override {
    KXCmnTP_UnMarshaler* message = getCurrentMessage();
    openings.emplace_back(reinterpret_cast<const char*>(message->getData()), message->getLength());
    setInitialised(1);
    return TRUE;
  }
  BOOL handleKeepAlive() override {
    ++keepAlives;
    // With the switch off, the base class decides, and the tests expect it to end in a reset.
    return acceptKeepAlive ? TRUE : KXCmnTPConnection::handleKeepAlive();
  }
  KXCmnList* getReceiverList() override { return &m_receivers; }
  RecordingReceiver& receiver() { return *m_receiver; }

  std::vector<Bytes> openings;
  BOOL acceptKeepAlive = FALSE;
  int keepAlives = 0;

 private:
  KXCmnList m_receivers;
  RecordingReceiver* m_receiver;
};

// ---------------------------------------------------------------------------
// Framing, fed straight into the connection.

class TPFramingTest : public ::testing::Test {
 protected:
  // Uses an invalid socket handle, so nothing here touches the network. Some tests call TearDown()
  // and SetUp() themselves to get a fresh connection and an empty close list.
  void SetUp() override {
    m_socket = new FakeSocket;
    m_socketData = new KXCmnSocketData(INVALID_SOCKET);
    m_connection = new TestConnection;
    m_connection->attach(m_socket, m_socketData);
  }
  // Gives up the references taken by new but leaves the pointers as they are. A test that calls
  // this itself must call SetUp() next, because the framework runs TearDown() once more at the
  // end.
  void TearDown() override {
    m_connection->release();
    m_socketData->release();
    m_socket->release();
  }
  // The bytes are handled on the calling thread before this returns, so expectations can follow
  // directly without waiting.
  void feed(const Bytes& bytes) { m_connection->onReceive(static_cast<DWORD>(bytes.size()), asBytes(bytes)); }
  // Until an opening has been taken, incoming bytes are judged as an opening record, so tests of
  // ordinary framing start with this.
  void open() {
    feed(kOpening);
    ASSERT_EQ(m_connection->isInitialised(), 1);
  }

  FakeSocket* m_socket = nullptr;
  KXCmnSocketData* m_socketData = nullptr;
  TestConnection* m_connection = nullptr;
};

TEST_F(TPFramingTest, CoalescedMessagesAreHandledInOrder) {
  // One delivery of 12 + 20 + 16 = 48 bytes holds three messages; the connection must go on after
  // each until the buffer is used up.
  feed(kOpening + message(1, 0x10, 3, 2, 0, be32(0xAABBCCDD)) + message(2, 0x20, 3, 5, 0));
  EXPECT_EQ(m_connection->openings, std::vector<Bytes>{kOpening});
  const std::vector<Request>& requests = m_connection->receiver().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].invokeId, 1u);
  EXPECT_EQ(requests[0].handle, 0x10u);
  EXPECT_EQ(requests[0].function, 2);
  EXPECT_EQ(requests[0].body, be32(0xAABBCCDD));
  EXPECT_EQ(requests[1].invokeId, 2u);
  EXPECT_EQ(requests[1].function, 5);
  EXPECT_TRUE(m_socket->closes.empty());
}

TEST_F(TPFramingTest, MessagesSplitByteByByteAreHandledOnceComplete) {
  const Bytes stream = kOpening + message(7, 1, 3, 1, 0, be32(5) + be32(6)) + message(8, 1, 3, 4, 0);
  // The stream is 12 + 24 + 16 = 52 bytes long. The first request therefore appears with the 36th
  // byte (i = 35) and the second with the 52nd (i = 51).
  for (size_t i = 0; i < stream.size(); ++i) {
    feed(stream.substr(i, 1));
    // Nothing is handled before its last byte.
    const size_t expected = i + 1 < kOpening.size() + 24 ? 0 : i + 1 < stream.size() ? 1 : 2;
    ASSERT_EQ(m_connection->receiver().requests.size(), expected) << "after byte " << i;
  }
  EXPECT_EQ(m_connection->receiver().requests[0].body, be32(5) + be32(6));
  EXPECT_TRUE(m_socket->closes.empty());
}

TEST_F(TPFramingTest, BadLengthsAfterTheOpeningResetTheSocket) {
  // The small values are below the 16-byte header and the last two are far too large. 4 is left
  // out because a message of that length is a keep-alive.
  const DWORD badLengths[] = {0, 1, 2, 3, 5, 6, 8, 12, 15, 0x01000001, 0xFFFFFFFF};
  for (DWORD length : badLengths) {
    TearDown();
    SetUp();
    open();
    // With twelve more bytes a whole header's worth is present, so the connection is judging the
    // length itself and not waiting for more data.
    feed(be32(length) + Bytes(12, '\0'));
    EXPECT_EQ(m_socket->closes, std::vector<int>{KXCMN_SOCKET_CLOSE_RESET}) << "length " << length;
    EXPECT_TRUE(m_connection->receiver().requests.empty());
  }
}

TEST_F(TPFramingTest, KeepAliveIsAFramingErrorUnlessTheSubclassTakesIt) {
  open();
  // A keep-alive is nothing but its own length field: 4 bytes with the value 4.
  feed(be32(4));
  EXPECT_EQ(m_connection->keepAlives, 1);
  EXPECT_EQ(m_socket->closes, std::vector<int>{KXCMN_SOCKET_CLOSE_RESET});

  TearDown();
  SetUp();
  m_connection->acceptKeepAlive = TRUE;
  open();
  // Two keep-alives and a request in one delivery show that framing resumes at the right byte
  // after each accepted keep-alive.
  feed(be32(4) + be32(4) + message(1, 0, 3, 1, 0));
  EXPECT_EQ(m_connection->keepAlives, 2);
  EXPECT_EQ(m_connection->receiver().requests.size(), 1u);
  EXPECT_TRUE(m_socket->closes.empty());
}

TEST_F(TPFramingTest, PartialFirstMessagesThatCannotBeAnOpeningResetAtOnce) {
  // The connection may reject an opening before it is complete. The length is judged once its four
  // bytes are there, with 0xFFFF still allowed and 0x10000 refused; the name is compared only when
  // all four of its bytes have come.
  struct Case {
    Bytes partial;
    bool closes;
  } cases[] = {
      {be32(0x00010000), true},                     // longer than any opening record
      {be32(0x0000FFFF), false},                    // may still come
      {be32(12) + be32(0x12345678), true},          // not the protocol's name
      {be32(12) + be32(0x54507631), false},         // so far so good
      {be32(12) + Bytes("\x54\x50", 2), false},     // name not complete yet
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    feed(c.partial);
    // Compares in both directions, so a reset that comes too early fails the test just as a
    // missing one does.
    EXPECT_EQ(!m_socket->closes.empty(), c.closes) << readBe32(c.partial, 0);
    EXPECT_TRUE(m_connection->openings.empty());
  }
  // A complete first message goes to the opening handler whatever it holds.
  TearDown();
  SetUp();
  // The length 3 is smaller than the field that carries it, yet the handler gets all four bytes:
  // judging a complete opening is left to the subclass.
  feed(be32(3));
  EXPECT_EQ(m_connection->openings, std::vector<Bytes>{be32(3)});
  EXPECT_TRUE(m_socket->closes.empty());
}

TEST_F(TPFramingTest, UnknownInterfaceGetsTheTwentyByteNotImplementedReply) {
  open();
  // The receiver declines interface 0x0042, so the connection answers. It echoes ids, handle,
  // interface and function, sets the reply flag and sends E_NOTIMPL, 16 + 4 = 20 bytes, with
  // nothing from the request's body.
  feed(message(0x01020304, 0x0A0B0C0D, 0x0042, 0x07, 0, be32(1) + be32(2)));
  ASSERT_EQ(m_socket->sent.size(), 1u);
  const Bytes expected = be32(20) + be32(0x01020304) + be32(0x0A0B0C0D) + be16(0x0042) + "\x07\x01" + be32(0x80004001);
  EXPECT_EQ(m_socket->sent[0], expected);
  EXPECT_TRUE(m_socket->closes.empty());
}

TEST_F(TPFramingTest, ReceiverReplyRepeatsTheRequestsHeader) {
  open();
  feed(message(9, 0x77, 3, 0x11, 0));
  ASSERT_EQ(m_socket->sent.size(), 1u);
  EXPECT_EQ(m_socket->sent[0], be32(20) + be32(9) + be32(0x77) + be16(3) + "\x11\x01" + be32(S_OK));
}

TEST_F(TPFramingTest, DisconnectTellsTheReceiversAndDropsTheSocket) {
  open();
  // Stands in for the socket layer's notice. Afterwards the connection is back to uninitialised
  // and has let go of its socket data.
  m_connection->onSocketClosed();
  EXPECT_EQ(m_connection->receiver().disconnects.load(), 1);
  EXPECT_EQ(m_connection->isInitialised(), 0);
  EXPECT_EQ(m_connection->getSocketData(), nullptr);
  // Without a socket an invoke fails at once and registers nothing.
  KXCmnPointer<KXCmnTPCall> call(new KXCmnTPCall(m_connection));
  call->getWriter()->reset(16);
  call->getWriter()->marshalBytes(message(0, 0, 3, 1, 0).data(), 16);
  // The invoke asks to wait, so returning at once matters: a call left registered here would have
  // no reply to wake it.
  EXPECT_EQ(m_connection->invoke(call, TRUE), E_FAIL);
  EXPECT_EQ(m_connection->getPendingCalls().getCount(), 0u);
}

TEST_F(TPFramingTest, NextInvokeIdSkipsIdsStillPending) {
  KXCmnPointer<KXCmnTPCall> call(new KXCmnTPCall(m_connection));
  // Puts a call into the map by hand under id 7, the very id the counter offers next. The id is
  // skipped, 8 is handed out and the counter moves to 9; reusing 7 would let one reply match two
  // calls.
  m_connection->getPendingCalls().add(static_cast<KXCmnObject*>(call.get()), KXCmnListKey(DWORD{7}));
  m_connection->setInvokeCounter(7);
  EXPECT_EQ(m_connection->getNextInvokeId(), 8u);
  EXPECT_EQ(m_connection->getInvokeCounter(), 9u);
  m_connection->getPendingCalls().removeAll();
  // The counter is unsigned and wraps from 0xFFFFFFFF to 0, and both values are usable ids.
  m_connection->setInvokeCounter(0xFFFFFFFF);
  EXPECT_EQ(m_connection->getNextInvokeId(), 0xFFFFFFFFu);
  EXPECT_EQ(m_connection->getNextInvokeId(), 0u);  // wraps
}

TEST_F(TPFramingTest, InvokeWithoutWaitSendsAndForgetsTheReply) {
  open();
  KXCmnPointer<KXCmnTPCall> call(new KXCmnTPCall(m_connection));
  call->getWriter()->reset(16);
  // The request is built with invoke id 0. invoke() fills in the real one, which is why the bytes
  // sent carry 40 at offset 4.
  const Bytes request = message(0, 0x55, 3, 9, 0, be32(1));
  call->getWriter()->marshalBytes(request.data(), static_cast<DWORD>(request.size()));
  m_connection->setInvokeCounter(40);
  EXPECT_EQ(m_connection->invoke(call, FALSE), S_OK);
  ASSERT_EQ(m_socket->sent.size(), 1u);
  // The explicit count of 2 is needed because the literal contains a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(m_socket->sent[0], be32(20) + be32(40) + be32(0x55) + be16(3) + Bytes("\x09\x00", 2) + be32(1));
  EXPECT_EQ(m_connection->getPendingCalls().getCount(), 0u);
  // A reply that matches no pending call is not a framing error, so the socket must stay open.
  feed(reply(40, 0x55, 3, 9, S_OK));  // nobody waits for it: dropped
  EXPECT_TRUE(m_socket->closes.empty());
}

TEST_F(TPFramingTest, IncompleteRequestNeverReachesTheSocket) {
  open();
  KXCmnPointer<KXCmnTPCall> call(new KXCmnTPCall(m_connection));
  call->getWriter()->reset(16);
  // invoke() has to write the id into the header, so a request shorter than 16 bytes is refused
  // before anything is sent.
  call->getWriter()->marshalDWORD(0);  // 4 bytes: no header
  EXPECT_EQ(m_connection->invoke(call, FALSE), E_FAIL);
  EXPECT_TRUE(m_socket->sent.empty());
}

// ---------------------------------------------------------------------------
// Calls over a real loopback socket.

// Joins socket and connection as the tunnel client does.
class TPSocketClient : public KXCmnSocketClient {
 public:
  // Stopping here, and not just in the base class, ends the callbacks while the overrides and
  // atomics of this class still exist.
  ~TPSocketClient() override { stop(); }
  void onConnected(KXCmnSocketData* socketData) override {
    KXCmnPointer<KXCmnObject> object(getSocketObject(socketData));
    // The socket data carries the connection as a general object. The cast finds out whether it is
    // a tunnel connection, and any other object is ignored.
    if (auto* connection = dynamic_cast<KXCmnTPConnection*>(object.get())) connection->attach(this, socketData);
    // Set after attach(), so a test that sees the flag knows the connection already has its
    // socket.
    connected = true;
  }
  void onReceive(KXCmnSocketData* socketData, DWORD length, const BYTE* bytes) override {
    KXCmnPointer<KXCmnObject> object(getSocketObject(socketData));
    if (auto* connection = dynamic_cast<KXCmnTPConnection*>(object.get())) connection->onReceive(length, bytes);
  }
  BOOL closeSocket(KXCmnSocketData* socketData, int reason) override {
    // The object is fetched before the base class closes the socket, so the connection can still
    // be reached for the notice afterwards.
    KXCmnPointer<KXCmnObject> object(getSocketObject(socketData));
    const BOOL closed = KXCmnSocketClient::closeSocket(socketData, reason);
    // A close that the base class declines changes nothing here and sends no notice to the
    // connection.
    if (closed) {
      closeReason = reason;
      if (auto* connection = dynamic_cast<KXCmnTPConnection*>(object.get())) connection->onSocketClosed();
      // Counted last: a test that sees the new count can read the reason and the detached
      // connection without further waiting.
      closedCount++;
    }
    return closed;
  }
  std::atomic<bool> connected{false};
  std::atomic<int> closeReason{1};
  std::atomic<int> closedCount{0};
};

// Polls every 2 ms and returns false after the deadline. The steady clock keeps changes of the
// system time from stretching or cutting the wait.
bool waitUntil(const std::function<bool()>& done, int ms = kMustHappenMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TPCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname() reads it back for the
    // client, and parallel runs do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 4);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);

    m_client = new TPSocketClient;
    ASSERT_TRUE(m_client->start());
    m_connection = new TestConnection;
    ASSERT_TRUE(m_client->connect(m_connection, L"127.0.0.1", ntohs(address.sin_port)));
    // Polling before accept() turns a connection that does not arrive into a failure after the
    // limit, where accept() alone would block.
    pollfd entry{m_listener, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, kMustHappenMs), 1);
    m_peer = ::accept(m_listener, nullptr, nullptr);
    ASSERT_GE(m_peer, 0);
    // The opening is sent only once the connection is attached, and the tests start only once it
    // has been taken, so each body begins with an initialised connection.
    ASSERT_TRUE(waitUntil([&] { return m_client->connected.load(); }));
    peerSend(kOpening);
    ASSERT_TRUE(waitUntil([&] { return m_connection->isInitialised() == 1; }));
  }
  void TearDown() override {
    // The client stops before the connection is released, so that no callback is still using it.
    // The checks allow for a SetUp() that gave up halfway and for a test that closed the peer
    // itself.
    if (m_client) {
      m_client->stop();
      m_client->release();
    }
    if (m_connection) m_connection->release();
    if (m_peer >= 0) ::close(m_peer);
    ::close(m_listener);
  }
  // MSG_NOSIGNAL makes writing to a closed socket return an error, where SIGPIPE would end the
  // whole test program.
  void peerSend(const Bytes& bytes) { ASSERT_EQ(::send(m_peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // One whole message from the client, framed by its length field.
  Bytes peerReceive() {
    Bytes bytes;
    // Reads until the buffer holds count bytes in total, and asks only for those missing. Asking
    // for more could swallow the start of the next message: for a length of 20 it reads 4 bytes,
    // then 16.
    auto readSome = [&](size_t count) {
      while (bytes.size() < count) {
        pollfd entry{m_peer, POLLIN, 0};
        if (::poll(&entry, 1, kMustHappenMs) != 1) return false;
        char buffer[4096];
        const ssize_t got = ::recv(m_peer, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        // End of stream, an error or a time-out makes the whole function return an empty text,
        // which callers notice by its size.
        if (got <= 0) return false;
        bytes.append(buffer, static_cast<size_t>(got));
      }
      return true;
    };
    if (!readSome(4)) return {};
    if (!readSome(readBe32(bytes, 0))) return {};
    return bytes;
  }
  // Returns a new object that the caller must own; the tests put it into a KXCmnPointer. The
  // invoke id is 0 until invoke() sets it.
  KXCmnTPCall* newRequest(DWORD handle, WORD interfaceId, BYTE function, const Bytes& body = {}) {
    auto* call = new KXCmnTPCall(m_connection);
    call->getWriter()->reset(16);
    const Bytes request = message(0, handle, interfaceId, function, 0, body);
    call->getWriter()->marshalBytes(request.data(), static_cast<DWORD>(request.size()));
    return call;
  }
  // Invokes on another thread; the result when it comes.
  struct Pending {
    // The thread must be joined before this object goes, since destroying a joinable std::thread
    // ends the program. The plain result is read after the join, while done may be polled at any
    // time.
    std::thread thread;
    std::atomic<bool> done{false};
    HRESULT result = S_OK;
  };
  void invokeAsync(Pending& pending, KXCmnTPCall* call) {
    // Captures the Pending by reference and the call as a bare pointer, so both must outlive the
    // thread.
    pending.thread = std::thread([&pending, call, this] {
      pending.result = m_connection->invoke(call, TRUE);
      pending.done = true;
    });
  }

  int m_listener = -1;
  int m_peer = -1;
  TPSocketClient* m_client = nullptr;
  TestConnection* m_connection = nullptr;
};

TEST_F(TPCallTest, RepliesFindTheirCallsByInvokeId) {
  KXCmnPointer<KXCmnTPCall> first(newRequest(0x11, 0x0101, 1));
  KXCmnPointer<KXCmnTPCall> second(newRequest(0x22, 0x0101, 2));
  Pending a;
  Pending b;
  invokeAsync(a, first);
  // The first request is received before the second call starts, so it is certain which bytes, and
  // which id, belong to which call.
  const Bytes requestA = peerReceive();
  invokeAsync(b, second);
  const Bytes requestB = peerReceive();
  ASSERT_EQ(requestA.size(), 16u);
  ASSERT_EQ(requestB.size(), 16u);
  EXPECT_EQ(readBe32(requestA, 8), 0x11u);
  EXPECT_EQ(readBe32(requestB, 8), 0x22u);
  EXPECT_EQ(requestA[15], 0);  // a request
  EXPECT_NE(readBe32(requestA, 4), readBe32(requestB, 4));
  // Answered in the other order, each with its own payload.
  peerSend(reply(readBe32(requestB, 4), 0x22, 0x0101, 2, S_OK, be32(0xB)));
  peerSend(reply(readBe32(requestA, 4), 0x11, 0x0101, 1, S_FALSE, be32(0xA)));
  a.thread.join();
  b.thread.join();
  EXPECT_EQ(a.result, S_OK);
  EXPECT_EQ(b.result, S_OK);
  // Two results are kept apart: invoke() returns S_OK because a reply came, and the peer's own
  // HRESULT, S_FALSE here, is read from it. Reading it moves the reader to offset 20, where the
  // payload starts.
  EXPECT_EQ(first->readReplyResult(), S_FALSE);
  DWORD value = 0;
  EXPECT_TRUE(first->getReader()->unmarshalDWORD(&value));
  EXPECT_EQ(value, 0xAu);
  EXPECT_EQ(second->readReplyResult(), S_OK);
  EXPECT_TRUE(second->getReader()->unmarshalDWORD(&value));
  EXPECT_EQ(value, 0xBu);
  EXPECT_EQ(m_connection->getPendingCalls().getCount(), 0u);
}

TEST_F(TPCallTest, ReplyTooShortForItsResultIsMalformed) {
  KXCmnPointer<KXCmnTPCall> call(newRequest(0, 0x0101, 1));
  Pending pending;
  invokeAsync(pending, call);
  const Bytes request = peerReceive();
  // The reply carries a valid id but ends after 16 bytes, so it still completes the wait. The
  // missing HRESULT shows up when the result is read.
  peerSend(message(readBe32(request, 4), 0, 0x0101, 1, 1));  // header only
  pending.thread.join();
  EXPECT_EQ(pending.result, S_OK);
  EXPECT_EQ(call->readReplyResult(), KXCMN_TP_E_MALFORMED);
}

TEST_F(TPCallTest, TimeOutThenLateReplyDoesNotAnswerTheNextInvoke) {
  KXCmnPointer<KXCmnTPCall> call(newRequest(0, 0x0101, 1));
  call->setTimeout(100);
  EXPECT_EQ(m_connection->invoke(call, TRUE), KXCMN_TP_E_TIMEOUT);
  // The timed-out request was sent all the same and is waiting in the peer's socket. Reading it
  // now yields the old id and keeps it from being mistaken for the next request.
  const Bytes late = peerReceive();
  EXPECT_EQ(m_connection->getPendingCalls().getCount(), 0u);

  // The same call again; the reply to the first invoke comes first.
  call->setTimeout(kMustHappenMs);
  Pending pending;
  invokeAsync(pending, call);
  const Bytes request = peerReceive();
  // Reusing a call object must produce a new id; with the old one, the late reply would answer the
  // second invoke.
  ASSERT_NE(readBe32(request, 4), readBe32(late, 4));
  peerSend(reply(readBe32(late, 4), 0, 0x0101, 1, E_ACCESSDENIED));
  // Gives the late reply time to be handled, as otherwise the check that the call is still waiting
  // would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pending.done.load());
  peerSend(reply(readBe32(request, 4), 0, 0x0101, 1, S_OK, be32(42)));
  pending.thread.join();
  EXPECT_EQ(pending.result, S_OK);
  EXPECT_EQ(call->readReplyResult(), S_OK);
}

TEST_F(TPCallTest, ReplyLeftBehindByATimedOutInvokeIsNotTakenForTheNext) {
  // The reply lands after the wait gave up but before the call left the map:
  // the event and the reader it leaves must not answer the next invoke.
  KXCmnPointer<KXCmnTPCall> call(newRequest(0, 0x0101, 1));
  call->setTimeout(100);
  EXPECT_EQ(m_connection->invoke(call, TRUE), KXCMN_TP_E_TIMEOUT);
  peerReceive();
  // Signals the event by hand, since the short moment described above cannot be hit reliably. The
  // next invoke has to clear the signal before it waits, or it would return without a reply.
  SetEvent(call->getReplyEvent());  // what the late reply leaves
  Pending pending;
  invokeAsync(pending, call);
  const Bytes request = peerReceive();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pending.done.load());
  peerSend(reply(readBe32(request, 4), 0, 0x0101, 1, S_FALSE));
  pending.thread.join();
  EXPECT_EQ(pending.result, S_OK);
  EXPECT_EQ(call->readReplyResult(), S_FALSE);
}

TEST_F(TPCallTest, DisconnectFailsEveryWaitingCallAtOnce) {
  KXCmnPointer<KXCmnTPCall> first(newRequest(0, 0x0101, 1));
  KXCmnPointer<KXCmnTPCall> second(newRequest(0, 0x0101, 2));
  Pending a;
  Pending b;
  invokeAsync(a, first);
  // Receiving each request proves that it was sent before the peer closes. Without this the invoke
  // might fail for lack of a socket, and the waking of a waiting call would go untested.
  peerReceive();
  invokeAsync(b, second);
  peerReceive();
  ::close(m_peer);
  m_peer = -1;
  // Well before the calls' 40-day time-out.
  a.thread.join();
  b.thread.join();
  EXPECT_EQ(a.result, E_FAIL);
  EXPECT_EQ(b.result, E_FAIL);
  EXPECT_EQ(m_client->closeReason.load(), KXCMN_SOCKET_CLOSED_BY_PEER);
  EXPECT_EQ(m_connection->getSocketData(), nullptr);
  EXPECT_EQ(m_connection->receiver().disconnects.load(), 1);
  // A call that failed in the disconnect can be invoked again and fails at once, because there is
  // no longer a socket.
  EXPECT_EQ(m_connection->invoke(first, TRUE), E_FAIL);
}

TEST_F(TPCallTest, BadLengthFromThePeerResetsTheSocket) {
  // The message is complete, 4 + 5 = 9 bytes as announced, but shorter than a header, so the reset
  // is due to the length and not to missing data.
  peerSend(be32(9) + Bytes(5, '\0'));
  ASSERT_TRUE(waitUntil([&] { return m_client->closedCount.load() == 1; }));
  EXPECT_EQ(m_client->closeReason.load(), KXCMN_SOCKET_CLOSE_RESET);
  EXPECT_EQ(m_connection->getSocketData(), nullptr);
  char byte;
  pollfd entry{m_peer, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, kMustHappenMs), 1);
  // An orderly close would make recv() return 0. The error ECONNRESET shows that the client really
  // aborted the connection.
  EXPECT_EQ(::recv(m_peer, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(TPCallTest, PeerRequestsReachTheReceiversAndUnknownOnesGetNotImplemented) {
  // Both requests go out in one send, and the replies are expected in the same order even though
  // one comes from the receiver and the other from the connection.
  peerSend(message(5, 0x99, 3, 4, 0, be32(123)) + message(6, 0x98, 0x0200, 1, 0));
  const Bytes taken = peerReceive();
  const Bytes refused = peerReceive();
  EXPECT_EQ(taken, be32(20) + be32(5) + be32(0x99) + be16(3) + "\x04\x01" + be32(S_OK));
  EXPECT_EQ(refused, be32(20) + be32(6) + be32(0x98) + be16(0x0200) + "\x01\x01" + be32(0x80004001));
  // The list is filled on the client's thread, so the test takes the receiver's lock before
  // reading it.
  std::lock_guard<std::mutex> guard(m_connection->receiver().lock);
  ASSERT_EQ(m_connection->receiver().requests.size(), 1u);
  EXPECT_EQ(m_connection->receiver().requests[0].body, be32(123));
}

// ---------------------------------------------------------------------------
// Credentials

TEST(TPCredentialsTest, KeyTextIsReadAsHexPairs) {
  // Missing and empty key texts are valid and give kind 1 with no bytes; text that cannot be read
  // gives kind 0, also without bytes, and keeps the user name. The blank, sign and "0x" rows
  // matter because strtoul-style parsing would accept such characters.
  struct Case {
    const wchar_t* text;
    WORD kind;
    Bytes key;
  } cases[] = {
      {L"00ff10Ab", 1, Bytes("\x00\xff\x10\xab", 4)},
      {L"", 1, {}},
      {nullptr, 1, {}},
      {L"abc", 0, {}},    // odd count
      {L"zz", 0, {}},     // not hexadecimal
      {L" f", 0, {}},     // a blank inside a pair
      {L"+f", 0, {}},     // a sign inside a pair
      {L"0x", 0, {}},
  };
  for (const Case& c : cases) {
    KXCmnPointer<KXCmnTPCredentials> credentials(new KXCmnTPCredentials(L"operator", c.text));
    EXPECT_EQ(credentials->getKind(), c.kind);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(credentials->getKey()), credentials->getKeyLength()), c.key);
    EXPECT_STREQ(credentials->getUserName().c_str(), L"operator");
  }
}

TEST(TPCredentialsTest, KeyTextOfTheLimitIsRefused) {
  // Two digits make a byte, so 0x1FFFE digits give 0xFFFF bytes, the most a WORD can count.
  // 0x20000 digits would give 0x10000, which a WORD would cut to 0.
  const std::wstring longest(0x1FFFE, L'a');
  const std::wstring tooLong(0x20000, L'a');
  BYTE* bytes = nullptr;
  WORD length = 0;
  ASSERT_TRUE(hexTextToBytes(longest.c_str(), &bytes, &length));
  EXPECT_EQ(length, 0xFFFF);
  // The caller owns the array. The pointer keeps its old value here, so the null check below shows
  // that a refusal overwrites it.
  delete[] bytes;
  EXPECT_FALSE(hexTextToBytes(tooLong.c_str(), &bytes, &length));
  EXPECT_EQ(bytes, nullptr);
}

TEST(TPCredentialsTest, OpeningRecordCarriesTheCredentialsAtTheirOffsets) {
  // The padding puts the name's DWORD length at 20, a multiple of four. The name takes 4 + 2
  // bytes, the key length follows at 26, and two key bytes end the record at 30. With kind 0 the
  // record stops after the WORD at 16, at 18 bytes.
  struct Case {
    const wchar_t* keyText;
    Bytes expected;  // the record from offset 0
  } cases[] = {
      // kind 1 at 16, two padding bytes, the name at 20, key length at 26, key at 28
      {L"0aFF", be32(30) + be32(0x54507631) + be16(1) + be16(0x8001) + be32(0) + be16(1) + Bytes(2, '\0') +
                    be32(2) + "op" + be16(2) + Bytes("\x0a\xff", 2)},
      // a key text that is not hexadecimal: kind 0, the WORD 0 alone
      {L"0aF", be32(18) + be32(0x54507631) + be16(1) + be16(0x8001) + be32(0) + be16(0)},
  };
  for (const Case& c : cases) {
    KXCmnPointer<KXCmnTPCredentials> credentials(new KXCmnTPCredentials(L"op", c.keyText));
    KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler());
    ASSERT_TRUE(writer->reset(216));
    KXCmnTPInitData init;
    init.protocol = KXCMN_TP_PROTOCOL;
    init.version = 1;
    init.flags = 0x8001;
    ASSERT_TRUE(marshalTPInitData(*writer, init));
    ASSERT_TRUE(marshalTPCredentials(*writer, credentials.get()));
    // The total is known only after everything is written, so it is taken first and then stored
    // over the field at offset 0.
    const DWORD length = writer->getLength();
    writer->setPosition(0);
    ASSERT_TRUE(writer->marshalDWORD(length));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(writer->getBuffer()), length), c.expected);
  }
  KXCmnPointer<KXCmnTP_Marshaler> writer(new KXCmnTP_Marshaler());
  ASSERT_TRUE(writer->reset(16));
  // Null credentials are allowed and write the same single WORD 0 as an unreadable key.
  ASSERT_TRUE(marshalTPCredentials(*writer, nullptr));
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(writer->getBuffer()), writer->getLength()), be16(0));
}

}  // namespace
