// SPDX-License-Identifier: MIT
// URL splitting, path encoding and the exact request texts.
#include "http/http_url.h"

#include <gtest/gtest.h>

#include "http/scripted_server.h"

namespace brelvane {
namespace {

struct SplitCase {
  const char* url;
  const char* user_info;
  const char* host;
  const char* directory;
  const char* file;
  const char* request_path;  // encoded, without the leading "/" of the request line
};

const SplitCase kSplitCases[] = {
    {"http://user:pw@mirror.example:8080/a/b/file.bin", "user:pw", "mirror.example:8080", "a/b/",
     "file.bin", "a/b//file.bin"},
    {"http://mirror.example", "", "mirror.example", "", "", ""},
    {"http://mirror.example/", "", "mirror.example", "", "", ""},
    {"http://mirror.example/file.bin", "", "mirror.example", "", "file.bin", "/file.bin"},
    {"http://mirror.example/dir/", "", "mirror.example", "dir/", "", "dir/"},
    {"mirror.example:81/x/y", "", "mirror.example:81", "x/", "y", "x//y"},
    {"http://h/q?name=a&b=c d", "", "h", "", "q?name=a&b=c d", "/q?name=a%26b=c%20d"},
    {"http://h/a%20b~c+d", "", "h", "", "a%20b~c+d", "/a%2520b%7Ec%2Bd"},
    // GBK bytes of two Chinese characters.
    {"http://h/\xD6\xD0\xCE\xC4.bin", "", "h", "", "\xD6\xD0\xCE\xC4.bin", "/%D6%D0%CE%C4.bin"},
    // Whenever the scheme text appears, the first seven characters go.
    {"xhttp://h/f", "", "", "h/", "f", "h//f"},
    // An "@" in the path is path: it never moves the request to another host.
    {"http://h/p@q/r", "", "h", "p@q/", "r", "p%40q//r"},
};

TEST(HttpUrlTest, SplitsUrlsAndEncodesRequestPaths) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.url);
    HttpUrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.user_info, c.user_info);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.directory, c.directory);
    EXPECT_EQ(parts.file, c.file);
    EXPECT_EQ(EncodeRequestPath(parts), c.request_path);
  }
}

TEST(HttpUrlTest, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
  HttpUrlParts parts;
  parts.directory = "AZaz09-_./?=";
  EXPECT_EQ(EncodeRequestPath(parts), "AZaz09-_./?=");
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  parts.directory = all;
  std::string encoded = EncodeRequestPath(parts);
  size_t kept = 26 * 2 + 10 + 6;
  EXPECT_EQ(encoded.size(), kept + (255 - kept) * 3);
  EXPECT_NE(encoded.find("%FF"), std::string::npos);
  EXPECT_NE(encoded.find("%25"), std::string::npos);
  EXPECT_EQ(encoded.find("%ff"), std::string::npos);
}

TEST(HttpUrlTest, SplitsHostAndPort) {
  std::string name;
  uint16_t port = 0;
  ASSERT_TRUE(SplitHostPort("mirror", &name, &port));
  EXPECT_EQ(name, "mirror");
  EXPECT_EQ(port, 80);
  ASSERT_TRUE(SplitHostPort("127.0.0.1:65535", &name, &port));
  EXPECT_EQ(name, "127.0.0.1");
  EXPECT_EQ(port, 65535);
  for (const char* bad : {"", ":80", "h:", "h:0", "h:65536", "h:8x", "h:123456", "h:-1"}) {
    EXPECT_FALSE(SplitHostPort(bad, &name, &port)) << bad;
  }
}

TEST(HttpUrlTest, EncodesBase64AsRfc4648AndFormatsRanges) {
  EXPECT_EQ(FormatRangeValue(0, kHttpOpenEnd), "0-");
  EXPECT_EQ(FormatRangeValue(0, 0), "0-0");
  EXPECT_EQ(FormatRangeValue(0x100000000ull, 0x1FFFFFFFFull), "4294967296-8589934591");
  for (const auto& [text, encoded] :
       {std::pair<std::string, std::string>{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"}, {"\xFB\xFF\xBF", "+/+/"}}) {
    EXPECT_EQ(Base64Encode(text), encoded);
  }
}

TEST(HttpUrlTest, FormatsTheExactGetText) {
  std::string text;
  ASSERT_TRUE(FormatGetRequest("a/b//file.bin", "mirror:8080", 1048576, kHttpOpenEnd, &text));
  EXPECT_EQ(text,
            "GET /a/b//file.bin HTTP/1.1\r\n"
            "Host: mirror:8080\r\n"
            "Accept: */*\r\n"
            "Pragma: no-cache\r\n"
            "Cache-Control: no-cache\r\n"
            "Referer: http://mirror:8080/\r\n"
            "Range: bytes=1048576-\r\n"
            "Connection: Keep-Alive\r\n"
            "\r\n");
  ASSERT_TRUE(FormatGetRequest("", "h", 0, 99, &text));
  EXPECT_EQ(text, test::ExpectedGet("", "h", "0-99"));
  EXPECT_EQ(text.substr(0, 16), "GET / HTTP/1.1\r\n");
}

TEST(HttpUrlTest, FormatsTheExactPostText) {
  std::string text;
  HttpUrlParts parts = SplitUrl("http://admin:secret@router:5000/ctl/IPConn");
  ASSERT_TRUE(FormatPostRequest(EncodeRequestPath(parts), parts, "text/xml", "<x/>", &text));
  EXPECT_EQ(text,
            "POST /ctl//IPConn HTTP/1.1\r\n"
            "Host: router:5000\r\n"
            "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 4\r\n"
            "Content-Type: text/xml\r\n"
            "\r\n"
            "<x/>");
  parts = SplitUrl("http://router/");
  ASSERT_TRUE(FormatPostRequest(EncodeRequestPath(parts), parts, "a/b", "", &text));
  EXPECT_NE(text.find("\r\nAuthorization: Basic \r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST(HttpUrlTest, RefusesRequestsLargerThanTheRequestBuffer) {
  std::string text;
  const size_t fixed = test::ExpectedGet("", "h", "0-").size();
  std::string fits(kRequestBufferBytes - 1 - fixed, 'p');
  ASSERT_TRUE(FormatGetRequest(fits, "h", 0, kHttpOpenEnd, &text));
  EXPECT_EQ(text.size(), kRequestBufferBytes - 1);
  EXPECT_FALSE(FormatGetRequest(fits + "p", "h", 0, kHttpOpenEnd, &text));

  HttpUrlParts parts = SplitUrl("http://h/x");
  EXPECT_FALSE(FormatPostRequest("x", parts, "t", std::string(kRequestBufferBytes, 'b'), &text));
}

TEST(HttpUrlTest, ResolvesRedirectLocations) {
  HttpUrlParts current = SplitUrl("http://u:p@mirror:8080/dir/file");
  EXPECT_EQ(ResolveRedirect(current, "http://other/x"), "http://other/x");
  EXPECT_EQ(ResolveRedirect(current, "/moved/file"), "http://u:p@mirror:8080/moved/file");
  EXPECT_EQ(ResolveRedirect(current, "//cdn:81/f"), "http://cdn:81/f");
  // Anything else is split as it stands, host first.
  EXPECT_EQ(ResolveRedirect(current, "cdn/f"), "cdn/f");
  current = SplitUrl("http://mirror/f");
  EXPECT_EQ(ResolveRedirect(current, "/g"), "http://mirror/g");
}

}  // namespace
}  // namespace brelvane
