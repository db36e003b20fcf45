// SPDX-License-Identifier: MIT
// The response-header parser: every case is fed whole, split in two at every
// byte boundary, and one byte at a time, and must give the same answer.
// Also URL splitting, path encoding and the exact request texts.
#include <gtest/gtest.h>

#include "http/http_response_parser.h"
#include "http/http_url.h"
#include "http/scripted_server.h"

namespace brelvane {
namespace {

using State = HttpResponseParser::State;
using Error = HttpResponseParser::Error;

struct ParseCase {
  const char* name;
  std::string input;   // header and possibly the start of a body
  // "[<state> ]<status>|<Content-Length>|<close>|<Location>|<Content-Range first>", without a state
  // when complete; "-" for a length or range that is absent.
  std::string expected;
  std::string body{};  // what follows the header (empty when incomplete)
};

const std::vector<ParseCase>& Cases() {
  static const std::vector<ParseCase> cases = {
      {"partial content",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 65536\r\n"
       "Content-Range: bytes 0-65535/100000\r\nConnection: Keep-Alive\r\n\r\nBODY",
       "206|65536|0||0", "BODY"},
      {"names are case-sensitive",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\nlocation: /x\r\n\r\n", "200|-|0||-"},
      {"close with blanks around it", "HTTP/1.1 200 OK\r\nConnection: \t close \t\r\n\r\n", "200|-|1||-"},
      {"close value is case-sensitive", "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", "200|-|0||-"},
      {"value read at a fixed distance from the name",
       "HTTP/1.1 200 OK\r\nConnection:close\r\nContent-Length:12345\r\n\r\n", "200|2345|0||-"},
      {"blanks before the length", "HTTP/1.1 200 OK\r\nContent-Length:    77\r\n\r\n", "200|77|0||-"},
      {"overflowing length (none)", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "200|-|0||-"},
      {"length without digits", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", "200|0|0||-"},
      {"last one wins", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Content-Length: 2\r\n\r\n", "200|2|0||-"},
      {"location kept untrimmed", "HTTP/1.1 302 Found\r\nLocation:  /two \r\n\r\n", "302|-|0| /two |-"},
      {"absolute location", "HTTP/1.1 301 Moved\r\nLocation: http://h:1/x\r\n\r\n<html>",
       "301|-|0|http://h:1/x|-", "<html>"},
      {"bare line feeds", "HTTP/1.0 302 Found\nLocation: http://a/b\n\nrest", "302|-|0|http://a/b|-", "rest"},
      {"header ends at a line starting with a carriage return", "HTTP/1.1 200 OK\r\nA: b\r\n\rjunk\nBODY",
       "200|-|0||-", "BODY"},
      {"folded lines are lines of their own", "HTTP/1.1 301 Moved\r\nLocation:\r\n http://folded/\r\n\r\n",
       "301|-|0||-"},
      {"short status", "HTTP/1.1 20\r\n\r\n", "20|-|0||-"},
      {"status line without a space", "garbage\r\n\r\nx", "|-|0||-", "x"},
      {"empty first line ends it", "\r\nHTTP/1.1 200 OK\r\n\r\n", "|-|0||-", "HTTP/1.1 200 OK\r\n\r\n"},
      {"names match anywhere in a line",
       "HTTP/1.1 302 Found\r\nContent-Location: /c\r\nProxy-Connection: close\r\n\r\n", "302|-|1|/c|-"},
      {"content range from the middle",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1048576-2097151/5000000\r\nContent-Length: 1048576\r\n"
       "\r\n", "206|1048576|0||1048576"},
      {"unsatisfied range", "HTTP/1.1 416 Range\r\nContent-Range: bytes */5000\r\n\r\n", "416|-|0||-"},
      {"incomplete header", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "header 200|5|0||-"},
      {"incomplete status line", "HTTP/1.1 200 O", "status |-|0||-"},
  };
  return cases;
}

// Feeds `c.input` in the pieces that `cuts` (ascending positions) make and
// checks the outcome.
void FeedInPiecesAndCheck(const ParseCase& c, const std::vector<size_t>& cuts) {
  HttpResponseParser parser;
  size_t consumed = 0, begin = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(c.input.size());
  for (size_t end : ends) {
    consumed += parser.Feed(c.input.data() + begin, end - begin);
    begin = end;
  }
  const HttpResponseInfo& info = parser.info();
  const auto optional = [](uint64_t v, bool present) { return present ? std::to_string(v) : "-"; };
  const std::string state = parser.state() == State::kComplete     ? ""
                            : parser.state() == State::kHeaderLine ? "header "
                            : parser.state() == State::kStatusLine ? "status "
                                                                   : "error ";
  EXPECT_EQ(state + info.status + "|" +
                optional(info.content_length, info.content_length != kHttpNoContentLength) + "|" +
                std::to_string(info.close_connection) + "|" + info.location + "|" +
                optional(parser.content_range_first(), parser.has_content_range()),
            c.expected);
  const size_t header_length = c.input.size() - c.body.size();
  EXPECT_EQ(consumed, header_length);
  EXPECT_EQ(parser.header_text(), c.input.substr(0, header_length));
}

TEST(HttpResponseParserTest, ParsesEveryCaseFedWholeSplitAnywhereOrByteByByte) {
  for (const ParseCase& c : Cases()) {
    std::vector<std::vector<size_t>> splits = {{}, {}};  // whole; one byte at a time
    for (size_t i = 1; i < c.input.size(); ++i) splits[1].push_back(i);
    for (size_t cut = 0; cut <= c.input.size(); ++cut) splits.push_back({cut});
    for (const std::vector<size_t>& cuts : splits) {
      SCOPED_TRACE(std::string(c.name) + ", cuts: " + std::to_string(cuts.size()) + " from " +
                   std::to_string(cuts.empty() ? 0 : cuts[0]));
      FeedInPiecesAndCheck(c, cuts);
    }
  }
}

// A header of exactly `total` bytes (total >= 2000): the status line, filler
// lines of 1000 to 1999 bytes, and the empty line.
std::string HeaderOfSize(size_t total) {
  std::string header = "HTTP/1.1 200 OK\r\n";
  auto add_line = [&header](size_t bytes) { header += "X: " + std::string(bytes - 5, 'v') + "\r\n"; };
  while (total - header.size() - 2 >= 2000) add_line(1000);
  add_line(total - header.size() - 2);
  return header + "\r\n";
}

TEST(HttpResponseParserTest, AcceptsEachLimitExactlyAndRefusesOneMore) {
  const size_t limit = HttpResponseParser::kMaxLineBytes;
  auto header_with_lines = [](size_t lines) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 2; i < lines; ++i) h += "A: b\r\n";
    return h + "\r\n";
  };
  const std::tuple<std::string, State, Error> cases[] = {
      {"HTTP/1.1 200 OK\r\nX: " + std::string(limit - 4, 'v') + "\r\n\r\n", State::kComplete,
       Error::kNone},  // a line of exactly the limit
      {"HTTP/1.1 200 OK\r\nX: " + std::string(limit, 'v'), State::kError,
       Error::kLineTooLong},  // no line end yet: still refused
      {header_with_lines(HttpResponseParser::kMaxLines), State::kComplete, Error::kNone},
      {header_with_lines(HttpResponseParser::kMaxLines + 1), State::kError, Error::kTooManyLines},
      {HeaderOfSize(HttpResponseParser::kMaxHeaderBytes), State::kComplete, Error::kNone},
      {HeaderOfSize(HttpResponseParser::kMaxHeaderBytes + 1), State::kError, Error::kHeaderTooLarge}};
  for (const auto& [header, state, error] : cases) {
    HttpResponseParser parser;
    parser.Feed(header.data(), header.size());
    EXPECT_EQ(parser.state(), state) << header.size();
    EXPECT_EQ(parser.error(), error) << header.size();
    EXPECT_LE(parser.header_text().size(), HttpResponseParser::kMaxHeaderBytes);
  }
}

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
  EXPECT_EQ(FormatRangeValue(0, kHttpOpenEnd) + " " + FormatRangeValue(0, 0) + " " +
                FormatRangeValue(0x100000000ull, 0x1FFFFFFFFull), "0- 0-0 4294967296-8589934591");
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
