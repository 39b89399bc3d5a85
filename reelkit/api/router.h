// Routes and their dependencies: a Router holds routes under a prefix, each with the
// router-wide dependencies first and then its own, run in that order before the handler; a
// path matches a route segment by segment, {name} segments handing their text to the handler.
//
// Threads: a Router is built before serving and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/api/request.h"

namespace reelkit::api {

using Handler = std::function<Response(Request&)>;
// A dependency refuses by throwing HttpError; returning means the request passes.
using Dependency = std::function<void(Request&)>;

class Router {
 public:
  explicit Router(std::string prefix = "", std::vector<Dependency> dependencies = {})
      : prefix_(std::move(prefix)), dependencies_(std::move(dependencies)) {}

  // `path` may hold {name} segments, handed to the handler in Request::path_params.
  Router& add(const std::string& method, const std::string& path, Handler handler,
              std::vector<Dependency> dependencies = {});
  Router& get(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("GET", path, std::move(h), std::move(d)); }
  Router& post(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("POST", path, std::move(h), std::move(d)); }
  Router& put(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("PUT", path, std::move(h), std::move(d)); }
  Router& patch(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("PATCH", path, std::move(h), std::move(d)); }
  Router& del(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("DELETE", path, std::move(h), std::move(d)); }
  // Takes every route of `other` under this router's prefix and dependencies (the other
  // router's own prefix and dependencies come after).
  Router& include(const Router& other);

  struct Route {
    std::string method;
    std::string path;  // full template
    std::vector<std::string> segments;
    std::vector<Dependency> dependencies;  // router-wide first, then the route's own
    Handler handler;
  };
  const std::vector<Route>& routes() const { return routes_; }

  // The route a request takes: the first whose path matches and whose method is the request's
  // (a HEAD takes a GET route), with the path's {name} values; else none, with the methods of
  // the routes whose path matched (for 405 against 404).
  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed_methods;
  };
  Match match(const std::string& method, const std::string& path) const;

 private:
  std::string prefix_;
  std::vector<Dependency> dependencies_;
  std::vector<Route> routes_;
};

}  // namespace reelkit::api
