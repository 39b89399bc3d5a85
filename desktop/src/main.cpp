// reelkit_desktop: the desktop shell. See desktop/src/shell.h.
#include <unistd.h>

#include <cstdio>

#include "desktop/src/shell.h"

int main(int argc, char** argv) {
  int code = reelkit::desktop::run_shell(argc, argv);
  // The update tasks are detached and may sleep for a day; end without tearing down what they
  // might still read.
  std::fflush(nullptr);
  _exit(code);
}
