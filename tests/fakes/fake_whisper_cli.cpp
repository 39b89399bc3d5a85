// A stand-in for whisper.cpp's whisper-cli, for the paths a real run cannot show on demand.
// It reads its script from the "model" file given with -m (JSON):
//   {"stderr": ["line", ...],   lines written to standard error, in order
//    "output": {...} | "text",  written to <-of>.json (an object as JSON, a text as it is)
//    "exit": 0,                 exit status
//    "stall": true,             after the lines, sleep without printing (until killed)
//    "crash": true,             after the lines, abort (SIGABRT)
//    "args_log": "path"}        the argument list written there, one per line
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string model, out;
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i + 1 < argc; ++i) {
    if (args[i] == "-m") model = args[i + 1];
    if (args[i] == "-of") out = args[i + 1];
  }
  if (argc == 2 && args[1] == "--version") {
    std::printf("whisper.cpp version: 0.0.0-fake\n");
    return 0;
  }
  std::ifstream in(model);
  if (!in) {
    std::fprintf(stderr, "error: failed to open '%s'\n", model.c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json script = nlohmann::json::parse(ss.str());
  if (script.contains("args_log")) {
    std::ofstream log(script["args_log"].get<std::string>());
    for (size_t i = 1; i < args.size(); ++i) log << args[i] << "\n";
  }
  for (const auto& line : script.value("stderr", nlohmann::json::array())) {
    std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
    std::fflush(stderr);
  }
  if (script.value("stall", false))
    for (;;) pause();
  if (script.value("crash", false)) std::abort();
  if (script.contains("output")) {
    std::ofstream json_out(out + ".json", std::ios::binary);
    const auto& o = script["output"];
    json_out << (o.is_string() ? o.get<std::string>() : o.dump());
  }
  return script.value("exit", 0);
}
