// About a minute of dictation as a person speaks it: twelve espeak-ng sentences of 2-8 s, each followed
// by a pause of 0.8 to 1.2 s (the same pauses in every run), none after the last.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "dictation_run.h"
#include "pulse/pulse_server.h"

namespace quibbet::bench {

inline const char* const MINUTE_SENTENCES[] = {
    "The quarterly planning meeting moves to Thursday at four in the afternoon.",
    "Please bring the budget notes and the list of open hiring requests.",
    "We also need the numbers from the sales team before the end of the week, otherwise the report "
    "will be late again.",
    "Maria will present the new design.",
    "After that we talk about the office move, the parking spaces and the new coffee machine that "
    "everybody keeps asking about.",
    "Send me your questions by Wednesday.",
    "If anything changes I will let you know as soon as I can.",
    "The customer workshop on Monday starts at nine sharp, so please be there on time and bring your "
    "laptop.",
    "Lunch will be provided for everyone.",
    "Thanks again for all the hard work this quarter, it really shows in the results.",
    "One more thing: the holiday calendar for next year is online, please add your days off.",
    "And do not forget to book your train tickets early.",
};

// The minute's samples (16 kHz), ending as the last sentence's speech ends; `dir` holds espeak-ng's files.
inline std::vector<float> minute_of_speech(const std::string& dir) {
  std::vector<float> clip;
  std::mt19937 pauses(7);
  int n = 0;
  for (const char* sentence : MINUTE_SENTENCES) {
    if (n > 0) clip.resize(clip.size() + 12800 + pauses() % 6400, 0.0f);
    const std::vector<float> s = testing::speech_samples(sentence, dir, "s" + std::to_string(n++));
    clip.insert(clip.end(), s.begin(), s.end());
  }
  return trimmed(clip);
}

}  // namespace quibbet::bench
