/*
 * Table-driven checks of URL escaping, occurrence search and URL splitting. The ParseURL cases
 * also cover relative addresses, which are resolved against a base that the caller passes in
 * through the path argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "URLUtils.h"

TEST(URLEncode, KeepsOnlyDigitsAndLettersAndEscapesEveryOtherByte) {
  EXPECT_EQ(URLEncode(""), "");
  EXPECT_EQ(URLEncode("r3392"), "r3392");
  EXPECT_EQ(URLEncode("Vesk Morvik Server"), "Vesk%20Morvik%20Server");
  EXPECT_EQ(URLEncode("-5"), "%2D5");
  EXPECT_EQ(URLEncode("a&b=c"), "a%26b%3Dc");
  EXPECT_EQ(URLEncode("-._~+/"), "%2D%2E%5F%7E%2B%2F");
  // The explicit length keeps the zero byte, which would otherwise end the string. Bytes from 0x80
  // up must come out as two hex digits, without sign extension.
  EXPECT_EQ(URLEncode(std::string("\xE9\x00\xFF", 3)), "%E9%00%FF");
  EXPECT_EQ(URLEncode("AZaz09"), "AZaz09");
}

TEST(PosN, FindsTheNthOccurrenceFromEitherEnd) {
  struct Case {
    const char* S;
    const char* T;
    int32_t Count;
    int32_t Expected;
  };
  // Positions are 1-based and occurrences may overlap: "aa" is found in "aaaa" at 1, 2 and 3. When
  // counting from the left runs out, the result is the text's length plus the number still
  // missing: "xaxaxa" has three "a", so a count of 4 gives 6 + 1 = 7 and 5 gives 8. Counting from
  // the right, or a count of 0, gives 0 instead.
  const std::vector<Case> cases = {
      {"a", "xaxaxa", 1, 2},  {"a", "xaxaxa", 3, 6},  {"a", "xaxaxa", 4, 7},
      {"a", "xaxaxa", 5, 8},  {"a", "xaxaxa", -1, 6}, {"a", "xaxaxa", -2, 4},
      {"a", "xaxaxa", -3, 2}, {"a", "xaxaxa", -4, 0}, {"a", "xaxaxa", 0, 0},
      {"aa", "aaaa", 2, 2},   {"aa", "aaaa", 3, 3},   {"aa", "aaaa", -2, 2},
      {"aa", "aaaa", -3, 1},  {"q", "abc", 1, 4},     {"q", "abc", -1, 0},
      {"", "abc", 2, 5},      {"", "abc", -1, 0},     {"abcd", "abc", 1, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PosN(c.S, c.T, c.Count), c.Expected) << c.S << " in " << c.T << " count " << c.Count;
}

TEST(ParseURL, SplitsEveryExampleAddress) {
  struct Case {
    std::string URL, Base, Proto, User, Pass, Host, Port, Path;
  };
  const std::vector<Case> cases = {
      {"http://srv:8080/a/b?x=1", "", "http", "", "", "srv", "8080", "/a/b?x=1"},
      {"http://srv/serveradd.php?name=A%20B", "", "http", "", "", "srv", "",
       "/serveradd.php?name=A%20B"},
      {"HTTP://Srv/X", "", "http", "", "", "Srv", "", "/X"},
      {"svn+ssh://srv/p", "", "svn+ssh", "", "", "srv", "", "/p"},
      {"http://srv", "", "http", "", "", "srv", "", ""},
      {"http://srv?x=1", "", "http", "", "", "srv", "", "?x=1"},
      {"http://srv:/x", "", "http", "", "", "srv", "", "/x"},
      {"http://u@srv", "", "http", "u", "", "srv", "", ""},
      {"srv:8080/x", "", "", "", "", "srv", "8080", "/x"},
      {"srv/x?u=a://b", "", "http", "", "", "srv", "", "/x?u=a://b"},
      {"/x?y=1", "", "http", "", "", "", "", "/x?y=1"},
      {"/", "", "http", "", "", "", "", ""},
      {"//srv/x", "", "http", "", "", "", "", "/srv/x"},
      {"http:/x", "", "http", "", "", "", "", "/x"},
      {"mailto:u@srv", "", "mailto", "u", "", "srv", "", ""},
      {"./x", "/a/b/c.php", "", "", "", "", "", "/a/b/x"},
      {"./x", "", "", "", "", "", "", "/x"},
      {"./x", "abc", "", "", "", "", "", "/x"},
      {"../x", "/a/b/c.php", "", "", "", "", "", "/a/x"},
      {"../x", "/a/b/", "", "", "", "", "", "/a/x"},
      {"../../x", "/a/b/c.php", "", "", "", "", "", "/x"},
      {"../../../x", "/a/b/c.php", "", "", "", "", "", "/x"},
      {"x", "", "", "", "", "x", "", ""},
      // The password runs from the first ":" of the user information to the last "@".
      {"http://user:pa:ss@wo@rd@srv.example:8080/p?q", "", "http", "user", "pa:ss@wo@rd",
       "srv.example", "8080", "/p?q"},
      {"http://u:p@srv/x", "", "http", "u", "p", "srv", "", "/x"},
      {"http://[::1]:80/x", "", "http", "", "", "[::1]", "80", "/x"},
      // The base serves relative addresses only; every other address discards it.
      {"http://srv/x", "/a/b/c.php", "http", "", "", "srv", "", "/x"},
      {"", "/a/b/c.php", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Stale values in every output must not survive.
    std::string proto = "stale", user = "stale", pass = "stale", host = "stale", port = "stale";
    // The path argument works both ways: it holds the base on entry and the resulting path on
    // return, so it starts from the base rather than from a stale marker.
    std::string path = c.Base;
    ParseURL(c.URL, proto, user, pass, host, port, path);
    // Comparing the six parts as one vector shows them together when a case fails.
    EXPECT_EQ(std::vector<std::string>({proto, user, pass, host, port, path}),
              std::vector<std::string>({c.Proto, c.User, c.Pass, c.Host, c.Port, c.Path}))
        << c.URL << " against base \"" << c.Base << "\"";
  }
}

TEST(ParseURL, SchemeCharactersAreLowerCaseDigitsAndThreeMarks) {
  std::string members;
  for (int c = 0; c < 256; ++c)
    if (URIProtocolSchemeAllowedChars.test(c)) members += static_cast<char>(c);
  EXPECT_EQ(members, "+-.0123456789abcdefghijklmnopqrstuvwxyz");
}
