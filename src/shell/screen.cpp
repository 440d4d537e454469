#include "shell/screen.h"

#include <algorithm>
#include <cmath>

namespace quibbet::shell {

std::string Screen::meter(double v) {
  const int filled = static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 10));
  std::string out;
  for (int i = 0; i < 10; ++i) out += i < filled ? "\u2588" : "\u2591";
  return out;
}

void Screen::status(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  level_ = -1;
  if (terminal_) {
    _draw();
  } else {
    std::fprintf(out_, "status: %s\n", text.c_str());
    std::fflush(out_);
  }
}

void Screen::level(double v) {
  if (!terminal_) return;
  level_ = v;
  _draw();
}

void Screen::print(const std::string& line) {
  if (terminal_) {
    std::fprintf(out_, "\r\033[K%s\n", line.c_str());
    _draw();
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
}

void Screen::_draw() {
  std::fprintf(out_, "\r\033[K%s", status_.c_str());
  if (level_ >= 0) std::fprintf(out_, "  %s", meter(level_).c_str());
  std::fflush(out_);
}

}  // namespace quibbet::shell
