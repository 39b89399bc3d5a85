/*
 * Keeps a flat list of routes and finds one by comparing path segments in the order they were
 * registered. add and include build each route's full path, segments and dependency list up front,
 * so match only has to split the request path and walk the list.
 */
#include "reelkit/api/router.h"

namespace reelkit::api {

namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Empty pieces are skipped, so "/a//b/" and "/a/b" both give a, b, and "/" gives an empty
    // list.
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool match_segments(const std::vector<std::string>& tmpl, const std::vector<std::string>& actual,
                    std::map<std::string, std::string>* params) {
  if (tmpl.size() != actual.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const std::string& t = tmpl[i];
    // The size test leaves "{}" as literal text; "{id}" captures its segment under "id".
    if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
      found[t.substr(1, t.size() - 2)] = actual[i];
    } else if (t != actual[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

}  // namespace

Router& Router::add(const std::string& method, const std::string& path, Handler handler,
                    std::vector<Dependency> dependencies) {
  Route route;
  route.method = method;
  route.path = prefix_ + path;
  route.segments = split_path(route.path);
  // The router's own dependencies come before the route's.
  route.dependencies = dependencies_;
  for (auto& d : dependencies) route.dependencies.push_back(std::move(d));
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::include(const Router& other) {
  for (const auto& r : other.routes_) {
    // Routes are copied, so those added to other later do not appear here. The prefix goes before
    // a path that already has other's prefix, and the segments are split again to match.
    Route copy = r;
    copy.path = prefix_ + r.path;
    copy.segments = split_path(copy.path);
    copy.dependencies = dependencies_;
    for (const auto& d : r.dependencies) copy.dependencies.push_back(d);
    routes_.push_back(std::move(copy));
  }
  return *this;
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
  Match out;
  const auto actual = split_path(path);
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match_segments(route.segments, actual, &params)) continue;
    // The first fit wins, so a GET route registered before a HEAD route of the same path also
    // takes HEAD requests.
    if (route.method == method || (method == "HEAD" && route.method == "GET")) {
      // Points into routes_, so a later add or include can invalidate it.
      out.route = &route;
      out.params = std::move(params);
      return out;
    }
    // The path fits but the method does not; a null route with methods listed here tells this
    // apart from an unknown path.
    out.allowed_methods.push_back(route.method);
  }
  return out;
}

}  // namespace reelkit::api
