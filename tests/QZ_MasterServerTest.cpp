#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "QZ_MasterServer.h"

TEST(MasterServer, TheAnnouncementGoesToTheScriptUnderTheBaseAddress) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  TQZMasterServer master(server.BaseURL() + "/games/master/");
  std::vector<std::string> errors;
  master.FOnError = [&](const std::string& S) { errors.push_back(S); };

  master.AnnounceServer("Vesk Morvik Server", "56789", 0, 200);
  ASSERT_TRUE(server.PumpUntil([&] { master.UpdateStateIdle(); },
                               [&] { return server.Count() == 1 && server.At(0).HasRequest(); }));
  EXPECT_EQ(server.At(0).Received,
            "GET /games/master/serveradd.php?name=Vesk%20Morvik%20Server&port=56789"
            "&playercount=0&ttl=200&rev=r3392&coderev=r3728 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n");
  // The master server's answer is never looked at, and it is no error.
  server.At(0).Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
  EXPECT_TRUE(server.PumpUntil([&] { master.UpdateStateIdle(); }, [&] { return server.At(0).PeerClosed; }));
  EXPECT_EQ(errors, std::vector<std::string>{});
}
