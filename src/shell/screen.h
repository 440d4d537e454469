// What a person sees in the terminal that runs the shell: one status line that updates in place
// (with a level meter while recording) and, above it, lines that stay (finished texts, errors). When
// the output is no terminal, status changes come out as plain lines and the meter is left out.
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

  // The meter for a level from 0 to 1: ten cells, filled from the left.
  static std::string meter(double v);

 private:
  void _draw();
  std::FILE* out_;
  bool terminal_;
  std::string status_;
  double level_ = -1;  // below zero: no meter
};

}  // namespace quibbet::shell
