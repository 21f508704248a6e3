// SPDX-License-Identifier: MIT
#include "socket_handler.h"

#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffers.h"
#include "log.h"
#include "util.h"

namespace {

// The fixed replies. Each is sent as its bytes without the literal's
// terminating NUL; the bodies hold NUL bytes, so the sizes are fixed numbers
// checked below, never string lengths.

constexpr char httpnulltext[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: text/html\r\n"
    "Content-length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

constexpr char http501[] =
    "HTTP/1.1 501 Method Not Implemented\r\n"
    "Connection: close\r\n"
    "\r\n";

constexpr char httpnullpixel[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: image/gif\r\n"
    "Content-length: 42\r\n"
    "Connection: close\r\n"
    "\r\n"
    "GIF89a"  // signature and version
    "\x01\x00"
    "\x01\x00"  // logical screen 1x1
    "\x80"      // global colour table of 2 entries
    "\x00"
    "\x00"  // background colour index, aspect ratio
    "\x01\x01\x01"
    "\x00\x00\x00"                      // the two colours
    "\x21\xF9\x04\x01\x00\x00\x00\x00"  // graphic control: index 0 transparent
    "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00"  // image descriptor 1x1 at 0,0
    "\x02\x01\x44\x00"  // LZW minimum code size 2, one sub-block, end
    "\x3B";             // trailer

constexpr char httpnull_png[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: image/png\r\n"
    "Content-length: 67\r\n"
    "Connection: close\r\n"
    "\r\n"
    "\x89PNG\r\n\x1A\n"  // signature
    "\x00\x00\x00\x0D"
    "IHDR"  // header chunk, 13 bytes
    "\x00\x00\x00\x01"
    "\x00\x00\x00\x01"      // width 1, height 1
    "\x08\x06\x00\x00\x00"  // depth 8, RGBA, deflate, no filter, no interlace
    "\x1F\x15\xC4\x89"      // CRC
    "\x00\x00\x00\x0A"
    "IDAT"                                      // data chunk, 10 bytes
    "\x78\x9C\x63\x00\x01\x00\x00\x05\x00\x01"  // zlib: filter 0, pixel 0,0,0,0
    "\x0D\x0A\x2D\xB4"                          // CRC
    "\x00\x00\x00\x00"
    "IEND"               // end chunk
    "\xAE\x42\x60\x82";  // CRC

constexpr char httpnull_jpg[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: image/jpeg\r\n"
    "Content-length: 159\r\n"
    "Connection: close\r\n"
    "\r\n"
    "\xFF\xD8"  // start of image
    "\xFF\xE0\x00\x10"
    "JFIF"
    "\x00"  // APP0, JFIF
    "\x01\x01"
    "\x01\x00\x48\x00\x48"
    "\x00\x00"              // 1.01, 72x72 dpi, no thumb
    "\xFF\xDB\x00\x43\x00"  // quantisation table 0, 8-bit, 64 values:
    "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
    "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
    "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
    "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
    "\xFF\xC0\x00\x0B\x08"  // baseline frame, precision 8
    "\x00\x01\x00\x01"      // height 1, width 1
    "\x01"
    "\x01\x11\x00"          // one component: id 1, 1x1, table 0
    "\xFF\xC4\x00\x14\x00"  // Huffman DC table 0:
    "\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x03"                  // one code of length 1, symbol 3
    "\xFF\xC4\x00\x14\x10"  // Huffman AC table 0:
    "\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"                  // one code of length 1, symbol 0
    "\xFF\xDA\x00\x08\x01"  // start of scan, one component:
    "\x01\x00"
    "\x00\x3F\x00"  // id 1, tables 0/0; spectral 0-63, approx 0
    "\x37"          // scan data
    "\xFF\xD9";     // end of image

constexpr char httpnull_swf[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: application/x-shockwave-flash\r\n"
    "Content-length: 25\r\n"
    "Connection: close\r\n"
    "\r\n"
    "FWS"
    "\x05"              // uncompressed, version 5
    "\x19\x00\x00\x00"  // file length 25
    "\x30\x0A\x00\xA0"  // frame 0..20 by 0..20 twips
    "\x00\x01"
    "\x01\x00"              // 1.0 frame per second, one frame
    "\x43\x02\x00\x00\x00"  // SetBackgroundColor black
    "\x40\x00"              // ShowFrame
    "\x00\x00";             // End

constexpr char httpnull_ico[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: image/x-icon\r\n"
    "Cache-Control: max-age=2592000\r\n"
    "Content-length: 70\r\n"
    "Connection: close\r\n"
    "\r\n"
    "\x00\x00\x01\x00\x01\x00"          // icon header: type 1, one image
    "\x01\x01\x00\x00\x01\x00\x20\x00"  // 1x1, planes 1, 32 bits per pixel
    "\x30\x00\x00\x00\x16\x00\x00\x00"  // 48 bytes at offset 22
    "\x28\x00\x00\x00"                  // bitmap information header, 40 bytes:
    "\x01\x00\x00\x00\x02\x00\x00\x00"  // width 1, height 2 (colour + mask)
    "\x01\x00\x20\x00"                  // planes 1, 32 bits per pixel
    "\x00\x00\x00\x00\x00\x00\x00\x00"  // no compression, size 0
    "\x00\x00\x00\x00\x00\x00\x00\x00"  // resolution 0 by 0
    "\x00\x00\x00\x00\x00\x00\x00\x00"  // colours used, important: 0
    "\x00\x00\x00\x00"                  // the pixel: fully transparent
    "\x80\xF8\x9C\x41";  // mask row: first bit marks it transparent

constexpr char http204[] =
    "HTTP/1.1 204 No Content\r\n"
    "Content-Length: 0\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "\r\n";

// The redirect, its destination between the two.
constexpr char redirect_head[] =
    "HTTP/1.1 307 Temporary Redirect\r\n"
    "Location: ";
constexpr char redirect_tail[] =
    "\r\n"
    "Content-type: text/plain\r\n"
    "Content-length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// The fragments of the statistics pages.
constexpr char httpstats1[] =
    "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: ";
constexpr char httpstats2[] = "\r\nConnection: close\r\n\r\n";
constexpr char httpstats3[] =
    "<!DOCTYPE html><html><head><title>nilbeacon statistics</title></head>"
    "<body>";
constexpr char httpstats4[] = "</body></html>\r\n";
constexpr char txtstats1[] =
    "HTTP/1.1 200 OK\r\nContent-type: text/plain\r\nContent-length: ";
constexpr char txtstats2[] = "\r\nConnection: close\r\n\r\n";
constexpr char txtstats3[] = "\r\n";
constexpr unsigned statsbaselen = 91;

template <size_t N>
constexpr int sent_size(const char (&)[N]) {
  return static_cast<int>(N - 1);
}

// Offset of the body: just behind the first empty line.
template <size_t N>
constexpr size_t header_size(const char (&reply)[N]) {
  for (size_t i = 0; i + 3 < N; ++i)
    if (reply[i] == '\r' && reply[i + 1] == '\n' && reply[i + 2] == '\r' &&
        reply[i + 3] == '\n')
      return i + 4;
  return N;
}

// The number announced after "Content-length: " (either spelling).
template <size_t N>
constexpr size_t announced_length(const char (&reply)[N]) {
  constexpr char key[] = "Content-";
  for (size_t i = 0; i + 16 < N; ++i) {
    bool match = true;
    for (size_t k = 0; k < 8; ++k) match = match && reply[i + k] == key[k];
    if (match && (reply[i + 8] == 'l' || reply[i + 8] == 'L') &&
        reply[i + 14] == ':') {
      size_t value = 0;
      for (size_t j = i + 16; reply[j] >= '0' && reply[j] <= '9'; ++j)
        value = value * 10 + static_cast<size_t>(reply[j] - '0');
      return value;
    }
  }
  return N;
}

template <size_t N>
constexpr bool length_matches_body(const char (&reply)[N]) {
  return announced_length(reply) == N - 1 - header_size(reply);
}

static_assert(sent_size(httpnulltext) == 82);
static_assert(sent_size(http501) == 58);
static_assert(sent_size(httpnullpixel) == 125 &&
              header_size(httpnullpixel) == 83);
static_assert(sent_size(httpnull_png) == 150 &&
              header_size(httpnull_png) == 83);
static_assert(sent_size(httpnull_jpg) == 244 &&
              header_size(httpnull_jpg) == 85);
static_assert(sent_size(httpnull_swf) == 128 &&
              header_size(httpnull_swf) == 103);
static_assert(sent_size(httpnull_ico) == 188 &&
              header_size(httpnull_ico) == 118);
static_assert(sent_size(http204) == 86);
static_assert(sent_size(redirect_head) == 43 && sent_size(redirect_tail) == 68);
static_assert(length_matches_body(httpnulltext) &&
              length_matches_body(httpnullpixel) &&
              length_matches_body(httpnull_png) &&
              length_matches_body(httpnull_jpg) &&
              length_matches_body(httpnull_swf) &&
              length_matches_body(httpnull_ico) &&
              length_matches_body(http204));
static_assert(sent_size(httpstats1) == 58 && sent_size(httpstats2) == 23 &&
              sent_size(httpstats3) == 75 && sent_size(httpstats4) == 16 &&
              sent_size(txtstats1) == 59 && sent_size(txtstats2) == 23 &&
              sent_size(txtstats3) == 2);
static_assert(statsbaselen == sizeof httpstats3 - 1 + sizeof httpstats4 - 1);

// The request buffer: at most this much is received, plus a NUL behind it.
constexpr size_t request_buffer_size = 4096;

// Client text logged with every byte outside printable ASCII, and the
// backslash itself, written as \xHH: a request can neither forge log lines
// nor drive the terminal that LOG_PERROR writes to (C1 controls included),
// and a logged line reads back to exactly the bytes received. At most
// client_text_logged bytes of it are written, escapes counted as written,
// so that a line stays short whatever the client sends (a 4095-byte method
// made 16 KiB lines, 4095 control bytes 1 KiB ones); a clipped text ends in
// clipped_mark, and no escape is cut in two.
constexpr size_t client_text_logged = 256;

// Logs the fixed text `before`, then the client's text as said.
void log_client_text(int priority, const char *before, const char *text) {
  char escaped[client_text_logged + sizeof clipped_mark];
  size_t n = 0;
  const char *p = text;
  for (; *p != '\0'; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    const bool escape = ch < 0x20 || ch >= 0x7F || ch == '\\';
    if (n + (escape ? 4 : 1) > client_text_logged) break;
    if (escape) {
      constexpr char hex[] = "0123456789ABCDEF";
      escaped[n++] = '\\';
      escaped[n++] = 'x';
      escaped[n++] = hex[ch >> 4];
      escaped[n++] = hex[ch & 0x0F];
    } else {
      escaped[n++] = static_cast<char>(ch);
    }
  }
  if (*p != '\0') {
    memcpy(escaped + n, clipped_mark, sizeof clipped_mark - 1);
    n += sizeof clipped_mark - 1;
  }
  escaped[n] = '\0';
  log_client_msg(priority, "%s%s", before, escaped);
}

// The longest redirect: its text around a destination of at most the whole
// request.
constexpr size_t redirect_max = sizeof redirect_head - 1 +
                                (request_buffer_size - 1) +
                                sizeof redirect_tail - 1;

// The statistics pages' parts around the version line, at their longest.
constexpr size_t stats_page_fixed_max =
    sizeof httpstats1 - 1 + 10 /* the length, an unsigned */ +
    sizeof httpstats2 - 1 + statsbaselen + 2 * (sizeof "<br>" - 1) +
    stats_line_max + int_text_max + sizeof " quic" - 1;

// The composed replies are written here: a child composes at most one, and
// the unit tests and the fuzzer decide one at a time. Not on the stack: a
// request that composes nothing touches none of it, and what a child
// calls stays on the stack pages it has always used; the server never
// writes it. The room holds any redirect and a statistics page whose
// version line (the program's name and its arguments as given) takes up
// to version_room bytes; a longer command line, which only whoever starts
// the daemon can give and which the kernel bounds (execve's limit on the
// arguments), has its page mapped for the child alone.
constexpr size_t version_room = 4096;
constexpr size_t composed_room = stats_page_fixed_max + version_room;
static_assert(redirect_max < composed_room, "any redirect and its NUL fit");
NILBEACON_BUFFER char composed[composed_room];

// Appends n bytes at p.
void put(char *&p, const char *text, size_t n) {
  memcpy(p, text, n);
  p += n;
}

void put_unsigned(char *&p, size_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *p++ = digits[--n];
}

size_t decimal_digits(size_t value) {
  size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

// One of the statistics pages, into composed or a mapping of its own;
// nothing is sent (FAIL_GENERAL) when a piece of it cannot be had.
void compose_stats_page(bool html, const reply_settings &settings,
                        reply_choice &choice) {
  choice.status = html ? SEND_STATS : SEND_STATSTEXT;
  const size_t version_length =
      write_version(nullptr, 0, settings.argc, settings.argv);
  const stats_line stats = html ? get_stats(1, 0) : get_stats(0, 1);
  // The QUIC answers follow the statistics line on a line of their own.
  char quic_line[int_text_max + sizeof " quic"];
  const int quic_length =
      snprintf(quic_line, sizeof quic_line, "%d quic", counters->quic);
  if (quic_length < 0) {
    choice.status = FAIL_GENERAL;
    return;
  }
  const size_t fixed = html ? statsbaselen + 8 : 4;
  const size_t length =
      version_length + fixed + stats.length + static_cast<size_t>(quic_length);
  const size_t head = html ? sizeof httpstats1 - 1 + sizeof httpstats2 - 1
                           : sizeof txtstats1 - 1 + sizeof txtstats2 - 1;
  const size_t total = head + decimal_digits(length) + length;
  if (length > UINT_MAX || total > INT_MAX) {
    choice.status = FAIL_GENERAL;
    return;
  }

  char *page = composed;
  if (total + 1 > sizeof composed) {
    void *mapped = mmap(nullptr, total + 1, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      choice.status = FAIL_GENERAL;
      return;
    }
    choice.mapped = mapped;
    choice.mapped_size = total + 1;
    page = static_cast<char *>(mapped);
  }

  char *p = page;
  if (html) {
    put(p, httpstats1, sizeof httpstats1 - 1);
    put_unsigned(p, length);
    put(p, httpstats2, sizeof httpstats2 - 1);
    put(p, httpstats3, sizeof httpstats3 - 1);
  } else {
    put(p, txtstats1, sizeof txtstats1 - 1);
    put_unsigned(p, length);
    put(p, txtstats2, sizeof txtstats2 - 1);
  }
  write_version(p, version_length + 1, settings.argc, settings.argv);
  p += version_length;
  const char *between = html ? "<br>" : "\n";
  put(p, between, strlen(between));
  put(p, stats.text, stats.length);
  put(p, between, strlen(between));
  put(p, quic_line, static_cast<size_t>(quic_length));
  if (html)
    put(p, httpstats4, sizeof httpstats4 - 1);
  else
    put(p, txtstats3, sizeof txtstats3 - 1);
  *p = '\0';
  choice.response = page;
  choice.rsize = static_cast<int>(p - page);
}

// The tracker-link redirect. Decodes path twice in place; true when it chose
// the 307 reply. bufptr stands behind the request line.
bool redirect(char *path, char *bufptr, reply_choice &choice) {
  // Decoding never lengthens the text and writes behind where it reads, so
  // both passes can work in place.
  urldecode(path, path);
  urldecode(path, path);

  const char *url = strstr_last(path, "http://");
  if (url == nullptr) url = strstr_last(path, "https://");
  if (url == nullptr || strpbrk(url, "\r\n") != nullptr) return false;

  // Not when the request came from the destination itself.
  for (char *tok; (tok = strtok_r(nullptr, "\r\n", &bufptr)) != nullptr;) {
    char *lineptr = nullptr;
    const char *hkey = strtok_r(tok, ":", &lineptr);
    const char *hvalue = strtok_r(nullptr, "\r\n", &lineptr);
    if (hkey != nullptr && hvalue != nullptr &&
        strstr(hkey, "Referer") != nullptr && strstr(hvalue, url) != nullptr)
      return false;
  }

  char *p = composed;
  put(p, redirect_head, sizeof redirect_head - 1);
  put(p, url, strlen(url));
  put(p, redirect_tail, sizeof redirect_tail - 1);
  *p = '\0';
  choice.status = SEND_REDIRECT;
  choice.response = composed;
  choice.rsize = static_cast<int>(p - composed);
  return true;
}

struct extension_reply {
  const char *ext;
  size_t compared;  // 0: the whole extension; else a prefix of this length
  int32_t status;
  const char *response;
  int rsize;
};

constexpr extension_reply extension_table[] = {
    {".gif", 0, SEND_GIF, httpnullpixel, sent_size(httpnullpixel)},
    {".png", 0, SEND_PNG, httpnull_png, sent_size(httpnull_png)},
    {".jp", 3, SEND_JPG, httpnull_jpg, sent_size(httpnull_jpg)},
    {".swf", 0, SEND_SWF, httpnull_swf, sent_size(httpnull_swf)},
    {".ico", 0, SEND_ICO, httpnull_ico, sent_size(httpnull_ico)},
    {".js", 3, SEND_TXT, httpnulltext, sent_size(httpnulltext)},
};

// The decision for a GET, path being the second token of the request line.
void classify_url(char *path, char *bufptr, const reply_settings &settings,
                  reply_choice &choice) {
  if (path == nullptr) {
    choice.status = SEND_NO_URL;
    log_client_msg(LOG_ERR, "client did not specify URL for GET request");
    return;
  }
  if (strcmp(path, settings.stats_url) == 0) {
    compose_stats_page(true, settings, choice);
    return;
  }
  if (strcmp(path, settings.stats_text_url) == 0) {
    compose_stats_page(false, settings, choice);
    return;
  }
  if (settings.do_204 != 0 && strcasecmp(path, "/generate_204") == 0) {
    choice.status = SEND_204;
    choice.response = http204;
    choice.rsize = sent_size(http204);
    return;
  }
  if (settings.do_redirect != 0 && strcasestr(path, "=http") != nullptr &&
      redirect(path, bufptr, choice))
    return;

  char *fileptr = nullptr;
  const char *token = strtok_r(path, "?#;=", &fileptr);
  const char *file = token != nullptr ? strrchr(token, '/') : nullptr;
  if (file == nullptr) {
    choice.status = SEND_BAD_PATH;
    log_client_text(LOG_ERR, "invalid file path ", path);
    return;
  }
  const char *ext = strrchr(file, '.');
  if (ext == nullptr) {
    choice.status = SEND_NO_EXT;
    return;
  }
  for (const extension_reply &entry : extension_table) {
    const bool match = entry.compared == 0
                           ? strcasecmp(ext, entry.ext) == 0
                           : strncasecmp(ext, entry.ext, entry.compared) == 0;
    if (match) {
      choice.status = entry.status;
      choice.response = entry.response;
      choice.rsize = entry.rsize;
      return;
    }
  }
  choice.status = SEND_UNK_EXT;
}

// Sets the receive time-out to what is left of `seconds` since `start`;
// false when nothing is left.
bool set_time_left(int fd, time_t seconds, const struct timespec &start) {
  const double left_ms =
      static_cast<double>(seconds) * 1000.0 - elapsed_time_msec(start);
  if (left_ms <= 0.0) return false;
  const auto left_us = static_cast<long long>(left_ms * 1000.0);
  struct timeval timeout {};
  timeout.tv_sec = static_cast<time_t>(left_us / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(left_us % 1000000);
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) return false;  // no wait
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

}  // namespace

signed char from_hex(char ch) {
  const int value = (ch >= '0' && ch <= '9')
                        ? ch - 48
                        : tolower(static_cast<unsigned char>(ch)) - 87;
  return static_cast<signed char>(value);
}

void urldecode(char *decoded, const char *encoded) {
  while (*encoded != '\0') {
    if (*encoded == '%') {
      if (encoded[1] != '\0' && encoded[2] != '\0') {
        const unsigned hi = static_cast<unsigned char>(from_hex(encoded[1]));
        const unsigned lo = static_cast<unsigned char>(from_hex(encoded[2]));
        *decoded++ = static_cast<char>(((hi << 4) | lo) & 0xFF);
        encoded += 3;
      } else {
        ++encoded;  // a '%' without two characters behind it vanishes
      }
    } else {
      *decoded++ = *encoded++;
    }
  }
  *decoded = '\0';
}

const char *strstr_last(const char *str1, const char *str2) {
  const size_t len2 = strlen(str2);
  if (len2 == 0) return str1;
  const size_t len1 = strlen(str1);
  if (len1 <= len2) return nullptr;
  for (size_t pos = len1 - len2; pos >= 1; --pos)
    if (str1[pos] == str2[0] && strncmp(str1 + pos, str2, len2) == 0)
      return str1 + pos;
  return nullptr;
}

double elapsed_time_msec(struct timespec start_time) {
  if (start_time.tv_sec == 0 && start_time.tv_nsec == 0) return -1.0;
  struct timespec current_time;
  get_time(&current_time);
  // Bounded so that no clock value makes the integer arithmetic overflow.
  constexpr double max_seconds = 9.0e15;
  double rounded = difftime(current_time.tv_sec, start_time.tv_sec) + 0.5;
  if (rounded != rounded) rounded = 0;
  if (rounded > max_seconds) rounded = max_seconds;
  if (rounded < -max_seconds) rounded = -max_seconds;
  long long seconds = static_cast<long long>(rounded);
  long long nanoseconds = static_cast<long long>(current_time.tv_nsec) -
                          static_cast<long long>(start_time.tv_nsec);
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += 1000000000;
  }
  return static_cast<double>(seconds * 1000) +
         static_cast<double>(nanoseconds) / 1000000.0;
}

void choose_reply(char *buf, const reply_settings &settings,
                  reply_choice &choice) {
  choice.status = FAIL_GENERAL;
  choice.response = httpnulltext;
  choice.rsize = sent_size(httpnulltext);
  choice.mapped = nullptr;
  choice.mapped_size = 0;

  if (static_cast<unsigned char>(buf[0]) == 0x16) {  // TLS handshake record
    constexpr char alert_header[] = "\x15\x03\x00\x00\x02\x02";
    static_assert(sizeof alert_header - 1 + 1 == sizeof choice.ssl_no);
    memcpy(choice.ssl_no, alert_header, sizeof alert_header - 1);
    choice.ssl_no[6] = settings.ssl_alert;
    choice.status = SEND_SSL;
    choice.response = choice.ssl_no;
    choice.rsize = sizeof choice.ssl_no;
    return;
  }

  char *bufptr = nullptr;
  char *req = strtok_r(buf, "\r\n", &bufptr);
  char *lineptr = nullptr;
  const char *method = req != nullptr ? strtok_r(req, " ", &lineptr) : nullptr;
  if (method == nullptr) {
    log_client_msg(LOG_ERR, "client did not specify method");
    return;
  }
  if (strcmp(method, "GET") == 0) {
    choice.status = SEND_TXT;
    classify_url(strtok_r(nullptr, " ", &lineptr), bufptr, settings, choice);
    return;
  }
  if (strcmp(method, "POST") == 0) {
    choice.status = SEND_POST;
  } else if (strcmp(method, "HEAD") == 0) {
    choice.status = SEND_HEAD;
  } else {
    log_client_text(LOG_WARNING,
                    "Sending HTTP 501 response for unknown HTTP method or "
                    "non-SSL, non-HTTP request: ",
                    method);
    choice.status = SEND_BAD;
  }
  choice.response = http501;
  choice.rsize = sent_size(http501);
}

void release_reply(reply_choice &choice) {
  if (choice.mapped == nullptr) return;
  munmap(choice.mapped, choice.mapped_size);
  choice.mapped = nullptr;
  choice.mapped_size = 0;
}

void socket_handler(int argc, char *argv[], int new_fd, time_t select_timeout,
                    int pipefd, int32_t place, const char *stats_url,
                    const char *stats_text_url, int do_204, int do_redirect,
                    char ssl_alert) {
  response_struct pipedata{};
  struct timeval timeout {};
  timeout.tv_sec = select_timeout;
  char buf[request_buffer_size];
  struct timespec start_time {};
  reply_choice choice{};

  get_time(&start_time);
  if (setsockopt(new_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0)
    log_client_msg(LOG_WARNING, "setsockopt(timeout) reported error: %s",
                   strerror(errno));

  const ssize_t rv = recv(new_fd, buf, sizeof buf - 1, 0);
  if (rv < 0) {
    if (errno == ECONNRESET) {
      pipedata.status = FAIL_CLOSED;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pipedata.status = FAIL_TIMEOUT;
    } else {
      log_client_msg(LOG_ERR, "recv() reported error: %s", strerror(errno));
      pipedata.status = FAIL_GENERAL;
    }
  } else if (rv == 0) {
    pipedata.status = FAIL_CLOSED;
  } else {
    buf[rv] = '\0';
    pipedata.rx_total = static_cast<int32_t>(rv);
    const reply_settings settings{
        argc, argv, stats_url, stats_text_url, do_204, do_redirect, ssl_alert};
    choose_reply(buf, settings, choice);
    pipedata.status = choice.status;
  }

  if (pipedata.status == FAIL_GENERAL) {
    log_client_msg(
        LOG_WARNING,
        "browser request processing completed with FAIL_GENERAL status");
  } else if (pipedata.status != FAIL_TIMEOUT &&
             pipedata.status != FAIL_CLOSED) {
    const ssize_t sent = send(new_fd, choice.response,
                              static_cast<size_t>(choice.rsize), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EPIPE || errno == ECONNRESET) {
        pipedata.status = FAIL_CLOSED;
      } else {
        log_client_msg(
            LOG_ERR,
            "attempt to send response for status=%d resulted in send() "
            "error: %s",
            static_cast<int>(pipedata.status), strerror(errno));
        pipedata.status = FAIL_GENERAL;
      }
    } else if (sent != choice.rsize) {
      log_client_msg(LOG_WARNING,
                     "send() reported only %d of %d bytes sent; status=%d",
                     static_cast<int>(sent), choice.rsize,
                     static_cast<int>(pipedata.status));
    }
  }
  release_reply(choice);

  if (shutdown(new_fd, SHUT_WR) < 0) {
    if (errno != ENOTCONN)
      log_client_msg(LOG_WARNING,
                     "shutdown(new_fd, SHUT_WR) reported error: %s",
                     strerror(errno));
  } else if (pipedata.status != FAIL_TIMEOUT &&
             pipedata.status != FAIL_CLOSED) {
    struct timespec drain_start;
    get_time(&drain_start);
    ssize_t drained;
    while ((drained = recv(new_fd, buf, sizeof buf - 1, 0)) > 0) {
      // A client may send more than 2 GiB before it closes: saturate.
      const long long total =
          static_cast<long long>(pipedata.rx_total) + drained;
      pipedata.rx_total =
          total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
      // The drain ends select_timeout seconds after it began, however the
      // client trickles: each receive waits only for what is left of it.
      if (!set_time_left(new_fd, select_timeout, drain_start)) break;
    }
    if (drained < 0 && errno != ECONNRESET && errno != EAGAIN &&
        errno != EWOULDBLOCK)
      log_client_msg(LOG_WARNING, "Final recv() reported error: %s",
                     strerror(errno));
  }

  if (shutdown(new_fd, SHUT_RD) < 0 && errno != ENOTCONN)
    log_client_msg(LOG_WARNING, "shutdown(new_fd, SHUT_RD) reported error: %s",
                   strerror(errno));
  if (close(new_fd) < 0 && errno != ENOTCONN)
    log_client_msg(LOG_WARNING, "close(new_fd) reported error: %s",
                   strerror(errno));

  pipedata.run_time = elapsed_time_msec(start_time);

  const int32_t outcome = pipedata.status;
  pipedata.status |= place;
  const ssize_t written = write(pipefd, &pipedata, sizeof pipedata);
  if (written < 0)
    log_msg(LOG_WARNING, "write() to pipe reported error: %s", strerror(errno));
  else if (written == 0)
    log_msg(LOG_WARNING,
            "write() reports no data written to pipe but no error");
  else if (written != sizeof pipedata)
    log_msg(LOG_WARNING, "write() reports writing only %d bytes of expected %u",
            static_cast<int>(written), static_cast<unsigned>(sizeof pipedata));
  if (close(pipefd) < 0)
    log_msg(LOG_WARNING, "close(pipefd) reported error: %s", strerror(errno));

  if (outcome == FAIL_GENERAL)
    log_client_msg(LOG_WARNING,
                   "connection handler exiting with FAIL_GENERAL status");
}
