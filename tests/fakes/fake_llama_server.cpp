// A stand-in for llama.cpp's llama-server: the same command line (-m, --mmproj, --host, --port,
// -ngl, and others ignored), the API key from LLAMA_API_KEY, and the endpoints the agent uses:
// GET /health (503 while "loading", then 200), GET /props (with an image placeholder),
// POST /v1/embeddings, POST /embedding (the video model's form), POST /v1/rerank and
// POST /v1/chat/completions with fixed answers. Every endpoint but /health wants the key.
//
// The "model file" (-m) is a JSON object that scripts its behaviour:
//   "loading_polls": n    /health answers 503 n times before 200 (default 2)
//   "hang_health": true   /health never answers 200
//   "exit_line": text     write some log lines and this one to stderr, then exit 1 at once
//   "exit_if_exists": p   exit 1 with "exit_line" (or a default line) when file p exists
//   "marker": p           write our argv to p at start (one argument a line, then
//                         "key=<the key>"); removed again when SIGTERM ends us
//   "ignore_term": true   SIGTERM is ignored
//   "gpu_stall": true     with -ngl other than 0, /v1/* requests never get an answer
//   "delay_ms": n         every /v1/* answer waits n ms
//   "exit_quiet": true    exit 1 at once without an error line
//   "foreign": true       behave like another program on the port: the key is not ours
//   "rerank_prefer": text /v1/rerank scores 1 for documents holding the text, else 0
//                         (without it: 1 / (1 + position))
//   "stray": p            leave a process in a session of its own that keeps our stderr
//                         open, writes its pid to p and lives until killed (at most 120 s)
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

std::string g_marker;
char g_marker_c[4096];

void on_term(int) {
  if (g_marker_c[0] != '\0') ::unlink(g_marker_c);
  ::_exit(0);
}

void log_line(const std::string& level, const std::string& text) {
  std::fprintf(stderr, "0.00.%03d.000 %s %s\n", 1, level.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, host = "127.0.0.1", ngl = "99";
  int port = 8080;
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "-m") model = argv[++i];
    else if (a == "--host") host = argv[++i];
    else if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "-ngl") ngl = argv[++i];
  }
  const char* key_env = std::getenv("LLAMA_API_KEY");
  std::string key = key_env ? key_env : "";

  json cfg = json::object();
  {
    std::ifstream in(model);
    if (!in) {
      log_line("E", "llama_model_load: error loading model: failed to open " + model);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    cfg = json::parse(ss.str(), nullptr, false);
    if (cfg.is_discarded() || !cfg.is_object()) cfg = json::object();
  }

  log_line("I", "main: loading model");
  if (cfg.contains("exit_if_exists")) {
    std::string p = cfg["exit_if_exists"];
    if (::access(p.c_str(), F_OK) == 0) {
      log_line("E", cfg.value("exit_line", std::string("ggml_vulkan: Device memory allocation failed")));
      return 1;
    }
  }
  if (cfg.contains("exit_line")) {
    log_line("W", "llama_model_loader: loaded meta data");
    std::fprintf(stderr, "\x1b[31m0.00.002.000 E %s\x1b[0m\n", cfg["exit_line"].get<std::string>().c_str());
    log_line("E", "second error line");
    return 1;
  }
  if (cfg.value("exit_quiet", false)) {
    log_line("I", "main: nothing to say");
    return 1;
  }
  if (cfg.value("foreign", false)) key = "someone-else";
  if (cfg.value("ignore_term", false)) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::signal(SIGTERM, on_term);
  }
  if (cfg.contains("marker")) {
    g_marker = cfg["marker"];
    std::snprintf(g_marker_c, sizeof g_marker_c, "%s", g_marker.c_str());
    std::ofstream out(g_marker + ".tmp");
    for (auto& a : args) out << a << "\n";
    out << "key=" << key << "\n";
    out.close();
    std::rename((g_marker + ".tmp").c_str(), g_marker.c_str());
  }

  if (cfg.contains("stray")) {
    const std::string p = cfg["stray"];
    if (::fork() == 0) {
      ::setsid();
      {
        std::ofstream out(p + ".tmp");
        out << ::getpid() << "\n";
      }
      std::rename((p + ".tmp").c_str(), p.c_str());
      ::sleep(120);
      ::_exit(0);
    }
  }

  std::atomic<int> loading{cfg.value("loading_polls", 2)};
  bool hang_health = cfg.value("hang_health", false);
  bool gpu_stall = cfg.value("gpu_stall", false) && ngl != "0";
  int delay_ms = cfg.value("delay_ms", 0);

  httplib::Server server;
  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    if (key.empty()) return true;
    if (req.get_header_value("Authorization") == "Bearer " + key) return true;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return false;
  };
  auto slow = [&] {
    if (gpu_stall) {
      while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  };

  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (hang_health || loading.fetch_sub(1) > 0) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Get("/props", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    json body = {{"pid", static_cast<int>(::getpid())},
                 {"ngl", ngl},
                 {"model_path", model},
                 {"media_marker", "<__media__>"}};
    res.set_content(body.dump(), "application/json");
  });
  server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    slow();
    json in = json::parse(req.body, nullptr, false);
    json data = json::array();
    size_t n = in.is_object() && in.contains("input") && in["input"].is_array() ? in["input"].size() : 1;
    for (size_t i = 0; i < n; ++i)
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {0.25, -0.5, 0.75}}});
    res.set_content(json({{"object", "list"}, {"data", data}}).dump(), "application/json");
  });
  server.Post("/embedding", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    slow();
    json rows = json::array({json::array({0.25, -0.5, 0.75})});
    res.set_content(json::array({{{"index", 0}, {"embedding", rows}}}).dump(), "application/json");
  });
  const std::string prefer = cfg.value("rerank_prefer", std::string());
  server.Post("/v1/rerank", [&, prefer](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    slow();
    json in = json::parse(req.body, nullptr, false);
    json results = json::array();
    if (in.is_object() && in.contains("documents") && in["documents"].is_array()) {
      const json& docs = in["documents"];
      for (size_t i = 0; i < docs.size(); ++i) {
        const std::string doc = docs[i].is_string() ? docs[i].get<std::string>() : std::string();
        double score = prefer.empty() ? 1.0 / double(1 + i) : (doc.find(prefer) != std::string::npos ? 1.0 : 0.0);
        results.push_back({{"index", i}, {"relevance_score", score}});
      }
    }
    res.set_content(json({{"results", results}}).dump(), "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    slow();
    json answer = {
        {"object", "chat.completion"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "a fixed answer"}}}}}},
        {"received", req.body},
        {"content_type", req.get_header_value("Content-Type")},
        {"pid", static_cast<int>(::getpid())}};
    res.set_content(answer.dump(), "application/json");
  });
  server.Get("/v1/plain", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    res.set_content("plain words", "text/plain");
  });
  server.Get("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    res.set_content(json({{"method", "GET"}, {"received", req.body}}).dump(), "application/json");
  });

  log_line("I", "main: server is listening on http://" + host + ":" + std::to_string(port));
  if (!server.listen(host, port)) {
    log_line("E", "main: couldn't bind HTTP server socket, hostname: " + host + ", port: " + std::to_string(port));
    return 1;
  }
  return 0;
}
