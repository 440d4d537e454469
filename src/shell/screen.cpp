/*
 * Turns engine text into something a terminal may show, and keeps one status line redrawn in
 * place. On a terminal, status(), level() and print() each end in draw(), which goes back to the
 * start of the line, erases it and writes the status and any meter. print() first erases the
 * status line, writes its own line with a newline, then redraws the status below it. After
 * close(), status() and level() do nothing, and print() writes plain lines.
 */
#include "shell/screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quibbet::shell {

namespace {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 when there is none.
size_t escape_length(const std::string& s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte, or any byte from F8 up, gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as no character.
  if (n == 0 || at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
  }
  if (n == 1) return 1;
  // Overlong forms and surrogates are no characters (an overlong ESC is still ESC to some readers).
  const auto c1 = static_cast<unsigned char>(s[at + 1]);
  // Leads C0 and C1 can only encode values below 0x80; for example, C0 9B would be ESC written in
  // two bytes.
  if (n == 2 && c < 0xC2) return 0;
  // E0 with a second byte below A0 is overlong, and ED followed by A0..BF encodes the surrogates
  // U+D800..U+DFFF.
  if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
  // F0 with a second byte below 90 is overlong; F4 followed by 90 or more, or any lead above F4,
  // lies beyond U+10FFFF.
  if (n == 4 && ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90))) return 0;
  return n;
}

}  // namespace

std::string Screen::visible(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = escape_length(text, i);
    // Each invalid byte is shown on its own, so the byte after it is examined afresh as a possible
    // start.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
    } else if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
      ++i;
    } else if (c == 0x1B) {
      out += "\\e";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += '^';
      // Flipping bit 6 gives the caret form: 0x01 becomes ^A and 0x7F becomes ^?.
      out += static_cast<char>(c ^ 0x40);
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      i += 2;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string Screen::meter(double v) {
  // Rounds to the nearest cell, with halves going up: 0.25 gives lround(2.5) = 3 filled cells.
  // Values outside 0..1 are clamped first.
  const int filled = static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 10));
  std::string out;
  for (int i = 0; i < 10; ++i) out += i < filled ? "\u2588" : "\u2591";
  return out;
}

void Screen::status(const std::string& raw) {
  const std::string text = visible(raw);
  // An unchanged status is not redrawn, and after close() nothing more is written.
  if (text == status_ || closed_) return;
  status_ = text;
  // A new status drops the meter until the next level() call.
  level_ = -1;
  if (terminal_) {
    draw();
  } else {
    std::fprintf(out_, "status: %s\n", text.c_str());
    std::fflush(out_);
  }
}

void Screen::level(double v) {
  if (!terminal_ || closed_) return;
  level_ = v;
  draw();
}

void Screen::print(const std::string& raw) {
  const std::string line = visible(raw);
  if (terminal_ && !closed_) {
    std::fprintf(out_, "\r\033[K%s\n", line.c_str());
    draw();
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
}

void Screen::close(const std::string& raw) {
  // Ends the status line so that it stays, with the closing line written below it.
  if (terminal_ && !closed_ && !status_.empty()) std::fputc('\n', out_);
  closed_ = true;
  std::fprintf(out_, "%s\n", visible(raw).c_str());
  std::fflush(out_);
}

void Screen::draw() {
  std::fprintf(out_, "\r\033[K%s", status_.c_str());
  if (level_ >= 0) std::fprintf(out_, "  %s", meter(level_).c_str());
  std::fflush(out_);
}

}  // namespace quibbet::shell
