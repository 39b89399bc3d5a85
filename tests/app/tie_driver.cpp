// Test program: starts `sleep 1000` tied to itself, prints the child's pid, then waits to be
// killed. The test kills this process with SIGKILL and expects the child to end too.
#include <unistd.h>

#include <iostream>

#include "reelkit/host/children.h"

int main() {
  auto child = reelkit::children::start_tied({"sleep", "1000"});
  std::cout << child->pid() << std::endl;
  while (true) pause();
}
