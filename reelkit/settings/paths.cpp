#include "reelkit/settings/paths.h"

#include "reelkit/util/log_escape.h"
#include "reelkit/util/utf8.h"

namespace reelkit {

namespace {

const char* const BLANKS = " \t\r\n\v\f";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(BLANKS);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(BLANKS);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string forward_slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The entry as a quoted literal the user can compare with what they typed: single quotes
// unless the text holds a single quote and no double quote; backslashes doubled; control
// characters escaped.
std::string quoted(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (const util::CodeUnit& u : util::CodePoints(s)) {
    // Everything past ASCII (ill-formed bytes too) is kept as it is.
    if (!u.valid || u.cp >= 0x80) {
      out.append(u.bytes);
      continue;
    }
    const auto c = static_cast<char>(u.cp);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += c;
    } else if (!util::append_control_escape(out, u.cp)) {
      out += c;
    }
  }
  out += q;
  return out;
}

}  // namespace

bool is_windows_drive_prefix(const std::string& p) {
  if (p.size() < 3) return false;
  char d = p[0];
  bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  return letter && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

PathMap::PathMap(const std::string& mapping) {
  size_t start = 0;
  while (start <= mapping.size()) {
    size_t end = mapping.find(';', start);
    if (end == std::string::npos) end = mapping.size();
    std::string entry = trim(mapping.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    std::string agent = eq == std::string::npos ? "" : trim(entry.substr(0, eq));
    std::string host = eq == std::string::npos ? "" : trim(entry.substr(eq + 1));
    if (agent.empty() || host.empty())
      throw PathMapError("bad RK_PATH_MAP entry " + quoted(entry) + "; expected agent=host");
    pairs_.emplace_back(agent, host);
  }
}

std::optional<std::string> strip_path_prefix(const std::string& path, const std::string& prefix,
                                             bool case_insensitive) {
  std::string p = forward_slashes(path);
  std::string pre = forward_slashes(prefix);
  while (!pre.empty() && pre.back() == '/') pre.pop_back();
  std::string cp = case_insensitive ? ascii_lower(p) : p;
  std::string cpre = case_insensitive ? ascii_lower(pre) : pre;
  if (cp == cpre) return std::string();
  if (cp.size() > cpre.size() && cp.compare(0, cpre.size(), cpre) == 0 && cp[cpre.size()] == '/')
    return p.substr(pre.size() + 1);
  return std::nullopt;
}

std::string join_path_prefix(const std::string& prefix, const std::string& rest, bool windows) {
  size_t skip = rest.find_first_not_of("/\\");
  std::string r = skip == std::string::npos ? "" : rest.substr(skip);
  char sep = windows ? '\\' : '/';
  std::string head = prefix;
  while (!head.empty() && (head.back() == '\\' || head.back() == '/')) head.pop_back();
  if (r.empty()) {
    if (head.empty() || head.back() == ':') return head + sep;
    return head;
  }
  for (char& c : r)
    if (c == '/' || c == '\\') c = sep;
  return head + sep + r;
}

std::string PathMap::to_host(const std::string& path) const {
  for (const auto& [agent, host] : pairs_) {
    if (auto rest = strip_path_prefix(path, agent, is_windows_drive_prefix(agent)))
      return join_path_prefix(host, *rest, is_windows_drive_prefix(host));
  }
  return path;
}

std::string PathMap::to_agent(const std::string& path) const {
  for (const auto& [agent, host] : pairs_) {
    if (auto rest = strip_path_prefix(path, host, is_windows_drive_prefix(host)))
      return join_path_prefix(agent, *rest, is_windows_drive_prefix(agent));
  }
  return path;
}

}  // namespace reelkit
