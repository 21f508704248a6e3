// SPDX-License-Identifier: MIT
// The replies a client may receive from nilbeacon, written down byte for
// byte independently of the daemon's sources, checkers for the composed ones
// (statistics pages, redirects, the statistics line) and the TLS hello the
// tests send. Shared by the fuzz target, the stress generator and the
// black-box tests.
#ifndef NILBEACON_TESTS_EXPECTED_REPLIES_H
#define NILBEACON_TESTS_EXPECTED_REPLIES_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace nbreply {

// ------------------------------------------------------------ log texts

// What the daemon logs, as far as the tests look for it: each text once,
// so that a changed wording is changed here alone.
namespace msg {
inline const std::string listening = "Listening on ";
inline const std::string abort = "Abort: ";
inline const std::string quic_not_answered = "QUIC not answered: ";
inline const std::string quic_bind_failed = quic_not_answered + "bind: ";
inline const std::string exit_on_sigterm = "exit on SIGTERM";
inline const std::string unknown_method =
    "Sending HTTP 501 response for unknown HTTP method or non-SSL, non-HTTP "
    "request: ";
inline const std::string invalid_path = "invalid file path ";
inline const std::string no_method = "client did not specify method";
inline const std::string no_url = "client did not specify URL for GET request";
inline const std::string fail_general_request =
    "browser request processing completed with FAIL_GENERAL status";
inline const std::string fail_general_handler =
    "connection handler exiting with FAIL_GENERAL status";
inline const std::string clock_failure =
    "clock_gettime() reported failure getting time: ";
inline const std::string pipe_write_failure =
    "write() to pipe reported error: ";

// The usage text, printed on standard output for a wrong command line.
inline std::string usage(const std::string &argv0) {
  return "Usage:" + argv0 +
         " [IP No/hostname (all)] [-2 (disables HTTP 204 reply to "
         "generate_204 URLs)] [-c ssl_alert_code (49 - access denied)] [-f "
         "(stay in foreground - don't daemonize)] [-n i/f (all)] [-o "
         "select_timeout (10 seconds)] [-p port (80) & (443)] [-r (deprecated "
         "- ignored)] [-R (disables redirect to encoded path in tracker "
         "links)] [-s /relative_stats_html_URL (/servstats) [-t "
         "/relative_stats_txt_URL (/servstats.txt) [-u user (\"nobody\")]\n";
}
}  // namespace msg

// Bytes as the daemon writes a client's text into its log: printable
// ASCII as it is, every other byte and the backslash as \xHH; at most
// `limit` bytes, then "...". For failure messages too.
inline std::string printable(std::string_view bytes,
                             size_t limit = std::string_view::npos) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// Bytes written as hexadecimal pairs, blanks ignored.
inline std::string hex(std::string_view text) {
  std::string bytes;
  int high = -1;
  for (const char ch : text) {
    if (ch == ' ') continue;
    const int v = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      bytes += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return bytes;
}

inline const std::string &empty_page() {
  static const std::string r =
      "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: 0\r\n"
      "Connection: close\r\n\r\n";
  return r;
}

inline const std::string &reply_501() {
  static const std::string r =
      "HTTP/1.1 501 Method Not Implemented\r\nConnection: close\r\n\r\n";
  return r;
}

inline const std::string &reply_204() {
  static const std::string r =
      "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n\r\n";
  return r;
}

inline const std::string &gif() {
  static const std::string r =
      "HTTP/1.1 200 OK\r\nContent-type: image/gif\r\nContent-length: 42\r\n"
      "Connection: close\r\n\r\n" +
      hex("47 49 46 38 39 61 01 00 01 00 80 00 00 01 01 01"
          "00 00 00 21 F9 04 01 00 00 00 00 2C 00 00 00 00"
          "01 00 01 00 00 02 01 44 00 3B");
  return r;
}

inline const std::string &png() {
  static const std::string r =
      "HTTP/1.1 200 OK\r\nContent-type: image/png\r\nContent-length: 67\r\n"
      "Connection: close\r\n\r\n" +
      hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52"
          "00 00 00 01 00 00 00 01 08 06 00 00 00 1F 15 C4"
          "89 00 00 00 0A 49 44 41 54 78 9C 63 00 01 00 00"
          "05 00 01 0D 0A 2D B4 00 00 00 00 49 45 4E 44 AE"
          "42 60 82");
  return r;
}

inline const std::string &jpg() {
  static const std::string r =
      "HTTP/1.1 200 OK\r\nContent-type: image/jpeg\r\nContent-length: 159\r\n"
      "Connection: close\r\n\r\n" +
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
  return r;
}

inline const std::string &swf() {
  static const std::string r =
      "HTTP/1.1 200 OK\r\nContent-type: application/x-shockwave-flash\r\n"
      "Content-length: 25\r\nConnection: close\r\n\r\n" +
      hex("46 57 53 05 19 00 00 00 30 0A 00 A0 00 01 01 00"
          "43 02 00 00 00 40 00 00 00");
  return r;
}

inline const std::string &ico() {
  static const std::string r =
      "HTTP/1.1 200 OK\r\nContent-type: image/x-icon\r\n"
      "Cache-Control: max-age=2592000\r\nContent-length: 70\r\n"
      "Connection: close\r\n\r\n" +
      hex("00 00 01 00 01 00 01 01 00 00 01 00 20 00 30 00"
          "00 00 16 00 00 00 28 00 00 00 01 00 00 00 02 00"
          "00 00 01 00 20 00 00 00 00 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
          "00 00 80 F8 9C 41");
  return r;
}

inline std::string tls_alert(unsigned char code) {
  return hex("15 03 00 00 02 02") + static_cast<char>(code);
}

// A TLS 1.2 ClientHello record offering one cipher suite (50 bytes).
inline const std::string &client_hello() {
  static const std::string r =
      hex("16 03 01 00 2D"       // handshake record of 45 bytes
          "01 00 00 29"          // ClientHello of 41 bytes
          "03 03") +             // client version
      std::string(32, '\x5A') +  // random
      hex("00"                   // no session id
          "00 02 00 2F"          // one cipher suite
          "01 00");              // null compression only
  return r;
}

constexpr std::string_view redirect_head =
    "HTTP/1.1 307 Temporary Redirect\r\nLocation: ";
constexpr std::string_view redirect_tail =
    "\r\nContent-type: text/plain\r\nContent-length: 0\r\n"
    "Connection: close\r\n\r\n";

inline std::string redirect(std::string_view target) {
  std::string r(redirect_head);
  r += target;
  r += redirect_tail;
  return r;
}

// Checks a 307 reply: the fixed frame around a target that holds no CR or
// LF (so it stays one header line) and begins with a scheme. Returns what is
// wrong, or nothing; the target goes to *target.
inline std::string check_redirect(std::string_view reply,
                                  std::string *target = nullptr) {
  if (reply.substr(0, redirect_head.size()) != redirect_head)
    return "no 307 status line and Location header";
  if (reply.size() < redirect_head.size() + redirect_tail.size())
    return "reply too short";
  if (reply.substr(reply.size() - redirect_tail.size()) != redirect_tail)
    return "the headers after Location are not the fixed ones";
  const std::string_view value =
      reply.substr(redirect_head.size(),
                   reply.size() - redirect_head.size() - redirect_tail.size());
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return "CR or LF inside the Location value";
  if (value.find('\0') != std::string_view::npos)
    return "NUL inside the Location value";
  if (value.substr(0, 7) != "http://" && value.substr(0, 8) != "https://")
    return "Location is not an http or https URL";
  if (target != nullptr) *target = std::string(value);
  return {};
}

// The 27 labels of the statistics line, in their order.
constexpr std::string_view stats_labels[] = {
    "uts", "req", "avg", "rmx", "tav", "tmx", "err", "tmo", "cls",
    "nou", "pth", "nfe", "ufe", "gif", "bad", "txt", "jpg", "png",
    "swf", "ico", "ssl", "sta", "stt", "204", "rdr", "pst", "hed"};

// The 21 outcome labels: exactly one rises per reported connection.
constexpr std::string_view outcome_labels[] = {
    "err", "tmo", "cls", "nou", "pth", "nfe", "ufe", "gif", "bad", "txt", "jpg",
    "png", "swf", "ico", "ssl", "sta", "stt", "204", "rdr", "pst", "hed"};

// The sum of the outcome counters among the values of a statistics line
// (label to number): the connections reported so far.
inline long outcome_sum(const std::map<std::string, long> &values) {
  long sum = 0;
  for (const std::string_view label : outcome_labels) {
    const auto it = values.find(std::string(label));
    if (it != values.end()) sum += it->second;
  }
  return sum;
}

// Checks the shape of a statistics line: 27 items "NUMBER LABEL" joined by
// ", ", labels in order, numbers signed decimals. Returns what is wrong.
inline std::string check_stats_line(std::string_view line) {
  size_t at = 0;
  for (size_t i = 0; i < std::size(stats_labels); ++i) {
    const bool last = i + 1 == std::size(stats_labels);
    const size_t end = last ? line.size() : line.find(", ", at);
    if (end == std::string_view::npos)
      return "line ends before " + std::string(stats_labels[i]);
    const std::string_view item = line.substr(at, end - at);
    const size_t space = item.find(' ');
    if (space == std::string_view::npos ||
        item.substr(space + 1) != stats_labels[i])
      return "item " + std::to_string(i) + " is not a number and " +
             std::string(stats_labels[i]);
    std::string_view number = item.substr(0, space);
    if (!number.empty() && number[0] == '-') number.remove_prefix(1);
    if (number.empty() ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
      return "item " + std::to_string(i) + " has no decimal number";
    at = end + 2;
  }
  return {};
}

// Checks a statistics page: the fixed header with a Content-length equal to
// the body, and the body's frame around the version line, the statistics
// line and the line "N quic". Returns what is wrong; the statistics line
// goes to *line, the version line to *version, N to *quic.
inline std::string check_stats_page(std::string_view reply, bool html,
                                    std::string *line = nullptr,
                                    std::string *version = nullptr,
                                    long *quic = nullptr) {
  const std::string_view head =
      html ? "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: "
           : "HTTP/1.1 200 OK\r\nContent-type: text/plain\r\nContent-length: ";
  constexpr std::string_view after_length = "\r\nConnection: close\r\n\r\n";
  if (reply.substr(0, head.size()) != head) return "header out of shape";
  size_t at = head.size();
  const size_t digits_end = reply.find_first_not_of("0123456789", at);
  if (digits_end == std::string_view::npos || digits_end == at ||
      digits_end - at > 9)
    return "no Content-length value";
  const unsigned long announced = strtoul(
      std::string(reply.substr(at, digits_end - at)).c_str(), nullptr, 10);
  at = digits_end;
  if (reply.substr(at, after_length.size()) != after_length)
    return "header after Content-length out of shape";
  const std::string_view body = reply.substr(at + after_length.size());
  if (announced != body.size())
    return "Content-length " + std::to_string(announced) + " but body of " +
           std::to_string(body.size()) + " bytes";

  const std::string_view open =
      html ? "<!DOCTYPE html><html><head><title>nilbeacon statistics</title>"
             "</head><body>"
           : "";
  const std::string_view between = html ? "<br>" : "\n";
  const std::string_view close = html ? "</body></html>\r\n" : "\r\n";
  if (body.substr(0, open.size()) != open) return "page head out of shape";
  if (body.size() < open.size() + close.size() ||
      body.substr(body.size() - close.size()) != close)
    return "page end out of shape";
  // The statistics line holds no separator; the version line may.
  std::string_view inner =
      body.substr(open.size(), body.size() - open.size() - close.size());
  const size_t quic_sep = inner.rfind(between);
  if (quic_sep == std::string_view::npos) return "no line of QUIC answers";
  const std::string_view quic_line = inner.substr(quic_sep + between.size());
  constexpr std::string_view quic_label = " quic";
  const size_t quic_digits = quic_line.find_first_not_of("0123456789");
  if (quic_digits == 0 || quic_digits == std::string_view::npos ||
      quic_line.substr(quic_digits) != quic_label)
    return "line of QUIC answers out of shape";
  if (quic != nullptr)
    *quic = strtol(std::string(quic_line.substr(0, quic_digits)).c_str(),
                   nullptr, 10);
  inner = inner.substr(0, quic_sep);
  const size_t sep = inner.rfind(between);
  if (sep == std::string_view::npos)
    return "no separator between version and statistics";
  if (inner.substr(0, sep).find(" version: ") == std::string_view::npos)
    return "no version line";
  const std::string_view stats = inner.substr(sep + between.size());
  std::string wrong = check_stats_line(stats);
  if (!wrong.empty()) return "statistics line: " + wrong;
  if (line != nullptr) *line = std::string(stats);
  if (version != nullptr) *version = std::string(inner.substr(0, sep));
  return {};
}

}  // namespace nbreply

#endif
