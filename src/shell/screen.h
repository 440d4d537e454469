// What a person sees in the terminal that runs the shell: one status line that updates in place
// (with a level meter while recording) and, above it, lines that stay (finished texts, errors). When
// the output is no terminal, status changes come out as plain lines and the meter is left out.
// Text is shown with its control characters made visible (see visible()): what the engine reports
// comes from speech and AI answers, and must not move the cursor or retitle the window.
#pragma once

#include <cstdio>
#include <string>

namespace quibbet::shell {

class Screen {
 public:
  Screen(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  void status(const std::string& text);  // replaces the status line
  void level(double v);                  // shows a meter after the status (terminals only)
  void print(const std::string& line);   // a line that stays above the status line
  // The last line: the status line stays as it was, this line goes below it, and nothing is drawn
  // after it.
  void close(const std::string& line);

  // `text` with every control character shown instead of acted on: ESC as \e, other C0 controls and
  // DEL as ^X, C1 controls as \u0080..\u009f, bytes that are no UTF-8 as \xNN. Newlines and tabs
  // stay.
  static std::string visible(const std::string& text);

  // The meter for a level from 0 to 1: ten cells, filled from the left.
  static std::string meter(double v);

 private:
  void draw();
  std::FILE* out_;
  bool terminal_;
  std::string status_;
  double level_ = -1;  // below zero: no meter
  bool closed_ = false;
};

}  // namespace quibbet::shell
