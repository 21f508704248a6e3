// Unit tests of the connection handler's pure pieces: the reply decision
// for one received request (choose_reply), the percent-decoding helpers and
// the handling time.
//
// The clock and the system log are replaced by doubles defined in this
// program (see below), so times are chosen by the test and every message is
// seen with its level. The expected reply bytes are written out here on
// their own, not taken from the daemon's code.

#ifdef _FORTIFY_SOURCE
#undef _FORTIFY_SOURCE  // the syslog double must be a plain function
#endif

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

#include "socket_handler.h"
#include "util.h"

// ---------------------------------------------------------------------------
// Doubles for clock_gettime and syslog. A definition in the executable wins
// over the C library's for every caller in it, the daemon's code included.

namespace {

struct clock_result {
  int error;  // 0: the call succeeds with value
  struct timespec value;
};

clock_result at(time_t sec, long nsec) { return {0, {sec, nsec}}; }
clock_result fails(int error) { return {error, {0, 0}}; }

struct fake_clock_state {
  bool armed;
  std::deque<clock_result> script;       // served first, one per call
  std::optional<struct timespec> fixed;  // then this; else the real clock
  std::vector<clockid_t> calls;          // the clock ids asked for
};
fake_clock_state fake_clock;

// Arms the clock double for one scope; every call in it is recorded.
class clock_script {
 public:
  explicit clock_script(std::vector<clock_result> script = {},
                        std::optional<struct timespec> fixed = std::nullopt) {
    fake_clock.script.assign(script.begin(), script.end());
    fake_clock.fixed = fixed;
    fake_clock.calls.clear();
    fake_clock.armed = true;
  }
  ~clock_script() {
    fake_clock.armed = false;
    fake_clock.script.clear();
    fake_clock.fixed.reset();
  }
  clock_script(const clock_script &) = delete;
  clock_script &operator=(const clock_script &) = delete;
  const std::vector<clockid_t> &calls() const { return fake_clock.calls; }
};

struct log_record {
  int priority;
  std::string message;
  bool operator==(const log_record &) const = default;
};

void PrintTo(const log_record &record, std::ostream *os) {
  *os << "{" << record.priority << ", \"" << record.message << "\"}";
}

std::vector<log_record> logged;

void record_log(int priority, const char *format, va_list ap) {
  const int saved_errno = errno;
  std::string expanded;  // %m as syslog expands it
  for (const char *p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == '%' || p[1] == 'm')) {
      if (p[1] == '%') {
        expanded += "%%";
      } else {
        for (const char *e = strerror(saved_errno); *e != '\0'; ++e) {
          expanded += *e;
          if (*e == '%') expanded += '%';
        }
      }
      ++p;
    } else {
      expanded += *p;
    }
  }
  std::vector<char> text(65536);
  vsnprintf(text.data(), text.size(), expanded.c_str(), ap);
  logged.push_back({LOG_PRI(priority), text.data()});
  errno = saved_errno;
}

// The log so far, cleared.
std::vector<log_record> take_log() {
  std::vector<log_record> result;
  result.swap(logged);
  return result;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *tp) noexcept {
  if (fake_clock.armed) {
    fake_clock.calls.push_back(id);
    if (!fake_clock.script.empty()) {
      const clock_result result = fake_clock.script.front();
      fake_clock.script.pop_front();
      if (result.error != 0) {
        errno = result.error;
        return -1;
      }
      *tp = result.value;
      return 0;
    }
    if (fake_clock.fixed) {
      *tp = *fake_clock.fixed;
      return 0;
    }
  }
  return static_cast<int>(syscall(SYS_clock_gettime, id, tp));
}

extern "C" void syslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  record_log(priority, format, ap);
  va_end(ap);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  record_log(priority, format, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------

namespace {

// Bytes from a text of two-digit hex numbers separated by blanks.
std::string hex(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes += static_cast<char>(
        std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return bytes;
}

// Readable form of reply or request bytes for failure messages.
std::string printable(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out;
}

// The replies, as they go on the wire.

const std::string empty_page =
    "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: 0\r\n"
    "Connection: close\r\n\r\n";
const std::string reply_501 =
    "HTTP/1.1 501 Method Not Implemented\r\nConnection: close\r\n\r\n";
const std::string reply_204 =
    "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n\r\n";

const std::string gif_header =
    "HTTP/1.1 200 OK\r\nContent-type: image/gif\r\nContent-length: 42\r\n"
    "Connection: close\r\n\r\n";
const std::string gif_body =
    hex("47 49 46 38 39 61 01 00 01 00 80 00 00 01 01 01"
        "00 00 00 21 F9 04 01 00 00 00 00 2C 00 00 00 00"
        "01 00 01 00 00 02 01 44 00 3B");
const std::string gif_reply = gif_header + gif_body;

const std::string png_header =
    "HTTP/1.1 200 OK\r\nContent-type: image/png\r\nContent-length: 67\r\n"
    "Connection: close\r\n\r\n";
const std::string png_body =
    hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52"
        "00 00 00 01 00 00 00 01 08 06 00 00 00 1F 15 C4"
        "89 00 00 00 0A 49 44 41 54 78 9C 63 00 01 00 00"
        "05 00 01 0D 0A 2D B4 00 00 00 00 49 45 4E 44 AE"
        "42 60 82");
const std::string png_reply = png_header + png_body;

const std::string jpg_header =
    "HTTP/1.1 200 OK\r\nContent-type: image/jpeg\r\nContent-length: 159\r\n"
    "Connection: close\r\n\r\n";
const std::string jpg_body =
    hex("FF D8 FF E0 00 10 4A 46 49 46 00 01 01 01 00 48"
        "00 48 00 00 FF DB 00 43 00 FF FF FF FF FF FF FF"
        "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
        "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
        "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
        "FF FF FF FF FF FF FF FF FF FF C0 00 0B 08 00 01"
        "00 01 01 01 11 00 FF C4 00 14 00 01 00 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 03 FF C4 00 14"
        "10 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 FF DA 00 08 01 01 00 00 3F 00 37 FF D9");
const std::string jpg_reply = jpg_header + jpg_body;

const std::string swf_header =
    "HTTP/1.1 200 OK\r\nContent-type: application/x-shockwave-flash\r\n"
    "Content-length: 25\r\nConnection: close\r\n\r\n";
const std::string swf_body =
    hex("46 57 53 05 19 00 00 00 30 0A 00 A0 00 01 01 00"
        "43 02 00 00 00 40 00 00 00");
const std::string swf_reply = swf_header + swf_body;

const std::string ico_header =
    "HTTP/1.1 200 OK\r\nContent-type: image/x-icon\r\n"
    "Cache-Control: max-age=2592000\r\nContent-length: 70\r\n"
    "Connection: close\r\n\r\n";
const std::string ico_body =
    hex("00 00 01 00 01 00 01 01 00 00 01 00 20 00 30 00"
        "00 00 16 00 00 00 28 00 00 00 01 00 00 00 02 00"
        "00 00 01 00 20 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 80 F8 9C 41");
const std::string ico_reply = ico_header + ico_body;

std::string redirect_to(const std::string &target) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
         "\r\nContent-type: text/plain\r\nContent-length: 0\r\n"
         "Connection: close\r\n\r\n";
}

std::string tls_alert(unsigned char description) {
  return hex("15 03 00 00 02 02") + static_cast<char>(description);
}

// The expected data itself, checked against the known sizes.
TEST(ExpectedReplies, HaveTheirKnownSizes) {
  const struct {
    const std::string &header, &body;
    size_t header_size, body_size;
  } cases[] = {
      {gif_header, gif_body, 83, 42},  {png_header, png_body, 83, 67},
      {jpg_header, jpg_body, 85, 159}, {swf_header, swf_body, 103, 25},
      {ico_header, ico_body, 118, 70},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.header.size(), c.header_size) << printable(c.header);
    EXPECT_EQ(c.body.size(), c.body_size) << printable(c.header);
    EXPECT_NE(c.header.find("ength: " + std::to_string(c.body_size) + "\r\n"),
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

const std::string method_warning =
    "Sending HTTP 501 response for unknown HTTP method or non-SSL, non-HTTP "
    "request: ";

log_record bad_method(const std::string &token) {
  return {LOG_WARNING, method_warning + token};
}
log_record bad_path(const std::string &path) {
  return {LOG_ERR, "invalid file path " + path};
}
const log_record no_method{LOG_ERR, "client did not specify method"};
const log_record no_url{LOG_ERR, "client did not specify URL for GET request"};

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
  static void reset_counters() {
    count = 0;
    gif = 0;
    sta = 0;
    stt = 0;
  }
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

TEST_F(ChooseReply, LongestTokenIsLoggedWhole) {
  std::string escaped_method, escaped_path;
  for (int i = 0; i < 4095; ++i) escaped_method += "\\x01";
  for (int i = 0; i < 4091; ++i) escaped_path += "\\x02";
  check_cases({
      {std::string(4095, '\x01'),
       SEND_BAD,
       reply_501,
       {bad_method(escaped_method)}},
      {"GET " + std::string(4091, '\x02'),
       SEND_BAD_PATH,
       empty_page,
       {bad_path(escaped_path)}},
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
  count = 12;
  gif = 5;
  sta = 7;
  stt = 9;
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
                     version + "<br>" + stats + "</body></html>\r\n"
               : version + "\n" + stats + "\r\n";
    const std::string type = c.html ? "text/html" : "text/plain";
    EXPECT_EQ(result.reply,
              "HTTP/1.1 200 OK\r\nContent-type: " + type +
                  "\r\nContent-length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
  }
  // The page counts itself in the text only.
  EXPECT_EQ(sta, 7);
  EXPECT_EQ(stt, 9);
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
                {LOG_ERR, "clock_gettime() reported failure getting time: " +
                              std::string(strerror(EPERM))}}));
}

}  // namespace
