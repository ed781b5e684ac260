#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "Platform/HttpGet.h"

TEST(HttpGet, AServerClosingBeforeTheReplyIsCompleteEndsTheRequestWithoutAnEvent) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  struct Case {
    const char* Name;
    std::string Reply;
  };
  const std::vector<Case> cases = {
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhalf"},
      {"before any reply", ""},
  };
  THttpGet get;
  std::string body;
  std::vector<std::string> events;
  get.OnInput = [&](THttpGet&, const char* aBuffer, int32_t aSize) {
    body.append(aBuffer, aSize);
    return aSize;
  };
  get.OnDoneInput = [&](THttpGet&) { events.push_back("done"); };
  get.OnError = [&](const std::string& aMsg, THttpGet&) { events.push_back("error " + aMsg); };
  get.Host = "127.0.0.1";
  get.Port = server.Port();
  get.URI = "/cut";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    body.clear();
    get.SendRequest();
    EXPECT_TRUE(server.PumpUntil([&] { get.CallAction(); },
                                 [&] { return server.Count() > i && server.At(i).HasRequest(); }))
        << c.Name;
    server.At(i).Send(c.Reply);
    server.At(i).Close();
    EXPECT_TRUE(server.PumpUntil([&] { get.CallAction(); }, [&] { return !get.Active(); })) << c.Name;
    EXPECT_EQ(body, c.Reply.empty() ? "" : "half") << c.Name;
  }
  EXPECT_EQ(events, std::vector<std::string>{});
}
