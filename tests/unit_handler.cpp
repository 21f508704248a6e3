// SPDX-License-Identifier: MIT
// Unit tests of the connection handler's pure pieces: the reply decision
// for one received request (choose_reply), the percent-decoding helpers and
// the handling time.
//
// The clock and the system log are replaced by doubles defined in this
// program (see below), so times are chosen by the test and every message is
// seen with its level. The expected reply bytes are written out here on
// their own, not taken from the daemon's code.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected_replies.h"
#include "socket_handler.h"
#include "unit_doubles.h"
#include "util.h"

// ---------------------------------------------------------------------------

namespace {

namespace msg = nbreply::msg;

using nbreply::hex;

using nbreply::printable;

// The replies, as they go on the wire.
const std::string &empty_page = nbreply::empty_page();
const std::string &reply_501 = nbreply::reply_501();
const std::string &reply_204 = nbreply::reply_204();
const std::string &gif_reply = nbreply::gif();
const std::string &png_reply = nbreply::png();
const std::string &jpg_reply = nbreply::jpg();
const std::string &swf_reply = nbreply::swf();
const std::string &ico_reply = nbreply::ico();
using nbreply::tls_alert;

std::string redirect_to(const std::string &target) {
  return nbreply::redirect(target);
}

// The expected data itself, checked against the known sizes.
TEST(ExpectedReplies, HaveTheirKnownSizes) {
  const struct {
    const std::string &reply;
    size_t header_size, body_size;
  } cases[] = {
      {gif_reply, 83, 42},  {png_reply, 83, 67},  {jpg_reply, 85, 159},
      {swf_reply, 103, 25}, {ico_reply, 118, 70},
  };
  for (const auto &c : cases) {
    const std::string header = c.reply.substr(0, c.reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(header.size(), c.header_size) << printable(header);
    EXPECT_EQ(c.reply.size() - header.size(), c.body_size) << printable(header);
    EXPECT_NE(header.find("ength: " + std::to_string(c.body_size) + "\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(empty_page.size(), 82u);
  EXPECT_EQ(reply_501.size(), 58u);
  EXPECT_EQ(reply_204.size(), 86u);
  EXPECT_EQ(redirect_to("http://h/p").size(), 121u);
  EXPECT_EQ(redirect_to("http://").size(), 118u);
  EXPECT_EQ(redirect_to(std::string(20, 'x')).size(), 131u);
}

// ---------------------------------------------------------------------------
// The reply decision.

const std::string &method_warning = nbreply::msg::unknown_method;

log_record bad_method(const std::string &token) {
  return {LOG_WARNING, method_warning + token};
}
log_record bad_path(const std::string &path) {
  return {LOG_ERR, msg::invalid_path + path};
}
const log_record no_method{LOG_ERR, msg::no_method};
const log_record no_url{LOG_ERR, msg::no_url};

// A GET request for path with the given header lines.
std::string get(const std::string &path,
                const std::vector<std::string> &headers = {}) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: ads.example\r\n";
  for (const std::string &line : headers) request += line + "\r\n";
  return request + "\r\n";
}

bool sends_nothing(int32_t status) {
  return status == FAIL_GENERAL || status == FAIL_TIMEOUT ||
         status == FAIL_CLOSED;
}

bool composed(int32_t status) {
  return status == SEND_STATS || status == SEND_STATSTEXT ||
         status == SEND_REDIRECT;
}

struct outcome {
  int32_t status;
  std::string reply;  // the bytes that would be sent; empty when none
  std::vector<log_record> log;
  std::string buf_after;  // the request buffer after the decision
};

struct settings_override {
  int do_204 = 1;
  int do_redirect = 1;
  char ssl_alert = 49;
  const char *stats_url = "/servstats";
  const char *stats_text_url = "/servstats.txt";
};

// The handler's own command line, handed on to the version line.
char arg0[] = "nilbeacon", arg1[] = "-f", arg2[] = "-p", arg3[] = "8080";
char *test_argv[] = {arg0, arg1, arg2, arg3, nullptr};
constexpr int test_argc = 4;

// Decides the reply to request as received by one recv into the handler's
// 4096-byte buffer, and frees what the decision composed.
outcome decide(const std::string &request, const settings_override &o = {}) {
  EXPECT_LE(request.size(), 4095u) << "longer than one receive can be";
  std::vector<char> buf(4096, '\0');
  memcpy(buf.data(), request.data(), std::min<size_t>(request.size(), 4095));
  const reply_settings settings{test_argc,        test_argv, o.stats_url,
                                o.stats_text_url, o.do_204,  o.do_redirect,
                                o.ssl_alert};
  reply_choice choice{};
  take_log();
  choose_reply(buf.data(), settings, choice);
  outcome result{
      choice.status, {}, take_log(), std::string(buf.data(), request.size())};
  if (!sends_nothing(choice.status)) {
    EXPECT_GE(choice.rsize, 0);
    EXPECT_NE(choice.response, nullptr);
    if (choice.response != nullptr && choice.rsize > 0)
      result.reply.assign(choice.response, static_cast<size_t>(choice.rsize));
  }
  if (composed(choice.status)) {
    EXPECT_NE(choice.aspbuf, nullptr);
    EXPECT_EQ(choice.response, choice.aspbuf) << "the composed reply is sent";
  } else {
    EXPECT_EQ(choice.aspbuf, nullptr) << "a fixed reply needs no heap";
  }
  free(choice.aspbuf);
  return result;
}

struct reply_case {
  std::string request;
  int32_t status;
  std::string reply;  // exact bytes; empty when nothing is sent
  std::vector<log_record> log = {};
  settings_override settings = {};
};

void check_cases(const std::vector<reply_case> &cases) {
  for (const reply_case &c : cases) {
    SCOPED_TRACE("request \"" + printable(c.request) + "\"");
    const outcome result = decide(c.request, c.settings);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(printable(result.reply), printable(c.reply));
    EXPECT_EQ(result.reply.size(), c.reply.size());
    EXPECT_EQ(result.log, c.log);
  }
}

// The counters that the statistics pages show are set by one case only.
class ChooseReply : public ::testing::Test {
 protected:
  void SetUp() override {
    take_log();
    reset_counters();
  }
  void TearDown() override { reset_counters(); }
  static void reset_counters() { *counters = stats_counters{}; }
};

TEST_F(ChooseReply, TlsHandshakeGetsTheAlertRecord) {
  // clang-format off
  check_cases({
      {std::string("\x16\x03\x01\x00\xA5\x01\x00\x00\xA1\x03\x03", 11),
       SEND_SSL, hex("15 03 00 00 02 02 31")},
      {"\x16", SEND_SSL, tls_alert(49)},
      {"\x16GET /x.gif HTTP/1.1\r\n\r\n", SEND_SSL, tls_alert(49)},
      {"\x16\x03\x01", SEND_SSL, hex("15 03 00 00 02 02 2C"), {},
       {.ssl_alert = 44}},
      {"\x16\x03\x01", SEND_SSL, tls_alert(0), {}, {.ssl_alert = 0}},
      {"\x16\x03\x01", SEND_SSL, tls_alert(0xFF), {},
       {.ssl_alert = static_cast<char>(0xFF)}},
      // Only the first byte tells TLS.
      {" \x16", SEND_BAD, reply_501, {bad_method("\\x16")}},
  });
  // clang-format on
}

TEST_F(ChooseReply, MethodDispatch) {
  // clang-format off
  check_cases({
      {"POST /x.gif HTTP/1.1\r\nHost: h\r\n\r\nbody", SEND_POST, reply_501},
      {"HEAD /x.gif HTTP/1.1\r\n\r\n", SEND_HEAD, reply_501},
      {"get /x.gif HTTP/1.1\r\n\r\n", SEND_BAD, reply_501, {bad_method("get")}},
      {"Get /x.gif HTTP/1.1\r\n\r\n", SEND_BAD, reply_501, {bad_method("Get")}},
      {"post / HTTP/1.1\r\n\r\n", SEND_BAD, reply_501, {bad_method("post")}},
      {"PUT /x HTTP/1.1\r\n\r\n", SEND_BAD, reply_501, {bad_method("PUT")}},
      {"GE", SEND_BAD, reply_501, {bad_method("GE")}},
      {"GETX /x.gif", SEND_BAD, reply_501, {bad_method("GETX")}},
      {"POSTED /", SEND_BAD, reply_501, {bad_method("POSTED")}},
      // Control bytes of the token are logged as \xHH.
      {"\x01\x02\x03", SEND_BAD, reply_501, {bad_method("\\x01\\x02\\x03")}},
      {"G\x1b[31m /x.gif HTTP/1.1\r\n", SEND_BAD, reply_501,
       {bad_method("G\\x1B[31m")}},
      {"GET\t/x.gif HTTP/1.1\r\n", SEND_BAD, reply_501,
       {bad_method("GET\\x09/x.gif")}},
      {"\x7F", SEND_BAD, reply_501, {bad_method("\\x7F")}},
      {"GET\x1F", SEND_BAD, reply_501, {bad_method("GET\\x1F")}},
  });
  // clang-format on
}

// Client text is quoted up to 256 bytes of it, escaped; longer text is
// clipped there and ends in "\...", which no escaped text can spell.
TEST_F(ChooseReply, LongTokensAreClipped) {
  const auto repeat = [](const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  check_cases({
      {std::string(256, 'M'),
       SEND_BAD,
       reply_501,
       {bad_method(std::string(256, 'M'))}},
      {std::string(257, 'M'),
       SEND_BAD,
       reply_501,
       {bad_method(std::string(256, 'M') + "\\...")}},
      {std::string(4095, '\x01'),
       SEND_BAD,
       reply_501,
       {bad_method(repeat("\\x01", 256) + "\\...")}},
      {std::string(255, 'M') + "\\\\",
       SEND_BAD,
       reply_501,
       {bad_method(std::string(255, 'M') + "\\x5C\\...")}},
      {"GET " + std::string(256, '\x02'),
       SEND_BAD_PATH,
       empty_page,
       {bad_path(repeat("\\x02", 256))}},
      {"GET " + std::string(4091, '\x02'),
       SEND_BAD_PATH,
       empty_page,
       {bad_path(repeat("\\x02", 256) + "\\...")}},
  });
}

TEST_F(ChooseReply, RequestLine) {
  // clang-format off
  check_cases({
      // No method: nothing is sent.
      {"\r\n", FAIL_GENERAL, "", {no_method}},
      {"\n", FAIL_GENERAL, "", {no_method}},
      {"\r\n\r\n\r\n", FAIL_GENERAL, "", {no_method}},
      {"   ", FAIL_GENERAL, "", {no_method}},
      {"   \r\nGET /x.gif HTTP/1.1\r\n", FAIL_GENERAL, "", {no_method}},
      {std::string("\0GET /x.gif HTTP/1.1\r\n", 22), FAIL_GENERAL, "",
       {no_method}},
      // Empty lines before the request line are skipped.
      {"\r\n\r\nGET /x.gif HTTP/1.1\r\n\r\n", SEND_GIF, gif_reply},
      {"\n\r\nPOST / HTTP/1.1\r\n", SEND_POST, reply_501},
      // Spaces: leading ones skipped, runs of them one separator.
      {"  GET /x.gif HTTP/1.1\r\n", SEND_GIF, gif_reply},
      {"GET    /x.gif    HTTP/1.1\r\n", SEND_GIF, gif_reply},
      {"GET /x.gif", SEND_GIF, gif_reply},
      // GET without a URL on its line.
      {"GET", SEND_NO_URL, empty_page, {no_url}},
      {"GET   \r\nHost: h\r\n\r\n", SEND_NO_URL, empty_page, {no_url}},
      {"GET\r\n/x.gif HTTP/1.1\r\n", SEND_NO_URL, empty_page, {no_url}},
  });
  // clang-format on
}

TEST_F(ChooseReply, UrlClassification) {
  const settings_override no_204{.do_204 = 0};
  // clang-format off
  check_cases({
      {get("/a/b.GIF"), SEND_GIF, gif_reply},
      {get("/a/b.gif?x=1"), SEND_GIF, gif_reply},
      {get("/a/b.gif;v=1"), SEND_GIF, gif_reply},
      {get("/a/b.gif#top"), SEND_GIF, gif_reply},
      {get("/x.png"), SEND_PNG, png_reply},
      {get("/x.PNG"), SEND_PNG, png_reply},
      {get("/x.jpeg"), SEND_JPG, jpg_reply},
      {get("/x.JPG"), SEND_JPG, jpg_reply},
      {get("/x.jpe"), SEND_JPG, jpg_reply},
      {get("/x.jp"), SEND_JPG, jpg_reply},
      {get("/x.swf"), SEND_SWF, swf_reply},
      {get("/x.SWF"), SEND_SWF, swf_reply},
      {get("/x.ico"), SEND_ICO, ico_reply},
      {get("/x.js"), SEND_TXT, empty_page},
      {get("/x.json"), SEND_TXT, empty_page},
      {get("/x.JSP"), SEND_TXT, empty_page},
      {get("/x.css"), SEND_UNK_EXT, empty_page},
      {get("/x.gifv"), SEND_UNK_EXT, empty_page},
      {get("/x.gif.css"), SEND_UNK_EXT, empty_page},
      {get("/x.j"), SEND_UNK_EXT, empty_page},
      {get("/x."), SEND_UNK_EXT, empty_page},
      {get("/a.b/c"), SEND_NO_EXT, empty_page},
      {get("/a.gif/b"), SEND_NO_EXT, empty_page},
      {get("/?x=/y.gif"), SEND_NO_EXT, empty_page},
      {get("/"), SEND_NO_EXT, empty_page},
      {get("x.gif"), SEND_BAD_PATH, empty_page, {bad_path("x.gif")}},
      {get("?a=/b.gif"), SEND_BAD_PATH, empty_page, {bad_path("?a")}},
      {get("?#;="), SEND_BAD_PATH, empty_page, {bad_path("?#;=")}},
      {get("=;#?=="), SEND_BAD_PATH, empty_page, {bad_path("=;#?==")}},
      {get("=http"), SEND_BAD_PATH, empty_page, {bad_path("=http")}},
      {get("x\x1b.gif"), SEND_BAD_PATH, empty_page, {bad_path("x\\x1B.gif")}},
      {get("http://h.example/a/x.png"), SEND_PNG, png_reply},
      {get("http://h"), SEND_NO_EXT, empty_page},
      {get("http://h.example"), SEND_UNK_EXT, empty_page},
      {get("/servstats?x=1"), SEND_NO_EXT, empty_page},
      {get("/SERVSTATS"), SEND_NO_EXT, empty_page},
      {get("/servstats/"), SEND_NO_EXT, empty_page},
      {get("/servstats.TXT"), SEND_UNK_EXT, empty_page},
      {get("/generate_204"), SEND_204, reply_204},
      {get("/GENERATE_204"), SEND_204, reply_204},
      {get("/Generate_204"), SEND_204, reply_204},
      {get("/generate_204?x"), SEND_NO_EXT, empty_page},
      {get("/a/generate_204"), SEND_NO_EXT, empty_page},
      {get("/generate_204.gif"), SEND_GIF, gif_reply},
      {get("/generate_204"), SEND_NO_EXT, empty_page, {}, no_204},
      {get("/GENERATE_204"), SEND_NO_EXT, empty_page, {}, no_204},
  });
  // clang-format on
}

// Paths with an encoded destination, with the redirect on and off.
struct redirect_case {
  std::string path;
  std::vector<std::string> headers;
  int32_t status;  // with the redirect on
  std::string reply;
  // With it off: no decoding, straight to the extension mapping.
  int32_t status_off;
  std::string reply_off;
  std::vector<log_record> log = {}, log_off = {};
};

const std::vector<redirect_case> &redirect_cases() {
  const std::string &empty = empty_page;
  // clang-format off
  static const std::vector<redirect_case> cases = {
      {"/r?u=http%3A%2F%2Fh%2Fp", {},
       SEND_REDIRECT, redirect_to("http://h/p"), SEND_NO_EXT, empty},
      {"/r?u=http%253A%252F%252Fh%252Fp", {},  // decoded twice
       SEND_REDIRECT, redirect_to("http://h/p"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2Fp", {"Referer: http://h/p/index"},
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/r?u=https%3A%2F%2Fh%2F", {},
       SEND_REDIRECT, redirect_to("https://h/"), SEND_NO_EXT, empty},
      {"/r?a=https%3A%2F%2Fh%2F%3Fb%3Dhttp%3A%2F%2Fk%2F", {},  // http:// first
       SEND_REDIRECT, redirect_to("http://k/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fa%2F%3Fv%3Dhttp%3A%2F%2Fb%2F", {},  // the last one
       SEND_REDIRECT, redirect_to("http://b/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2Fp%3Fq%3D1&z=2", {},  // the rest of the path too
       SEND_REDIRECT, redirect_to("http://h/p?q=1&z=2"), SEND_NO_EXT, empty},
      {"/r?u=HTTP%3A%2F%2Fh%2F", {},  // the destination search keeps case
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/a.gif?u=http%3A%2F%2Fh%2F", {},  // before the extension
       SEND_REDIRECT, redirect_to("http://h/"), SEND_GIF, gif_reply},
      {"/a.gif?u=http", {},
       SEND_GIF, gif_reply, SEND_GIF, gif_reply},
      // The Referer test: the key holds "Referer" anywhere, case-sensitive;
      // the value holds the whole destination anywhere, case-sensitive.
      {"/r?u=http%3A%2F%2Fh%2F", {"referer: http://h/"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"X-Referer: http://h/"},
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"Referer:http://h/"},
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"::Referer: see http://h/ there"},
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"Referer: http://h"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"Referer: HTTP://h/"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"Origin: http://h/"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      // Lines without a key or a value match nothing.
      {"/r?u=http%3A%2F%2Fh%2F", {"Referer http://h/"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"Referer"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {"Referer:"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F", {":::"},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      // The scan goes past empty lines to the end of what was received.
      {"/r?u=http%3A%2F%2Fh%2F", {"", "", "Referer: http://h/"},
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      // Decoding quirks in the destination.
      {"/r?u=http%3A%2F%2Fh%2F%4", {},
       SEND_REDIRECT, redirect_to("http://h/4"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F%", {},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F%00x", {},
       SEND_REDIRECT, redirect_to("http://h/"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F%zz", {},
       SEND_REDIRECT, redirect_to("http://h/3"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2Fa+b", {},
       SEND_REDIRECT, redirect_to("http://h/a+b"), SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F%0D%0AX:y", {},  // CR LF: not used
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/r?u=http%3A%2F%2Fh%2F%0A", {},
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/r?u%3Dhttp%3A%2F%2Fh", {},  // no "=http" in the raw path
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"http://h/?u=HTTP%3A%2F%2Fk", {},  // http:// only at the start
       SEND_NO_EXT, empty, SEND_NO_EXT, empty},
      {"/=http://", {},
       SEND_REDIRECT, redirect_to("http://"), SEND_NO_EXT, empty},
      // Without a destination the extension mapping sees the decoded path.
      {"/x%2Egif?u=HTTP", {},
       SEND_GIF, gif_reply, SEND_NO_EXT, empty},
      {"/x%252Epng?u=http", {},
       SEND_PNG, png_reply, SEND_NO_EXT, empty},
      {"x%41?u=http", {},
       SEND_BAD_PATH, empty, SEND_BAD_PATH, empty,
       {bad_path("xA")}, {bad_path("x%41")}},
      {"x%1B?u=http", {},
       SEND_BAD_PATH, empty, SEND_BAD_PATH, empty,
       {bad_path("x\\x1B")}, {bad_path("x%1B")}},
  };
  // clang-format on
  return cases;
}

TEST_F(ChooseReply, TrackerLinkRedirect) {
  for (const redirect_case &c : redirect_cases()) {
    std::string headers;
    for (const std::string &h : c.headers) headers += " | " + h;
    SCOPED_TRACE("path \"" + c.path + "\"" + headers);
    const outcome result = decide(get(c.path, c.headers));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(printable(result.reply), printable(c.reply));
    EXPECT_EQ(result.log, c.log);
  }
}

TEST_F(ChooseReply, WithRedirectOffNothingIsDecoded) {
  for (const redirect_case &c : redirect_cases()) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    const std::string request = get(c.path, c.headers);
    const outcome result = decide(request, {.do_redirect = 0});
    EXPECT_EQ(result.status, c.status_off);
    EXPECT_EQ(printable(result.reply), printable(c.reply_off));
    EXPECT_EQ(result.log, c.log_off);
    // Each byte is as received, or a separator cut to NUL.
    for (size_t i = 0; i < request.size(); ++i) {
      if (result.buf_after[i] == request[i]) continue;
      EXPECT_EQ(result.buf_after[i], '\0') << "byte " << i << " changed";
      EXPECT_NE(strchr(" \r\n?#;=", request[i]), nullptr)
          << "byte " << i << " '" << request[i] << "' cut";
    }
  }
}

// The statistics pages: composed of the version line and the statistics
// line, with the page itself counted in its own counter.
TEST_F(ChooseReply, StatisticsPages) {
  counters->count = 12;
  counters->gif = 5;
  counters->sta = 7;
  counters->stt = 9;
  counters->quic = 3;
  // One instant for every clock read, so the lines built here and in the
  // page agree.
  clock_script clock({}, timespec{4242, 0});
  const struct {
    std::string request;
    settings_override settings;
    bool html;
  } cases[] = {
      {get("/servstats"), {}, true},
      {get("/servstats.txt"), {}, false},
      {"GET /servstats", {}, true},
      // Compared whole and raw, before the 204 test and any decoding.
      {get("/s?u=http%3A%2F%2Fh%2F"),
       {.stats_url = "/s?u=http%3A%2F%2Fh%2F"},
       true},
      {get("/generate_204"), {.stats_text_url = "/generate_204"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(printable(c.request));
    const outcome result = decide(c.request, c.settings);
    EXPECT_EQ(result.status, c.html ? SEND_STATS : SEND_STATSTEXT);
    EXPECT_TRUE(result.log.empty());

    char *version_line = get_version(test_argc, test_argv);
    char *stats_line = get_stats(c.html ? 1 : 0, c.html ? 0 : 1);
    ASSERT_NE(version_line, nullptr);
    ASSERT_NE(stats_line, nullptr);
    const std::string version = version_line, stats = stats_line;
    free(version_line);
    free(stats_line);
    EXPECT_EQ(version.rfind("nilbeacon version: ", 0), 0u) << version;
    EXPECT_TRUE(version.ends_with(" options: -f -p 8080")) << version;
    EXPECT_NE(stats.find(", 12 req, "), std::string::npos) << stats;
    EXPECT_NE(stats.find(", 5 gif, "), std::string::npos) << stats;
    EXPECT_NE(stats.find(c.html ? ", 8 sta, 9 stt, " : ", 7 sta, 10 stt, "),
              std::string::npos)
        << stats;

    const std::string body =
        c.html ? "<!DOCTYPE html><html><head><title>nilbeacon statistics"
                 "</title></head><body>" +
                     version + "<br>" + stats + "<br>3 quic</body></html>\r\n"
               : version + "\n" + stats + "\n3 quic\r\n";
    const std::string type = c.html ? "text/html" : "text/plain";
    EXPECT_EQ(result.reply,
              "HTTP/1.1 200 OK\r\nContent-type: " + type +
                  "\r\nContent-length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
  }
  // The page counts itself in the text only.
  EXPECT_EQ(counters->sta, 7);
  EXPECT_EQ(counters->stt, 9);
  // A decoded path is not compared with the statistics paths.
  EXPECT_EQ(decide(get("/s%41?u=http"), {.stats_url = "/sA"}).status,
            SEND_NO_EXT);
}

// ---------------------------------------------------------------------------
// The string helpers.

TEST(FromHex, ValueOfOneDigitUnvalidated) {
  const struct {
    char ch;
    int value;
  } cases[] = {
      {'0', 0},    {'9', 9},   {'a', 10},    {'f', 15},
      {'A', 10},   {'F', 15},  {'g', 16},    {'z', 35},
      {'Z', 35},   {'!', -54}, {' ', -55},   {'%', -50},
      {'\0', -87}, {'~', 39},  {'\x80', 41}, {'\xFF', -88},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(from_hex(c.ch), c.value)
        << "character 0x" << std::hex << (static_cast<int>(c.ch) & 0xFF);
  }
}

TEST(UrlDecode, DecodesEachPercentTriple) {
  const struct {
    std::string encoded, decoded;  // decoded: the text up to its NUL
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"%41%42c", "ABc"},
      {"%2f%2F", "//"},
      {"http%3A%2F%2Fh%2F", "http://h/"},
      {"%253A", "%3A"},  // one pass decodes once
      {"a+b", "a+b"},
      {"%zz", "3"},
      {"%!!", "\xEA"},
      {"%4%41",
       "\xCE"
       "41"},  // the second character need not be a digit
      {"a%0D%0Ab", "a\r\nb"},
      {"%g0x", ""},  // a decoded NUL ends the text
      {"ab%00cd", "ab"},
      {"ab%4", "ab4"},
      {"ab%", "ab"},
      {"%", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoded);
    // Exactly the room the caller must give: ASan reports any byte beyond.
    std::vector<char> decoded(c.encoded.size() + 1, '\x55');
    urldecode(decoded.data(), c.encoded.c_str());
    EXPECT_EQ(printable(decoded.data()), printable(c.decoded));
  }
}

TEST(StrstrLast, LastOccurrenceAfterTheFirstCharacter) {
  const struct {
    const char *str1, *str2;
    int position;  // -1: null
  } cases[] = {
      {"abc", "", 0},  // empty needle: str1 itself
      {"", "", 0},
      {"abc", "abc", -1},  // equal strings never match
      {"ab", "abc", -1},
      {"", "a", -1},
      {"abcx", "abc", -1},  // a match at position 0 is not found
      {"abc", "a", -1},
      {"xabc", "abc", 1},
      {"abcabc", "abc", 3},
      {"aXa", "a", 2},
      {"xababab", "ab", 5},
      {"aaaa", "aa", 2},
      {"xABC", "abc", -1},  // case-sensitive
      {"http://h/?u=http://k", "http://", 12},
      {"/r?https://a/http://b", "http://", 13},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.str1) + " / " + c.str2);
    const char *found = strstr_last(c.str1, c.str2);
    if (c.position < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.str1 + c.position);
    }
  }
}

// ---------------------------------------------------------------------------
// The handling time.

TEST(ElapsedTimeMsec, MillisecondsSinceStart) {
  const struct {
    struct timespec start, now;
    double expected;
  } cases[] = {
      {{5, 900000000}, {7, 100000000}, 1200.0},
      {{8, 500}, {7, 500}, 0.0},  // -1 + 0.5 truncates to 0
      {{5, 0}, {5, 250000000}, 250.0},
      {{5, 0}, {5, 0}, 0.0},
      {{10, 999999999}, {11, 0}, 0.000001},
      {{3, 0}, {1, 0}, -1000.0},
      {{0, 1}, {0, 1}, 0.0},  // only an all-zero start is missing
      {{1, 0}, {3601, 500000000}, 3600500.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.start.tv_sec) + " s " +
                 std::to_string(c.start.tv_nsec) + " ns to " +
                 std::to_string(c.now.tv_sec) + " s " +
                 std::to_string(c.now.tv_nsec) + " ns");
    clock_script clock({at(c.now.tv_sec, c.now.tv_nsec)});
    EXPECT_DOUBLE_EQ(elapsed_time_msec(c.start), c.expected);
    EXPECT_EQ(clock.calls().size(), 1u);
  }
  EXPECT_TRUE(take_log().empty());
}

TEST(ElapsedTimeMsec, ZeroStartIsMissingAndReadsNoClock) {
  clock_script clock({}, timespec{100, 0});
  EXPECT_EQ(elapsed_time_msec({0, 0}), -1.0);
  EXPECT_TRUE(clock.calls().empty());
}

TEST(ElapsedTimeMsec, ClockFailureReadsAsTimeZero) {
  take_log();
  clock_script clock({fails(EPERM)});
  EXPECT_DOUBLE_EQ(elapsed_time_msec({5, 0}), -4000.0);  // -4.5 truncated
  EXPECT_EQ(take_log(),
            (std::vector<log_record>{
                {LOG_ERR, msg::clock_failure + std::string(strerror(EPERM))}}));
}

}  // namespace
