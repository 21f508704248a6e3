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
#include "reply_cases.h"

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
const std::string &empty_page = nbreply::empty_page();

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

class Reply : public ::testing::TestWithParam<nbreply::reply_case> {};

// Each row of the table the unit tests decide, sent to the daemon.
TEST_P(Reply, ExactBytesAndCounter) {
  const nbreply::reply_case &c = GetParam();
  // A long receive time-out: an end of stream that only came from the
  // drain giving up would arrive far later than the reply's.
  std::vector<std::string> args = {"-o", "60"};
  if (c.no_204) args.emplace_back("-2");
  if (c.no_redirect) args.emplace_back("-R");
  std::string headers;
  for (const std::string &line : c.headers) headers += line + "\r\n";
  Daemon d;
  ASSERT_TRUE(d.start(args)) << d.log();
  const exchange_result got =
      exchange(d.port(), get_request(c.path, headers), 20s);
  EXPECT_TRUE(got.eof)
      << "no end of stream while the client kept its side open";
  EXPECT_EQ(got.bytes, c.reply);
  expect_only_counter(d, c.counter);
  if (!c.log.empty()) {
    EXPECT_TRUE(d.wait_for_log(c.log + "\n")) << d.log();
  }
}

std::string case_name(
    const ::testing::TestParamInfo<nbreply::reply_case> &param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Content, Reply,
                         ::testing::ValuesIn(nbreply::reply_cases()),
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

// The page shows the command line whole, however long (past the log
// line's limit, and past the room the handler keeps for it). A repeated
// option counts as its last.
TEST(StatsPage, LongCommandLineShownWhole) {
  const std::string long_path = "/" + std::string(6000, 't');
  Daemon d;
  ASSERT_TRUE(d.start({"-s", long_path, "-s", "/servstats"}));
  for (const bool html : {true, false}) {
    SCOPED_TRACE(html ? "html" : "text");
    const exchange_result got =
        exchange(d.port(), get_request(html ? "/servstats" : "/servstats.txt"));
    EXPECT_TRUE(got.eof);
    const stats_page page = read_page(got.bytes, html);
    EXPECT_NE(page.version.find(" -s " + long_path + " -s /servstats"),
              std::string::npos)
        << page.version.substr(0, 200);
    EXPECT_EQ(page.values.at("req"), html ? 1 : 2);
    nbtest::stats_when(d, html ? "sta" : "stt", 1);
  }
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
