// quibbet-fake-lmstudio: the stand-in's server as a program (see fake_lmstudio.h).
//   quibbet-fake-lmstudio --home HOME [--no-lms]
// Prints its base address as the first line and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fake_lmstudio.h"

int main(int argc, char** argv) {
  std::string home;
  bool install_tool = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--home") && i + 1 < argc) {
      home = argv[++i];
    } else if (!std::strcmp(argv[i], "--no-lms")) {
      install_tool = false;
    } else {
      std::fprintf(stderr, "usage: %s --home HOME [--no-lms]\n", argv[0]);
      return 2;
    }
  }
  if (home.empty()) {
    std::fprintf(stderr, "usage: %s --home HOME [--no-lms]\n", argv[0]);
    return 2;
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string dir = quibbet::testing::install_fake_lms(home, install_tool);
  quibbet::testing::FakeLmServer server(dir);
  std::printf("%s\n", server.api().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
