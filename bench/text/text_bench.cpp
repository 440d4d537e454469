// finish_text on a 30-word and a 300-word English transcript, a 60-character Chinese one and a long
// one full of self-correction cues, each with no word list and with 200 entries. The baseline is one pattern replacement pass over the same
// transcript, measured in the same run: the ratio says how many such passes finishing costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "text/finish.h"
#include "text/regex.h"
#include "text/words.h"

namespace {

using namespace quibbet;

const std::string SHORT =
    "So um, I think we should meet on Tuesday. No wait, Wednesday at like three, and and bring "
    "the the slides for the budget review , okay?";

std::string long_transcript() {
  const std::vector<std::string> sentences = {
      "Um, so the first thing is that the the quarterly numbers came in higher than we expected.",
      "We need to send the report to Mark, sorry, I mean to Lisa, by Friday at the latest.",
      "uh the team in Berlin asked whether we could move the call to five, no, to six o'clock.",
      "I think , honestly, the new design is is much cleaner than the old one was.",
      "Put the invoices on the shared drive, no, in the finance folder, and tell Anna.",
      "hmm, let me think about the launch date. Actually, the launch date stays the same.",
      "Order two laptops for the new hires, no, three, and make sure they have docks.",
      "The client wants a demo next week; scratch that, they want it this Thursday.",
      "Erm, can you also check whether the the contract was signed by both parties?",
      "Finally , remind everyone that the office is closed on Monday for the holiday.",
  };
  std::string out;
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : sentences) out += (out.empty() ? "" : " ") + s;
  }
  return out;
}

// A long transcript full of cues that take nothing back: each must cost work near the cue only,
// so finishing stays a fixed number of passes however long the text.
std::string skipped_cues() {
  std::string out;
  for (int i = 0; i < 1000; ++i) {
    out += "okay" + std::to_string(i) + ". No, that" + std::to_string(i) + " fine" + std::to_string(i) + ". ";
  }
  return out;
}

const std::string CHINESE = "我们明天下午三点在会议室开会，不对，四点。请大家带上笔记本电脑和上周的销售报告，我们要讨论下个季度的计划。";

std::vector<std::string> word_list() {
  std::vector<std::string> list;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: list.push_back("Kubernetes" + n); break;
      case 1: list.push_back("acme" + n + " -> ACME " + n); break;
      case 2: list.push_back("mtg" + n + " -> meeting " + n); break;
      default: list.push_back("sig" + n + " => Kind regards,\\nTeam " + n); break;
    }
  }
  return list;
}

struct Sample {
  const char* name;
  std::string text;
  const char* language;
};

// CPU seconds per call: on a shared, busy machine the wall clock counts other processes' turns.
std::map<std::string, double> g_times;

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) g_times[run.benchmark_name()] = run.cpu_accumulated_time / run.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Sample> samples = {
      {"english-30-words", SHORT, "en"},
      {"english-300-words", long_transcript(), "en"},
      {"chinese-60-chars", CHINESE, "zh"},
      {"1000-skipped-cues", skipped_cues(), "en"},
  };
  const Rules no_rules;
  const Rules rules = parse_words(word_list()).rules;
  const Regex pass(R"(\s{2,})");

  // The first call builds the patterns and loads the Chinese tables; that is start-up work.
  finish_text(CHINESE, "zh", rules, "traditional");

  for (const auto& s : samples) {
    const std::string base = std::string(s.name);
    benchmark::RegisterBenchmark((base + "/baseline-one-pass").c_str(), [&s, &pass](benchmark::State& st) {
      for (auto _ : st) benchmark::DoNotOptimize(pass.replace(s.text, " "));
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((base + "/finish").c_str(), [&s, &no_rules](benchmark::State& st) {
      for (auto _ : st) benchmark::DoNotOptimize(finish_text(s.text, s.language, no_rules, "traditional"));
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((base + "/finish-200-words").c_str(), [&s, &rules](benchmark::State& st) {
      for (auto _ : st) benchmark::DoNotOptimize(finish_text(s.text, s.language, rules, "traditional"));
    })->Unit(benchmark::kMicrosecond);
  }

  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\nCPU time per call\n%-20s %12s %12s %10s %16s\n", "transcript", "1 pass (us)",
              "finish (us)", "x 1 pass", "200 words (us)");
  for (const auto& s : samples) {
    const std::string base = s.name;
    const auto find = [&](const std::string& what) {
      const auto it = g_times.find(base + "/" + what);
      return it == g_times.end() ? 0.0 : it->second;
    };
    const double one = find("baseline-one-pass"), plain = find("finish"), words = find("finish-200-words");
    if (one <= 0) continue;
    std::printf("%-20s %12.2f %12.2f %10.1f %9.1f (x %.0f)\n", s.name, one * 1e6, plain * 1e6,
                plain / one, words * 1e6, words / one);
  }
  return 0;
}
