// A stand-in ffmpeg whose answers a test writes beforehand, for the runs a real ffmpeg gives
// only by chance (a listing that fails, lists nothing, or is ended by a signal). It is run by a
// link or a copy in the test's folder; the file "plan" in that folder (the folder of the path it
// was run by) says, one line each, what the next runs do:
//   status N       exit with status N (0 unless told)
//   signal N       end by signal N instead
//   video NAME...  the video encoders "-encoders" lists
//   audio NAME...  the audio encoders it lists
//   error TEXT     a line of its error output
//   writes PATH    a run other than "-encoders" (a cut) copies PATH to its last argument
// Every run adds a line to the file "runs" beside the plan: "encoders" for a listing, "cut"
// for any other run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path here = fs::path(argv[0]).parent_path();
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool listing = false;
  for (const auto& a : args) listing = listing || a == "-encoders";

  int status = 0, end_signal = 0;
  std::vector<std::string> video, audio, errors;
  std::string writes;
  std::ifstream plan(here / "plan");
  for (std::string line; std::getline(plan, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::string rest;
    std::getline(words >> std::ws, rest);
    std::istringstream names(rest);
    if (key == "status") status = std::stoi(rest);
    if (key == "signal") end_signal = std::stoi(rest);
    if (key == "error") errors.push_back(rest);
    if (key == "writes") writes = rest;
    for (std::string n; (key == "video" || key == "audio") && names >> n;) (key == "video" ? video : audio).push_back(n);
  }
  std::ofstream(here / "runs", std::ios::app) << (listing ? "encoders" : "cut") << "\n";

  if (listing) {
    std::printf("Encoders:\n V..... = Video\n A..... = Audio\n ------\n");
    for (const auto& v : video) std::printf(" V....D %s               %s\n", v.c_str(), v.c_str());
    for (const auto& a : audio) std::printf(" A....D %s               %s\n", a.c_str(), a.c_str());
  } else if (!writes.empty() && !args.empty()) {
    std::ifstream in(writes, std::ios::binary);
    std::ofstream(args.back(), std::ios::binary) << in.rdbuf();
  }
  for (const auto& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  if (end_signal) {
    signal(end_signal, SIG_DFL);
    kill(getpid(), end_signal);
  }
  return status;
}
