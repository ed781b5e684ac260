#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "Platform/HttpGet.h"

namespace {
// The component against a scripted loopback server, recording the body and every event.
class HttpGet : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Bound());
    Get.OnInput = [this](THttpGet&, const char* aBuffer, int32_t aSize) {
      Body.append(aBuffer, aSize);
      return aSize;
    };
    Get.OnDoneInput = [this](THttpGet&) { Events.push_back("done " + Body); };
    Get.OnError = [this](const std::string& aMsg, THttpGet&) {
      // Only the system's part of a reset's text: curl words the rest itself.
      const size_t reset = aMsg.find("Connection reset by peer");
      Events.push_back("error " + (reset == std::string::npos ? aMsg : aMsg.substr(reset)));
    };
    Get.Host = "127.0.0.1";
    Get.Port = Server.Port();
  }
  bool Pump(const std::function<bool()>& aDone, int aMaxMs = 5000) {
    return Server.PumpUntil([this] { Get.CallAction(); }, aDone, aMaxMs);
  }
  // Starts a request for aURI and waits until it has reached the server; returns its connection.
  HttpTestServer::Connection& Request(const std::string& aURI) {
    Body.clear();
    Events.clear();
    Get.URI = aURI;
    Get.SendRequest();
    const size_t index = Server.Count();
    EXPECT_TRUE(Pump([&] { return Server.Count() > index && Server.At(index).HasRequest(); })) << aURI;
    return Server.At(index);
  }

  HttpTestServer Server;
  THttpGet Get;
  std::string Body;
  std::vector<std::string> Events;
};
}  // namespace

TEST_F(HttpGet, AServerClosingBeforeTheReplyIsCompleteEndsTheRequestWithoutAnEvent) {
  struct Case {
    const char* Name;
    std::string Reply;
  };
  const std::vector<Case> cases = {
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhalf"},
      {"before any reply", ""},
  };
  for (const Case& c : cases) {
    HttpTestServer::Connection& connection = Request("/cut");
    connection.Send(c.Reply);
    connection.Close();
    EXPECT_TRUE(Pump([&] { return !Get.Active(); })) << c.Name;
    EXPECT_EQ(Body, c.Reply.empty() ? "" : "half") << c.Name;
    EXPECT_EQ(Events, std::vector<std::string>{}) << c.Name;
  }
}

// The component undoes chunked coding alone: a reply with any other transfer coding, known to
// curl or not, or with a broken chunked body ends the request without an event; identity is no
// coding and leaves the body as it is. A reset connection and a body over the bound still
// report their errors.
TEST_F(HttpGet, RepliesItCannotAcceptEndTheRequestSilentlyWhileFailuresKeepTheirErrors) {
  using namespace std::string_literals;
  const std::string gzipHello = "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xCB\x48\xCD\xC9\xC9\x07\x00\x86\xA6\x10\x36\x05\x00\x00\x00"s;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  enum class End { Open, Close, Reset };
  struct Case {
    const char* Name;
    std::string Reply;
    End Ending;
    std::vector<std::string> Events;
  };
  const std::vector<Case> cases = {
      {"unknown coding", ok + "Transfer-Encoding: foo\r\n\r\nabc", End::Close, {}},
      {"broken chunk", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", End::Open, {}},
      {"invalid gzip", ok + "Transfer-Encoding: gzip\r\n\r\nnot gzip at all", End::Close, {}},
      {"valid gzip", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n19\r\n" + gzipHello + "\r\n0\r\n\r\n", End::Open, {}},
      {"gzip alone", ok + "Transfer-Encoding: gzip\r\n\r\n" + gzipHello, End::Close, {}},
      {"chunked in any case", ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", End::Open, {"done hello"}},
      // Identity removes nothing: the body comes as it is, up to the close.
      {"identity", ok + "Transfer-Encoding: identity\r\n\r\nhello", End::Close, {"done hello"}},
      {"identity in any case", ok + "Transfer-Encoding: Identity\r\n\r\nhello", End::Close, {"done hello"}},
      {"identity before chunked", ok + "Transfer-Encoding: identity, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       End::Open, {"done hello"}},
      {"identity beside another coding", ok + "Transfer-Encoding: identity, foo\r\n\r\nabc", End::Close, {}},
      {"reset", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", End::Reset, {"error Connection reset by peer"}},
      {"over the bound", ok + "Content-Length: 1048577\r\n\r\n" + std::string(HTTP_MAX_BODY_SIZE + 1, 'b'), End::Open,
       {"error Reply body longer than 1048576 bytes"}},
  };
  for (const Case& c : cases) {
    HttpTestServer::Connection& connection = Request("/hostile");
    connection.Send(c.Reply);
    if (c.Ending == End::Close) connection.Close();
    if (c.Ending == End::Reset) {
      EXPECT_TRUE(Pump([&] { return connection.Output.empty(); })) << c.Name;
      Pump([] { return false; }, 50);
      // A zero linger time makes the close a reset.
      const linger reset{1, 0};
      ::setsockopt(connection.Fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(connection.Fd);
      connection.Fd = -1;
    }
    EXPECT_TRUE(Pump([&] { return !Get.Active(); })) << c.Name;
    EXPECT_EQ(Events, c.Events) << c.Name;
  }
}
