/*
 * Runs TQZHTTPClient against local HttpTestServer instances and checks the bytes it sends and the
 * callbacks it makes. GetURL starts a request, after which the tests poll UpdateStateIdle through
 * the server's PumpUntil until an awaited condition holds. The fixture's callbacks collect bodies
 * in Received and error texts in Errors, and tests that issue several requests clear these or
 * account for what is already there. Server connections are addressed by index in order of
 * arrival, and finished ones keep their place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "Platform/Exceptions.h"
#include "Platform/HttpGet.h"
#include "QZ_HTTPClient.h"

namespace {

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Client.FOnReceive = [this](const std::string& S) { Received.push_back(S); };
    Client.FOnError = [this](const std::string& S) { Errors.push_back(S); };
  }

  // Polls the client while the server runs, until aDone holds; the result is false when that never
  // happened. A test that called only the server would leave the client's transfer standing still.
  bool Pump(HttpTestServer& aServer, const std::function<bool()>& aDone) {
    return aServer.PumpUntil([this] { Client.UpdateStateIdle(); }, aDone);
  }
  // Waits for the aIndex-th connection to carry a complete request.
  HttpTestServer::Connection& AwaitRequest(HttpTestServer& aServer, size_t aIndex) {
    // GoogleTest's ASSERT macros return without a value, so a helper that returns a reference has
    // to use EXPECT.
    EXPECT_TRUE(Pump(aServer, [&] { return aServer.Count() > aIndex && aServer.At(aIndex).HasRequest(); }));
    return aServer.At(aIndex);
  }

  TQZHTTPClient Client;
  std::vector<std::string> Received;
  std::vector<std::string> Errors;
};

// Content-Length lets the client see the end of the body without the connection being closed, so a
// test can tell which side closed it.
std::string Reply(const std::string& aBody) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n\r\n" + aBody;
}

// Port 80 needs a privileged bind; a random address of 127/8 keeps parallel runs apart.
std::unique_ptr<HttpTestServer> ListenOnPort80() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string address = "127." + std::to_string(random() % 254 + 1) + "." +
                                std::to_string(random() % 256) + "." +
                                std::to_string(random() % 254 + 1);
    auto server = std::make_unique<HttpTestServer>(address, 80);
    if (server->Bound() || server->BindError() == EACCES) return server;
  }
  return nullptr;
}

}  // namespace

TEST_F(HTTPClientTest, SendsOnlyTheRequestLineAndTheHostOnAConnectionClosedAfterTheReply) {
  HttpTestServer withPort;
  ASSERT_TRUE(withPort.Bound());
  const std::unique_ptr<HttpTestServer> withoutPort = ListenOnPort80();
  ASSERT_TRUE(withoutPort);

  // Server is a reference because the cases share two servers, both of which outlive the vector.
  struct Case {
    HttpTestServer& Server;
    std::string URL;
    std::string Request;
  };
  const std::string portHost = "127.0.0.1:" + std::to_string(withPort.Port());
  std::vector<Case> cases = {
      {withPort, withPort.BaseURL() + "/a/b?x=1%20y",
       "GET /a/b?x=1%20y HTTP/1.1\r\nHost: " + portHost + "\r\n\r\n"},
      // A target must begin with "/": no path, or a bare query, asks for the root.
      {withPort, withPort.BaseURL(), "GET / HTTP/1.1\r\nHost: " + portHost + "\r\n\r\n"},
      {withPort, withPort.BaseURL() + "?x=1", "GET /?x=1 HTTP/1.1\r\nHost: " + portHost + "\r\n\r\n"},
      // Scheme, user and password are not used: plain HTTP, no credentials.
      {withPort, "https://user:secret@" + portHost + "/s",
       "GET /s HTTP/1.1\r\nHost: " + portHost + "\r\n\r\n"},
      {withPort, "ftp://" + portHost + "/f", "GET /f HTTP/1.1\r\nHost: " + portHost + "\r\n\r\n"},
  };
  // The port goes into the Host header only when it is not 80, given or not.
  if (withoutPort->Bound()) {
    const std::string host = withoutPort->Address();
    cases.push_back({*withoutPort, "http://" + host + "/serveradd.php?name=A",
                     "GET /serveradd.php?name=A HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
    cases.push_back({*withoutPort, "http://" + host + ":80/x",
                     "GET /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
    // https without a port still goes to 80; a port that is not a number means 80.
    cases.push_back({*withoutPort, "https://u:p@" + host + "/s",
                     "GET /s HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
    cases.push_back({*withoutPort, "http://" + host + ":http/x",
                     "GET /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  }
  for (const Case& c : cases) {
    Received.clear();
    Client.GetURL(c.URL);
    // Count() is read before the new connection has been accepted, so it is the index that
    // connection will get: 0 for the first case on a server, 1 for the second.
    HttpTestServer::Connection& connection = AwaitRequest(c.Server, c.Server.Count());
    EXPECT_EQ(connection.Received, c.Request);
    connection.Send(Reply("ok"));
    // Waiting for PeerClosed as well as the body gives the client time to send anything further,
    // which the second comparison of the request would then reveal.
    EXPECT_TRUE(Pump(c.Server, [&] { return !Received.empty() && connection.PeerClosed; }));
    EXPECT_EQ(Received, std::vector<std::string>{"ok"});
    EXPECT_EQ(connection.Received, c.Request) << "nothing follows the request";
  }
  EXPECT_EQ(Errors, std::vector<std::string>{});
  // The skip comes last so that the cases with an explicit port have been checked even where port
  // 80 is denied.
  if (!withoutPort->Bound()) GTEST_SKIP() << "binding port 80 is not permitted here";
}

TEST_F(HTTPClientTest, DeliversTheBodyOfEveryCompleteReplyWhateverItsStatus) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  using namespace std::string_literals;
  // Pieces lets a reply arrive split at awkward places: the chunked case breaks off inside a
  // five-byte chunk. Its second chunk holds a zero byte, so the literals need the s suffix to keep
  // their full length, and the body must come out as 12 bytes.
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;  // sent one after the other, the client polling between
    bool CloseAfter;                  // the body ends only when the server closes
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}, false, "not found"},
      {"empty", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, ""},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n",
        "7\r\n w\0rld!\r\n0\r\n\r\n"s},
       false, "hello w\0rld!"s},
      {"closed to end", {"HTTP/1.1 200 OK\r\n\r\nuntil the end"}, true, "until the end"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Received.clear();
    Client.GetURL(server.BaseURL() + "/body");
    HttpTestServer::Connection& connection = AwaitRequest(server, i);
    for (const std::string& piece : c.Pieces) {
      connection.Send(piece);
      // The piece has to leave the server's output buffer before the next is queued, otherwise the
      // two could go out as one.
      EXPECT_TRUE(Pump(server, [&] { return connection.Output.empty(); })) << c.Name;
    }
    // With neither a length nor chunks, only the close marks the end of the body, so the client
    // cannot deliver it earlier.
    if (c.CloseAfter) connection.Close();
    EXPECT_TRUE(Pump(server, [&] { return !Received.empty(); })) << c.Name;
    EXPECT_EQ(Received, std::vector<std::string>{c.Body}) << c.Name;
  }
  EXPECT_EQ(Errors, std::vector<std::string>{});
}

TEST_F(HTTPClientTest, ASecondRequestDropsTheFirstWithoutAnyCallback) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  Client.GetURL(server.BaseURL() + "/first");
  HttpTestServer::Connection& first = AwaitRequest(server, 0);
  // The first reply is already on its way when the second request starts.
  first.Send(Reply("first"));
  // Services the server without polling the client: the reply leaves the server while the client
  // has not yet had a chance to process it. Pumping here would deliver "first" and defeat the
  // test.
  server.Service();
  Client.GetURL(server.BaseURL() + "/second");
  HttpTestServer::Connection& second = AwaitRequest(server, 1);
  EXPECT_EQ(second.Received.substr(0, 19), "GET /second HTTP/1.");
  EXPECT_TRUE(Pump(server, [&] { return first.PeerClosed; })) << "the first connection is closed";
  second.Send(Reply("second"));
  EXPECT_TRUE(Pump(server, [&] { return !Received.empty(); }));
  EXPECT_EQ(Received, std::vector<std::string>{"second"});
  EXPECT_EQ(Errors, std::vector<std::string>{});
}

TEST_F(HTTPClientTest, ARefusedConnectionReportsCurlsTextFromThePoll) {
  // A port held by a socket that never listens refuses every connection, and no other
  // program can take it meanwhile.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for a free one on bind; getsockname then tells which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  // Receives no connection; it is only there because Pump needs a server to run.
  HttpTestServer idle;
  Client.GetURL("http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_EQ(Errors, std::vector<std::string>{}) << "nothing is reported inside GetURL";
  EXPECT_TRUE(Pump(idle, [&] { return !Errors.empty(); }));
  ASSERT_EQ(Errors.size(), 1u);
  // Curl puts the elapsed time after this prefix, and that varies from run to run, so the text is
  // compared in two parts around it.
  const std::string prefix = "Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after ";
  EXPECT_EQ(Errors[0].substr(0, prefix.size()), prefix) << Errors[0];
  EXPECT_NE(Errors[0].find("Couldn't connect to server"), std::string::npos) << Errors[0];
  EXPECT_EQ(Received, std::vector<std::string>{});
  ::close(holder);
}

TEST_F(HTTPClientTest, ABodyLongerThanTheBoundEndsTheRequestWithAnError) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  const std::string atBound(HTTP_MAX_BODY_SIZE, 'b');
  const std::string overBound = atBound + "!";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One byte over the bound gives 17 chunks: sixteen of 65536 bytes, announced as "10000" in
  // hexadecimal, and a last one holding just the "!".
  for (size_t at = 0; at < overBound.size(); at += 65536) {
    const std::string chunk = overBound.substr(at, 65536);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    chunked += size + chunk + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Reply;
    bool CloseAfter;
    std::vector<std::string> Received;
    std::vector<std::string> Errors;
  };
  const std::string tooLong = "Reply body longer than 1048576 bytes";
  // The bound itself is still allowed. The three longer replies cover a length known from the
  // header, a length that emerges chunk by chunk, and one that is known only at the close.
  const std::vector<Case> cases = {
      {"at the bound", Reply(atBound), false, {atBound}, {}},
      {"announced longer", Reply(overBound), false, {}, {tooLong}},
      {"chunked longer", chunked, false, {}, {tooLong}},
      {"closed after more", "HTTP/1.1 200 OK\r\n\r\n" + overBound, true, {}, {tooLong}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Received.clear();
    Errors.clear();
    Client.GetURL(server.BaseURL() + "/big");
    HttpTestServer::Connection& connection = AwaitRequest(server, i);
    connection.Send(c.Reply);
    if (c.CloseAfter) connection.Close();
    EXPECT_TRUE(Pump(server, [&] { return !Received.empty() || !Errors.empty(); })) << c.Name;
    EXPECT_EQ(Received.size(), c.Received.size()) << c.Name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing bodies of a megabyte each.
    EXPECT_TRUE(Received == c.Received) << c.Name;
    EXPECT_EQ(Errors, c.Errors) << c.Name;
  }
}

TEST_F(HTTPClientTest, APortThatIsNoPortRaisesARangeErrorAfterDroppingTheRequestInFlight) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  // The first value is one above the highest port, 65535, and the long ones do not fit in 32 bits.
  // Unlike a port that is no number at all, which means 80, these raise ERangeError.
  const std::vector<std::string> ports = {"65536", "-1", "99999999999", "-99999999999"};
  for (size_t i = 0; i < ports.size(); ++i) {
    Client.GetURL(server.BaseURL() + "/pending");
    HttpTestServer::Connection& pending = AwaitRequest(server, i);
    // A finished reply is waiting when the bad URL is given, so the test also shows that the old
    // request is dropped before the error is raised, not left to complete later.
    pending.Send(Reply("never delivered"));
    server.Service();
    EXPECT_THROW(Client.GetURL("http://127.0.0.1:" + ports[i] + "/x"), ERangeError) << ports[i];
    EXPECT_TRUE(Pump(server, [&] { return pending.PeerClosed; })) << ports[i];
  }
  // The condition never holds, so this pumps for its whole limit and gives a stray callback or
  // connection the chance to show up before the checks below.
  server.PumpUntil([this] { Client.UpdateStateIdle(); }, [] { return false; }, 100);
  EXPECT_EQ(server.Count(), ports.size()) << "no connection for a bad port";
  EXPECT_EQ(Received, std::vector<std::string>{});
  EXPECT_EQ(Errors, std::vector<std::string>{});
}

TEST_F(HTTPClientTest, AnErrorAfterPartOfTheBodyReportsOnlyTheErrorAndTheNextRequestStartsClean) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  Client.GetURL(server.BaseURL() + "/first");
  HttpTestServer::Connection& first = AwaitRequest(server, 0);
  first.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  EXPECT_TRUE(Pump(server, [&] { return first.Output.empty(); }));
  // Further polls let the client read "partial" before the reset arrives; a reset may discard
  // unread data, and then the case of a half-received body would not be tested.
  server.PumpUntil([this] { Client.UpdateStateIdle(); }, [] { return false; }, 50);
  // Closing with a zero linger time resets the connection: a receive error, not an end.
  const linger reset{1, 0};
  ::setsockopt(first.Fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(first.Fd);
  // The descriptor was closed behind the server's back. The system may reuse its number for the
  // next connection, so it must not stay in this one.
  first.Fd = -1;
  EXPECT_TRUE(Pump(server, [&] { return !Errors.empty(); }));
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_NE(Errors[0].find("Connection reset by peer"), std::string::npos) << Errors[0];
  EXPECT_EQ(Received, std::vector<std::string>{});

  Client.GetURL(server.BaseURL() + "/second");
  HttpTestServer::Connection& second = AwaitRequest(server, 1);
  second.Send(Reply("whole"));
  EXPECT_TRUE(Pump(server, [&] { return !Received.empty(); }));
  EXPECT_EQ(Received, std::vector<std::string>{"whole"});
  // Still one error, the one from the first request. The body "whole" without "partial" in front
  // shows that the buffer was emptied.
  EXPECT_EQ(Errors.size(), 1u);
}

TEST(HTTPClient, WithoutCallbacksRequestsStillCompleteAndADestroyedClientClosesItsConnection) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  auto client = std::make_unique<TQZHTTPClient>();
  // Looks through the client pointer on each call, so it must not be used after client.reset();
  // the last wait passes an empty poll for that reason.
  auto poll = [&] { client->UpdateStateIdle(); };
  client->GetURL(server.BaseURL() + "/a");
  ASSERT_TRUE(server.PumpUntil(poll, [&] { return server.Count() == 1 && server.At(0).HasRequest(); }));
  server.At(0).Send(Reply("dropped"));
  EXPECT_TRUE(server.PumpUntil(poll, [&] { return server.At(0).PeerClosed; }))
      << "the completed request's connection is closed";

  client->GetURL(server.BaseURL() + "/b");
  ASSERT_TRUE(server.PumpUntil(poll, [&] { return server.Count() == 2 && server.At(1).HasRequest(); }));
  client.reset();
  EXPECT_TRUE(server.PumpUntil([] {}, [&] { return server.At(1).PeerClosed; }));
}
