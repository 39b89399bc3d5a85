// reelkit-agent: hands the command line to the application and ends with its status.
#include <exception>
#include <iostream>

#include "reelkit/app/cli.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/util/log.h"

int main(int argc, char** argv) {
  // Before any thread exists: setenv is not safe beside getenv on another thread.
  reelkit::models::keep_runtime_files_out_of_home();
  try {
    return reelkit::cli::run(argc, argv);
  } catch (const std::exception& e) {
    // Commands that set up logging have their errors logged by the crash hooks; the rest
    // report on standard error.
    reelkit::util::log_uncaught(std::current_exception());
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
