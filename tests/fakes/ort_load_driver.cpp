// Loads ONNX Runtime and opens one model in a process of its own, so that a test can see
// which files a first load in a process writes:
//   ort_load_driver <library> <model>
// Prints "inputs <count>" once the session is open; exits 1 with the reason when it is not.
#include <cstdio>
#include <exception>

#include "reelkit/models/onnx_runtime.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ort_load_driver LIBRARY MODEL\n");
    return 2;
  }
  auto lib = reelkit::models::OrtLibrary::open({argv[1]});
  if (!lib->available()) {
    std::fprintf(stderr, "%s\n", lib->reason().c_str());
    return 1;
  }
  try {
    reelkit::models::SessionOptions o;
    o.intra_op_threads = 1;
    o.inter_op_threads = 1;
    auto session = lib->open_session(argv[2], o);
    std::printf("inputs %zu\n", session->inputs().size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
