// quibbet-text as a child process: JSON lines out for every mode, and a bad line that does not stop
// the rest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Outcome of one child run. status stays -1 when the child was killed at the deadline or ended by
// a signal. out and err hold whatever the child wrote to its files.
struct ToolRun {
  int status = -1;  // exit status, or -1 when the child did not exit by itself
  std::string out, err;
};

// Reads the whole file as bytes. A file that could not be opened yields an empty string, because
// nothing is inserted into the stream.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with `args`, the input from a file, stdout and stderr into files. Kills it when it
// has not exited by the deadline.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input) {
  // mkdtemp fills in the XXXXXX part in place, so the pattern lives in a writable std::string and
  // its data() is passed.
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "quibbet-text-XXXXXX").string();
  if (mkdtemp(dir_pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = dir_pattern;
  // The temporary ofstream is flushed and closed at the end of this statement, before the child
  // opens the file.
  std::ofstream(dir / "in", std::ios::binary) << input;

  // The tool path comes from the QUIBBET_TEXT_TOOL macro. argv[0] serves both as the program name
  // and as the file that execv runs.
  std::vector<std::string> argv_text = {QUIBBET_TEXT_TOOL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // execv wants a null-terminated array of char*. These pointers point into argv_text, which stays
  // alive through the fork and the exec.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open((dir / "in").c_str(), O_RDONLY);
    const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes 126 and 127 mark setup and exec failures in the child. _exit skips the atexit
    // handlers and stdio buffers copied by fork.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    // Files instead of pipes mean the parent needs no reader, and a child that writes a lot cannot
    // block on a full pipe.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  // Polling with WNOHANG every 5 ms lets the 60-second deadline be enforced. After SIGKILL, the
  // blocking waitpid reaps the child so no zombie is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only a normal exit reports its code; a killed or signalled child keeps -1.
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = read_file(dir / "out");
  run.err = read_file(dir / "err");
  std::filesystem::remove_all(dir);
  return run;
}

// Counts newline bytes, used to check that stderr holds exactly one message.
int count_lines(const std::string& text) {
  int n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

// Without --json-input, each input line is one raw transcript and each output line is its result
// as a JSON string. The empty third line gives "".
TEST(QuibbetTextTool, TidyAndSelfCorrectTakeOneTranscriptPerLine) {
  const ToolRun tidy = run_tool({"tidy"}, "um hello , world\nthe the end\n\n");
  EXPECT_EQ(tidy.status, 0) << tidy.err;
  EXPECT_EQ(tidy.out, "\"Hello, world\"\n\"The end\"\n\"\"\n");
  EXPECT_EQ(tidy.err, "");

  // self-correct does not raise the first letter, so "order" stays lower case, unlike the tidy
  // output above.
  const ToolRun correct = run_tool({"self-correct"}, "order two pizzas, no, three.\n我们周一见，不對，周二见。\n");
  EXPECT_EQ(correct.status, 0) << correct.err;
  EXPECT_EQ(correct.out, "\"order three pizzas.\"\n\"我们周二见。\"\n");
}

TEST(QuibbetTextTool, JsonInputGivesTranscriptsExactly) {
  // A tab and a line break inside the transcript survive tidy; the last line has no line break.
  const ToolRun tidy = run_tool({"tidy", "--json-input"}, "\" one\\ttwo\\nthree \"\n\"x\"");
  EXPECT_EQ(tidy.status, 0) << tidy.err;
  EXPECT_EQ(tidy.out, "\"One\\ttwo\\nthree\"\n\"X\"\n");

  // The second line shows that self-correct keeps the leading space and tab, which tidy would
  // trim.
  const ToolRun correct = run_tool({"self-correct", "--json-input"},
                                   "\"Buy milk,\\nscratch that. Buy eggs.\"\n\" \\tlead\"\n");
  EXPECT_EQ(correct.status, 0) << correct.err;
  EXPECT_EQ(correct.out, "\"Buy eggs.\"\n\" \\tlead\"\n");
}

// finish reads one JSON object per line: raw is required, while language, words and chinese are
// optional. With language "zh" and no chinese field the output is traditional, "simplified" keeps
// it simplified, and with no language it is left alone. "C:\\1" from words goes in literally.
TEST(QuibbetTextTool, FinishTakesObjectsWithDefaults) {
  const std::string input =
      R"({"raw": "um 我们说汉语 brb", "language": "zh", "words": ["brb => be right back"]})" "\n"
      R"({"raw": "我们说汉语"})" "\n"
      R"({"raw": "我们说汉语", "language": "zh"})" "\n"
      R"({"raw": "我们说汉语", "language": "zh", "chinese": "simplified"})" "\n"
      R"({"raw": "teh C", "words": ["teh -> the", "c -> C:\\1"]})" "\n";
  const ToolRun run = run_tool({"finish"}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\"我們說漢語 be right back\"\n\"我们说汉语\"\n\"我們說漢語\"\n\"我们说汉语\"\n"
            "\"the C:\\\\1\"\n");
}

TEST(QuibbetTextTool, BadLinesGiveNullAndTheRestGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string bad_line;
  };
  const std::vector<Case> cases = {
      {"not JSON", {"tidy", "--json-input"}, "not json"},
      {"JSON but not a string", {"tidy", "--json-input"}, "[\"a\"]"},
      {"finish item not an object", {"finish"}, "\"raw\""},
      {"finish item without raw", {"finish"}, "{\"language\": \"en\"}"},
      {"finish words not texts", {"finish"}, "{\"raw\": \"a\", \"words\": [1]}"},
      {"invalid UTF-8 inside JSON", {"finish"}, "{\"raw\": \"a\xFF\"}"},
  };
  for (const auto& c : cases) {
    // finish needs an object with raw, while the other modes take a JSON string. In both, "ok"
    // comes back as "Ok".
    const std::string good = c.args[0] == "finish" ? R"({"raw": "ok"})" : "\"ok\"";
    const ToolRun run = run_tool(c.args, good + "\n" + c.bad_line + "\n" + good + "\n");
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "\"Ok\"\nnull\n\"Ok\"\n") << c.name;
    EXPECT_EQ(count_lines(run.err), 1) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find("line 2"), std::string::npos) << c.name << ": " << run.err;
  }
}

// Without --json-input, invalid bytes in a raw line are replaced before tidying; the expected
// bytes are the UTF-8 form of U+FFFD.
TEST(QuibbetTextTool, InvalidUtf8TranscriptsComeOutValid) {
  const ToolRun run = run_tool({"tidy"}, "caf\xC3 ok\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\"Caf\xEF\xBF\xBD ok\"\n");
}

// No mode, an unknown mode or an unknown flag each give exit status 2 and a usage message on
// stderr.
TEST(QuibbetTextTool, WrongArgumentsGiveUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"shout"}, {"tidy", "--json"}}) {
    const ToolRun run = run_tool(args, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage"), std::string::npos);
  }
}

}  // namespace
