// SPDX-License-Identifier: MIT
// The reply decision for GET requests, one row per case: the path, the
// header lines and the options that bear on it, and what follows: the
// counter that rises, the exact reply, the line logged. The unit tests
// decide every row with choose_reply; the black-box tests send every row
// to the daemon over a socket. A case is added here, once, for both.
#ifndef NILBEACON_TESTS_REPLY_CASES_H
#define NILBEACON_TESTS_REPLY_CASES_H

#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

#include "expected_replies.h"

namespace nbreply {

struct reply_case {
  const char *name;  // a test name: letters and digits only
  std::string path;
  std::vector<std::string> headers;  // extra header lines, without CR LF
  const char *counter;               // the outcome's label in the line
  std::string reply;                 // exact bytes
  bool no_204 = false;               // -2
  bool no_redirect = false;          // -R
  std::string log = {};              // the one line logged; empty: none
  int log_priority = LOG_ERR;
};

inline void PrintTo(const reply_case &c, std::ostream *os) { *os << c.name; }

inline const std::vector<reply_case> &reply_cases() {
  const std::string &gif = nbreply::gif(), &png = nbreply::png(),
                    &jpg = nbreply::jpg(), &swf = nbreply::swf(),
                    &ico = nbreply::ico(), &empty = nbreply::empty_page(),
                    &r204 = nbreply::reply_204();
  const std::string bad_path = "invalid file path ";
  // clang-format off
  static const std::vector<reply_case> cases = {
      // The extension decides, case-insensitively; what follows ? # ; = is
      // not part of it.
      {"Gif", "/a/b.gif", {}, "gif", gif},
      {"GifUpperCase", "/a/b.GIF", {}, "gif", gif},
      {"GifWithQuery", "/a/b.gif?x=1", {}, "gif", gif},
      {"GifWithParameter", "/a/b.gif;v=1", {}, "gif", gif},
      {"GifWithFragment", "/a/b.gif#top", {}, "gif", gif},
      {"Png", "/x.png", {}, "png", png},
      {"PngUpperCase", "/x.PNG", {}, "png", png},
      {"PngInAbsoluteUrl", "http://ads.test/banners/x.png", {}, "png", png},
      {"Jpg", "/x.jpg", {}, "jpg", jpg},
      {"JpgUpperCase", "/x.JPG", {}, "jpg", jpg},
      {"Jpeg", "/x.jpeg", {}, "jpg", jpg},
      {"Jpe", "/x.jpe", {}, "jpg", jpg},
      {"Jp", "/x.jp", {}, "jpg", jpg},
      {"Swf", "/movie.swf", {}, "swf", swf},
      {"SwfUpperCase", "/x.SWF", {}, "swf", swf},
      {"Ico", "/favicon.ico", {}, "ico", ico},
      {"Js", "/ads.js", {}, "txt", empty},
      {"Json", "/x.json", {}, "txt", empty},
      {"JspUpperCase", "/x.JSP", {}, "txt", empty},
      {"Css", "/x.css", {}, "ufe", empty},
      {"Gifv", "/x.gifv", {}, "ufe", empty},
      {"GifThenCss", "/x.gif.css", {}, "ufe", empty},
      {"J", "/x.j", {}, "ufe", empty},
      {"DotAlone", "/x.", {}, "ufe", empty},
      {"AbsoluteUrlDottedHost", "http://h.example", {}, "ufe", empty},
      {"NoExtension", "/banner", {}, "nfe", empty},
      {"DotOnlyInDirectory", "/a.b/c", {}, "nfe", empty},
      {"GifAsDirectory", "/a.gif/b", {}, "nfe", empty},
      {"ExtensionOnlyInQuery", "/?x=/y.gif", {}, "nfe", empty},
      {"Root", "/", {}, "nfe", empty},
      {"AbsoluteUrlHostOnly", "http://h", {}, "nfe", empty},
      // No slash before the separators: no file at all, and said so.
      {"PathWithoutSlash", "x.gif", {}, "pth", empty, false, false,
       bad_path + "x.gif"},
      {"QueryWithoutPath", "?a=/b.gif", {}, "pth", empty, false, false,
       bad_path + "?a"},
      {"SeparatorsOnly", "?#;=", {}, "pth", empty, false, false,
       bad_path + "?#;="},
      {"SeparatorsFirst", "=;#?==", {}, "pth", empty, false, false,
       bad_path + "=;#?=="},
      {"EqualsHttpAlone", "=http", {}, "pth", empty, false, false,
       bad_path + "=http"},
      {"EscapeInPathLoggedEscaped", "x\x1b.gif", {}, "pth", empty, false,
       false, bad_path + "x\\x1B.gif"},
      // The statistics paths match whole and case-sensitively.
      {"StatsPathUpperCase", "/SERVSTATS", {}, "nfe", empty},
      {"StatsPathWithQuery", "/servstats?x=1", {}, "nfe", empty},
      {"StatsPathWithSlash", "/servstats/", {}, "nfe", empty},
      {"StatsTextPathUpperCase", "/servstats.TXT", {}, "ufe", empty},
      // generate_204: the whole path, any case, unless -2.
      {"Generate204", "/generate_204", {}, "204", r204},
      {"Generate204UpperCase", "/GENERATE_204", {}, "204", r204},
      {"Generate204MixedCase", "/Generate_204", {}, "204", r204},
      {"Generate204WithQuery", "/generate_204?x", {}, "nfe", empty},
      {"Generate204InDirectory", "/a/generate_204", {}, "nfe", empty},
      {"Generate204Gif", "/generate_204.gif", {}, "gif", gif},
      {"Generate204Disabled", "/generate_204", {}, "nfe", empty, true},
      {"Generate204DisabledUpperCase", "/GENERATE_204", {}, "nfe", empty,
       true},
      // The tracker-link redirect: an encoded destination after "=http".
      {"RedirectEncoded", "/r?u=http%3A%2F%2Fh%2Fp", {}, "rdr",
       redirect("http://h/p")},
      {"RedirectDoubleEncoded", "/r?u=http%253A%252F%252Fh%252Fp", {}, "rdr",
       redirect("http://h/p")},
      {"RedirectTwentyCharacterTarget", "/r?u=http%3A%2F%2Fexample.com%2Fa",
       {}, "rdr", redirect("http://example.com/a")},
      {"RedirectHttps", "/r?u=https%3A%2F%2Fh%2F", {}, "rdr",
       redirect("https://h/")},
      {"RedirectHttpWinsOverHttps",
       "/r?a=https%3A%2F%2Fh%2F%3Fb%3Dhttp%3A%2F%2Fk%2F", {}, "rdr",
       redirect("http://k/")},
      {"RedirectBeforeExtension", "/a.gif?u=http%3A%2F%2Fh%2F", {}, "rdr",
       redirect("http://h/")},
      {"RedirectWithoutDestinationFallsToExtension", "/a.gif?u=http", {},
       "gif", gif},
      {"RedirectNotWhenRefererNamesDestination", "/r?u=http%3A%2F%2Fh%2Fp",
       {"Referer: http://h/p/index"}, "nfe", empty},
      {"RedirectLowerCaseRefererKeyIgnored", "/r?u=http%3A%2F%2Fh%2F",
       {"referer: http://h/"}, "rdr", redirect("http://h/")},
      {"RedirectRefererOtherSite", "/r?u=http%3A%2F%2Fh%2Fp",
       {"Referer: http://k/"}, "rdr", redirect("http://h/p")},
      {"RedirectDisabledByOption", "/r?u=http%3A%2F%2Fh%2Fp", {}, "nfe",
       empty, false, true},
      {"RedirectDisabledKeepsExtension", "/a.gif?u=http%3A%2F%2Fh%2F", {},
       "gif", gif, false, true},
      // A destination that would add header lines to the reply is refused.
      {"RedirectNotWithCrLfInDestination", "/r?u=http%3A%2F%2Fh%2F%0D%0AX:y",
       {}, "nfe", empty},
      {"RedirectNotWithDoubleEncodedCrLf",
       "/r?u=http%3A%2F%2Fh%2F%250D%250ASet-Cookie:y", {}, "nfe", empty},
      {"RedirectNotWithLoneLf", "/r?u=http%3A%2F%2Fh%2F%0AX:y", {}, "nfe",
       empty},
  };
  // clang-format on
  return cases;
}

}  // namespace nbreply

#endif
