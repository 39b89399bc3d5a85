// reelkit_desktop: the desktop shell. See desktop/src/shell.h.
#include <unistd.h>

#include <cstdio>

#include "desktop/src/shell.h"

int main(int argc, char** argv) {
  int code = reelkit::desktop::run_shell(argc, argv);
  // The shell's threads are joined by now; the toolkit's own are not, so the end skips the
  // teardown of what they might still read.
  std::fflush(nullptr);
  _exit(code);
}
