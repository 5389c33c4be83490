// velmora-shell: one page in one browser window (titled or covering a monitor) or rendered
// offscreen into the shared-memory frame sender, driven by the main program over JSON lines on
// standard input and output.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "options.h"
#include "shell.h"

int main(int argc, char** argv) {
  // The shell ends with the program that started it, even when that one is killed: the signal
  // arrives as an orderly stop (see the signal handling of Shell::run).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ostringstream err;
  const auto options = velmora::shell::parse_options(args, err);
  if (!options) {
    std::fputs(err.str().c_str(), stderr);
    return 1;
  }
  int code = 0;
  {
    velmora::shell::Shell shell(*options);
    code = shell.run();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (the input reader blocked in read, the parent watch) end with the process.
  ::_exit(code);
}
