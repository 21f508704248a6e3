// SPDX-License-Identifier: MIT
// The content replies, the statistics pages and the tracker-link redirect,
// seen from a client on a real socket: exact reply bytes, the counter each
// request raises, and the closing order (the reply and the server's end of
// stream arrive while the client still keeps its own side open).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"

namespace {

using nbtest::Client;
using nbtest::Daemon;
using nbtest::exchange;
using nbtest::exchange_result;
using nbtest::get_request;
using namespace std::chrono_literals;

using nbreply::outcome_labels;

const std::string &gif_reply = nbreply::gif();
const std::string &png_reply = nbreply::png();
const std::string &jpg_reply = nbreply::jpg();
const std::string &swf_reply = nbreply::swf();
const std::string &ico_reply = nbreply::ico();
const std::string &empty_page = nbreply::empty_page();
const std::string &reply_204 = nbreply::reply_204();

std::string redirect_to(const std::string &target) {
  return nbreply::redirect(target);
}

// Waits until `label` shows 1 and checks that no other outcome rose and that
// exactly `connections` connections were counted.
void expect_only_counter(Daemon &d, const std::string &label,
                         long connections = 1) {
  auto values = nbtest::parse_stats(nbtest::stats_when(d, label, 1));
  EXPECT_EQ(values[label], 1) << label;
  EXPECT_EQ(values["req"], connections);
  for (const std::string_view label_view : outcome_labels) {
    const std::string other(label_view);
    if (label != other) {
      EXPECT_EQ(values[other], 0) << other;
    }
  }
}

struct reply_case {
  const char *name;
  std::vector<std::string> args;  // beyond -f -p PORT 127.0.0.1
  std::string path;
  std::string headers;  // extra header lines, each ending in \r\n
  std::string reply;
  size_t size;  // bytes of the reply
  const char *counter;
  const char *log = nullptr;  // a log line the request must cause
};

void PrintTo(const reply_case &c, std::ostream *os) { *os << c.name; }

class Reply : public ::testing::TestWithParam<reply_case> {};

TEST_P(Reply, ExactBytesAndCounter) {
  const reply_case &c = GetParam();
  ASSERT_EQ(c.reply.size(), c.size) << "the expected reply itself is wrong";
  // A long receive time-out: an end of stream that only came from the
  // drain giving up would arrive far later than the reply's.
  std::vector<std::string> args = {"-o", "60"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Daemon d;
  ASSERT_TRUE(d.start(args)) << d.log();
  const exchange_result got =
      exchange(d.port(), get_request(c.path, c.headers), 20s);
  EXPECT_TRUE(got.eof)
      << "no end of stream while the client kept its side open";
  EXPECT_EQ(got.bytes, c.reply);
  EXPECT_EQ(got.bytes.size(), c.size);
  expect_only_counter(d, c.counter);
  if (c.log != nullptr) {
    EXPECT_TRUE(d.wait_for_log(c.log)) << d.log();
  }
}

std::string case_name(const ::testing::TestParamInfo<reply_case> &info) {
  return info.param.name;
}

const reply_case content_cases[] = {
    {"Gif", {}, "/a/b.gif", "", gif_reply, 125, "gif"},
    {"GifUpperCase", {}, "/a/b.GIF", "", gif_reply, 125, "gif"},
    {"GifWithQuery", {}, "/a/b.gif?x=1", "", gif_reply, 125, "gif"},
    {"GifWithParameter", {}, "/a/b.gif;v=1", "", gif_reply, 125, "gif"},
    {"Png", {}, "/x.png", "", png_reply, 150, "png"},
    {"PngInAbsoluteUrl",
     {},
     "http://ads.test/banners/x.png",
     "",
     png_reply,
     150,
     "png"},
    {"Jpg", {}, "/x.jpg", "", jpg_reply, 244, "jpg"},
    {"Jpeg", {}, "/x.jpeg", "", jpg_reply, 244, "jpg"},
    {"JpgUpperCase", {}, "/x.JPG", "", jpg_reply, 244, "jpg"},
    {"Swf", {}, "/movie.swf", "", swf_reply, 128, "swf"},
    {"Ico", {}, "/favicon.ico", "", ico_reply, 188, "ico"},
    {"Js", {}, "/ads.js", "", empty_page, 82, "txt"},
    {"Json", {}, "/x.json", "", empty_page, 82, "txt"},
    {"Css", {}, "/x.css", "", empty_page, 82, "ufe"},
    {"Gifv", {}, "/x.gifv", "", empty_page, 82, "ufe"},
    {"NoExtension", {}, "/banner", "", empty_page, 82, "nfe"},
    {"DotOnlyInDirectory", {}, "/a.b/c", "", empty_page, 82, "nfe"},
    {"ExtensionOnlyInQuery", {}, "/?x=/y.gif", "", empty_page, 82, "nfe"},
    {"PathWithoutSlash",
     {},
     "x.gif",
     "",
     empty_page,
     82,
     "pth",
     "invalid file path x.gif\n"},
    {"Generate204", {}, "/generate_204", "", reply_204, 86, "204"},
    {"Generate204UpperCase", {}, "/GENERATE_204", "", reply_204, 86, "204"},
    {"Generate204WithQuery", {}, "/generate_204?x", "", empty_page, 82, "nfe"},
    {"Generate204Disabled", {"-2"}, "/generate_204", "", empty_page, 82, "nfe"},
    {"StatsPathUpperCase", {}, "/SERVSTATS", "", empty_page, 82, "nfe"},
    {"StatsPathWithQuery", {}, "/servstats?x=1", "", empty_page, 82, "nfe"},
};
INSTANTIATE_TEST_SUITE_P(Content, Reply, ::testing::ValuesIn(content_cases),
                         case_name);

const reply_case redirect_cases[] = {
    {"Encoded",
     {},
     "/r?u=http%3A%2F%2Fh%2Fp",
     "",
     redirect_to("http://h/p"),
     121,
     "rdr"},
    {"DoubleEncoded",
     {},
     "/r?u=http%253A%252F%252Fh%252Fp",
     "",
     redirect_to("http://h/p"),
     121,
     "rdr"},
    {"TwentyCharacterTarget",
     {},
     "/r?u=http%3A%2F%2Fexample.com%2Fa",
     "",
     redirect_to("http://example.com/a"),
     131,
     "rdr"},
    {"Https",
     {},
     "/r?u=https%3A%2F%2Fh%2F",
     "",
     redirect_to("https://h/"),
     121,
     "rdr"},
    {"HttpWinsOverHttps",
     {},
     "/r?a=https%3A%2F%2Fh%2F%3Fb%3Dhttp%3A%2F%2Fk%2F",
     "",
     redirect_to("http://k/"),
     120,
     "rdr"},
    {"BeforeExtension",
     {},
     "/a.gif?u=http%3A%2F%2Fh%2F",
     "",
     redirect_to("http://h/"),
     120,
     "rdr"},
    {"NoDestinationFallsToExtension",
     {},
     "/a.gif?u=http",
     "",
     gif_reply,
     125,
     "gif"},
    {"RefererNamesDestination",
     {},
     "/r?u=http%3A%2F%2Fh%2Fp",
     "Referer: http://h/p/index\r\n",
     empty_page,
     82,
     "nfe"},
    {"LowerCaseRefererKeyIgnored",
     {},
     "/r?u=http%3A%2F%2Fh%2F",
     "referer: http://h/\r\n",
     redirect_to("http://h/"),
     120,
     "rdr"},
    {"RefererOtherSite",
     {},
     "/r?u=http%3A%2F%2Fh%2Fp",
     "Referer: http://k/\r\n",
     redirect_to("http://h/p"),
     121,
     "rdr"},
    {"DisabledByOption",
     {"-R"},
     "/r?u=http%3A%2F%2Fh%2Fp",
     "",
     empty_page,
     82,
     "nfe"},
    {"DisabledKeepsExtension",
     {"-R"},
     "/a.gif?u=http%3A%2F%2Fh%2F",
     "",
     gif_reply,
     125,
     "gif"},
    // A destination that would add header lines to the reply is refused.
    {"CrLfInDestination",
     {},
     "/r?u=http%3A%2F%2Fh%2F%0D%0AX:y",
     "",
     empty_page,
     82,
     "nfe"},
    {"DoubleEncodedCrLfInDestination",
     {},
     "/r?u=http%3A%2F%2Fh%2F%250D%250ASet-Cookie:y",
     "",
     empty_page,
     82,
     "nfe"},
    {"LoneLfInDestination",
     {},
     "/r?u=http%3A%2F%2Fh%2F%0AX:y",
     "",
     empty_page,
     82,
     "nfe"},
};
INSTANTIATE_TEST_SUITE_P(Redirect, Reply, ::testing::ValuesIn(redirect_cases),
                         case_name);

// A statistics page checked for its fixed frame and its line's 27 items
// ("N label", in order): the version line it shows and the line's values.
struct stats_page {
  std::string version;
  long quic = -1;
  std::map<std::string, long> values;
};

stats_page read_page(const std::string &reply, bool html) {
  stats_page page;
  std::string line;
  EXPECT_EQ(
      nbreply::check_stats_page(reply, html, &line, &page.version, &page.quic),
      "")
      << reply;
  page.values = nbtest::parse_stats(line);
  return page;
}

// The version line that the daemon logged at start-up.
std::string logged_version(Daemon &d) {
  const std::string &log = d.log();
  const size_t start = log.find("]: ") + 3;
  return log.substr(start, log.find('\n') - start);
}

struct page_fetch {
  std::string path;
  bool html;
  long req, sta, stt;  // what the page must show
};

// Each page shows its own connection in req and itself in sta or stt; the
// counters are those of the moment of the fork, so each fetch waits for the
// previous record to be tallied first.
TEST(StatsPage, PagesCountThemselves) {
  Daemon d;
  ASSERT_TRUE(d.start());
  const std::string version = logged_version(d);
  ASSERT_NE(version.find(" version: "), std::string::npos) << version;
  const std::string options =
      " options: -f -p " + std::to_string(d.port()) + " 127.0.0.1";
  EXPECT_EQ(
      version.substr(version.size() - std::min(options.size(), version.size())),
      options);

  const page_fetch fetches[] = {{"/servstats", true, 1, 1, 0},
                                {"/servstats", true, 2, 2, 0},
                                {"/servstats.txt", false, 3, 2, 1},
                                {"/servstats.txt", false, 4, 2, 2}};
  for (const page_fetch &f : fetches) {
    SCOPED_TRACE(f.path + " as connection " + std::to_string(f.req));
    const exchange_result got = exchange(d.port(), get_request(f.path));
    EXPECT_TRUE(got.eof);
    const stats_page page = read_page(got.bytes, f.html);
    EXPECT_EQ(page.version, version);
    EXPECT_EQ(page.quic, 0);
    auto values = page.values;
    EXPECT_EQ(values["req"], f.req);
    EXPECT_EQ(values["sta"], f.sta);
    EXPECT_EQ(values["stt"], f.stt);
    EXPECT_GE(values["uts"], 0);
    for (const std::string_view label_view : outcome_labels) {
      const std::string other(label_view);
      if (other != "sta" && other != "stt") {
        EXPECT_EQ(values[other], 0) << other;
      }
    }
    nbtest::stats_when(d, f.html ? "sta" : "stt", f.html ? f.sta : f.stt);
  }
  // The parent's own line agrees once all four records are in.
  auto values = nbtest::parse_stats(nbtest::stats_when(d, "stt", 2));
  EXPECT_EQ(values["req"], 4);
  EXPECT_EQ(values["sta"], 2);
  EXPECT_EQ(values["stt"], 2);
  EXPECT_GT(values["rmx"], 0);
}

// -s and -t move the pages; the default paths then get the empty page and
// count as ordinary requests.
TEST(StatsPage, OptionsMoveThePaths) {
  Daemon d;
  ASSERT_TRUE(d.start({"-s", "/mystats", "-t", "/my/stats.txt"}));
  const std::string version = logged_version(d);
  EXPECT_NE(version.find(" -s /mystats -t /my/stats.txt"), std::string::npos)
      << version;

  stats_page page =
      read_page(exchange(d.port(), get_request("/mystats")).bytes, true);
  EXPECT_EQ(page.version, version);
  EXPECT_EQ(page.values["sta"], 1);
  nbtest::stats_when(d, "sta", 1);

  page =
      read_page(exchange(d.port(), get_request("/my/stats.txt")).bytes, false);
  EXPECT_EQ(page.version, version);
  auto values = page.values;
  EXPECT_EQ(values["stt"], 1);
  EXPECT_EQ(values["sta"], 1);
  EXPECT_EQ(values["req"], 2);

  EXPECT_EQ(exchange(d.port(), get_request("/servstats")).bytes, empty_page);
  EXPECT_EQ(exchange(d.port(), get_request("/servstats.txt")).bytes,
            empty_page);
  // A child reports after its client has its reply, so the records may come
  // in any order: wait for each.
  nbtest::stats_when(d, "stt", 1);
  nbtest::stats_when(d, "ufe", 1);
  values = nbtest::parse_stats(nbtest::stats_when(d, "nfe", 1));
  EXPECT_EQ(values["req"], 4);
  EXPECT_EQ(values["sta"], 1);
  EXPECT_EQ(values["stt"], 1);
  EXPECT_EQ(values["nfe"], 1);  // /servstats has no extension
  EXPECT_EQ(values["ufe"], 1);  // .txt is no known extension
}

// A request that fills the receive buffer exactly, and one far larger than
// it: both are answered from their first receive, the rest is drained and
// counted, and the server goes on serving.
TEST(LargeRequest, AnsweredAndDrained) {
  Daemon d;
  ASSERT_TRUE(d.start());
  const std::string line = "GET /big.gif HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  const size_t sizes[] = {4095, 100000};
  long served = 0;
  for (const size_t size : sizes) {
    SCOPED_TRACE("request of " + std::to_string(size) + " bytes");
    const std::string request =
        line + std::string(size - line.size() - end.size(), 'a') + end;
    ASSERT_EQ(request.size(), size);
    Client c(d.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_all(request));
    c.half_close();
    EXPECT_EQ(c.read_to_eof(), gif_reply);
    c.close_now();
    ++served;
    auto values = nbtest::parse_stats(nbtest::stats_when(d, "gif", served));
    EXPECT_EQ(values["gif"], served);
    EXPECT_EQ(values["rmx"], static_cast<long>(size));
    EXPECT_EQ(values["err"], 0);
  }
  EXPECT_EQ(nbtest::get(d.port(), "/after.png"), png_reply);
  auto values = nbtest::parse_stats(nbtest::stats_when(d, "png", 1));
  EXPECT_EQ(values["req"], 3);
}

}  // namespace
