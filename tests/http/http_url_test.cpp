// SPDX-License-Identifier: MIT
// URL splitting, path encoding and the exact request texts.
#include "http/http_url.h"

#include <gtest/gtest.h>

#include "http/scripted_server.h"

namespace brelvane {
namespace {

// URL, then "user info|host|directory|file|request path" (encoded, without
// the leading "/" of the request line).
const std::pair<const char*, const char*> kSplitCases[] = {
    {"http://user:pw@mirror.example:8080/a/b/file.bin",
     "user:pw|mirror.example:8080|a/b/|file.bin|a/b//file.bin"},
    {"http://mirror.example", "|mirror.example|||"},
    {"http://mirror.example/", "|mirror.example|||"},
    {"http://mirror.example/file.bin", "|mirror.example||file.bin|/file.bin"},
    {"http://mirror.example/dir/", "|mirror.example|dir/||dir/"},
    {"mirror.example:81/x/y", "|mirror.example:81|x/|y|x//y"},
    {"http://h/q?name=a&b=c d", "|h||q?name=a&b=c d|/q?name=a%26b=c%20d"},
    {"http://h/a%20b~c+d", "|h||a%20b~c+d|/a%2520b%7Ec%2Bd"},
    // GBK bytes of two Chinese characters.
    {"http://h/\xD6\xD0\xCE\xC4.bin", "|h||\xD6\xD0\xCE\xC4.bin|/%D6%D0%CE%C4.bin"},
    // Whenever the scheme text appears, the first seven characters go.
    {"xhttp://h/f", "||h/|f|h//f"},
    // An "@" in the path is path: it never moves the request to another host.
    {"http://h/p@q/r", "|h|p@q/|r|p%40q//r"},
};

TEST(HttpUrlTest, SplitsUrlsEncodesRequestPathsAndResolvesRedirects) {
  for (const auto& [url, expected] : kSplitCases) {
    const HttpUrlParts parts = SplitUrl(url);
    EXPECT_EQ(parts.user_info + "|" + parts.host + "|" + parts.directory + "|" + parts.file + "|" +
                  EncodeRequestPath(parts),
              expected)
        << url;
  }
  // Unreserved characters are kept and every other byte encoded.
  HttpUrlParts parts;
  for (int c = 1; c < 256; ++c) parts.directory += static_cast<char>(c);
  const std::string encoded = EncodeRequestPath(parts);
  const size_t kept = 26 * 2 + 10 + 6;  // letters, digits, "-_./?="
  EXPECT_EQ(encoded.size(), kept + (255 - kept) * 3);
  EXPECT_NE(encoded.find("%1F%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-./0123456789%3A%3B%3C=%3E?%40ABC"),
            std::string::npos);
  EXPECT_NE(encoded.find("Z%5B%5C%5D%5E_%60a"), std::string::npos);
  EXPECT_NE(encoded.find("z%7B%7C%7D%7E%7F%80"), std::string::npos);
  EXPECT_EQ(encoded.substr(encoded.size() - 3), "%FF");

  HttpUrlParts current = SplitUrl("http://u:p@mirror:8080/dir/file");
  EXPECT_EQ(ResolveRedirect(current, "http://other/x"), "http://other/x");
  EXPECT_EQ(ResolveRedirect(current, "/moved/file"), "http://u:p@mirror:8080/moved/file");
  EXPECT_EQ(ResolveRedirect(current, "//cdn:81/f"), "http://cdn:81/f");
  // Anything else is split as it stands, host first.
  EXPECT_EQ(ResolveRedirect(current, "cdn/f"), "cdn/f");
  EXPECT_EQ(ResolveRedirect(SplitUrl("http://mirror/f"), "/g"), "http://mirror/g");
}

// Host and port, range values and Base64 (RFC 4648 vectors).
TEST(HttpUrlTest, SplitsHostPortFormatsRangesAndEncodesBase64) {
  std::string name;
  uint16_t port = 0;
  for (const auto& [host, want] :
       {std::pair<const char*, const char*>{"mirror", "mirror 80"}, {"127.0.0.1:65535", "127.0.0.1 65535"},
        {"", ""}, {":80", ""}, {"h:", ""}, {"h:0", ""}, {"h:65536", ""}, {"h:8x", ""}, {"h:123456", ""},
        {"h:-1", ""}}) {
    const bool ok = SplitHostPort(host, &name, &port);
    EXPECT_EQ(ok ? name + " " + std::to_string(port) : "", want) << host;
  }
  EXPECT_EQ(FormatRangeValue(0, kHttpOpenEnd), "0-");
  EXPECT_EQ(FormatRangeValue(0, 0), "0-0");
  EXPECT_EQ(FormatRangeValue(0x100000000ull, 0x1FFFFFFFFull), "4294967296-8589934591");
  for (const auto& [text, encoded] :
       {std::pair<std::string, std::string>{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"}}) {
    EXPECT_EQ(Base64Encode(text), encoded);
  }
}

// The exact request texts, and the refusal of one that would not fit the
// request buffer.
TEST(HttpUrlTest, FormatsTheExactGetAndPostTextsWithinTheBuffer) {
  std::string text;
  ASSERT_TRUE(FormatGetRequest("a/b//file.bin", "mirror:8080", 1048576, kHttpOpenEnd, &text));
  EXPECT_EQ(text,
            "GET /a/b//file.bin HTTP/1.1\r\nHost: mirror:8080\r\nAccept: */*\r\nPragma: no-cache\r\n"
            "Cache-Control: no-cache\r\nReferer: http://mirror:8080/\r\nRange: bytes=1048576-\r\n"
            "Connection: Keep-Alive\r\n\r\n");
  const std::string fits(kRequestBufferBytes - 1 - test::ExpectedGet("", "h", "0-99").size(), 'p');
  ASSERT_TRUE(FormatGetRequest(fits, "h", 0, 99, &text));
  EXPECT_EQ(text, test::ExpectedGet(fits, "h", "0-99"));
  EXPECT_FALSE(FormatGetRequest(fits + "p", "h", 0, 99, &text));
  ASSERT_TRUE(FormatGetRequest("", "h", 0, 99, &text));
  EXPECT_EQ(text.substr(0, 16), "GET / HTTP/1.1\r\n");

  HttpUrlParts parts = SplitUrl("http://admin:secret@router:5000/ctl/IPConn");
  ASSERT_TRUE(FormatPostRequest(EncodeRequestPath(parts), parts, "text/xml", "<x/>", &text));
  EXPECT_EQ(text,
            "POST /ctl//IPConn HTTP/1.1\r\nHost: router:5000\r\nAuthorization: Basic "
            "YWRtaW46c2VjcmV0\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n"
            "Content-Type: text/xml\r\n\r\n<x/>");
  parts = SplitUrl("http://router/");
  ASSERT_TRUE(FormatPostRequest(EncodeRequestPath(parts), parts, "a/b", "", &text));
  EXPECT_NE(text.find("\r\nAuthorization: Basic \r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n"),
            std::string::npos);
  EXPECT_FALSE(FormatPostRequest("x", parts, "t", std::string(kRequestBufferBytes, 'b'), &text));
}

}  // namespace
}  // namespace brelvane
