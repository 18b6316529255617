// The request router: exact and subtree patterns, longest match, redirects of
// unclean paths and of subtree roots named without their slash.
#include <algorithm>

#include "platform/http.h"
#include "platform/log.h"

namespace tolvex::http {

namespace {

// Lexical cleaning of a slash-separated path (no trailing slash kept).
std::string CleanLexical(std::string_view p) {
  // An empty path is the current directory, as is a relative one that cancels out, such as "a/..".
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // "/a/b/../c" drops "b" and gives "/a/c". At the root there is nothing to climb to, so
      // "/../a" gives "/a", while a relative "../a" keeps its dots.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path(p);
  if (path[0] != '/') path.insert(path.begin(), '/');
  std::string np = CleanLexical(path);
  // The trailing slash lost in cleaning is put back, since it tells a subtree from an exact path:
  // "a//b/" becomes "/a/b/". The root already has its slash.
  if (path.back() == '/' && np != "/") np.push_back('/');
  return np;
}

bool KeyFreeRoute::Covers(const std::string& request_method, const std::string& request_path) const {
  // An empty method stands for every method.
  if (!method.empty() && method != request_method) return false;
  // "/a/" covers "/a/" and "/a/b" but not "/a". A lone "/" covers just itself, unlike in Match,
  // where it takes any path left over.
  if (path.size() > 1 && path.back() == '/') return std::string_view(request_path).starts_with(path);
  return request_path == path;
}

void Router::Handle(std::string pattern, Handler h, RouteAccess access) {
  // Nothing changes on a bad registration: an earlier handler and its access stay as they were.
  if (pattern.empty() || !h) {
    log::Printf("http: invalid pattern {}", pattern);
    return;
  }
  // A pattern registered again says anew who may call it.
  std::erase_if(key_free_, [&](const KeyFreeRoute& r) { return r.path == pattern; });
  if (access.key_free) key_free_.push_back({std::move(access.method), pattern, std::move(access.own)});
  bool dup = exact_.count(pattern) > 0 ||
             std::any_of(subtree_.begin(), subtree_.end(), [&](const auto& e) { return e.first == pattern; });
  // A repeat is only logged; the newer handler replaces the older one below.
  if (dup) log::Printf("http: multiple registrations for {}", pattern);
  if (pattern.back() == '/') {
    auto it = std::find_if(subtree_.begin(), subtree_.end(), [&](const auto& e) { return e.first == pattern; });
    if (it != subtree_.end()) {
      it->second = std::move(h);
    } else {
      subtree_.emplace_back(pattern, std::move(h));
      // Longest first, so that the first hit in Match is the longest. Replacing a handler above
      // keeps the pattern's length and needs no new sort.
      std::stable_sort(subtree_.begin(), subtree_.end(),
                       [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    }
  } else {
    exact_[pattern] = std::move(h);
  }
}

// Returns the pattern, not the handler, and an empty string when nothing fits. An exact pattern
// wins; otherwise, with "/" and "/a/" registered, "/a/b" gives "/a/" and "/ab" gives "/".
std::string Router::Match(std::string_view path) const {
  std::string key(path);
  if (exact_.count(key)) return key;
  for (const auto& [pattern, h] : subtree_) {
    if (path.substr(0, pattern.size()) == pattern) return pattern;
  }
  return "";
}

void Router::KeepEmptySegments(std::string pattern) { keep_empty_segments_.push_back(std::move(pattern)); }

// Lets doubled slashes through to a subtree that asked for them. A "." or ".." segment rules this
// out, so such paths are still redirected.
bool Router::KeepsUnclean(std::string_view path) const {
  if (keep_empty_segments_.empty() || path.empty() || path[0] != '/') return false;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  const std::string pattern = Match(path);
  // The root subtree is left out: it matches every rooted path and would switch off cleaning for
  // all that no other pattern takes.
  return pattern.size() > 1 && pattern.back() == '/' &&
         std::find(keep_empty_segments_.begin(), keep_empty_segments_.end(), pattern) != keep_empty_segments_.end();
}

void Router::HandleBodies(std::string pattern, BodyReaderFactory readers) {
  body_readers_[std::move(pattern)] = std::move(readers);
}

std::shared_ptr<BodyReader> Router::BodyReaderFor(const Request& head) const {
  // A null result means the body is collected in the request as usual.
  if (body_readers_.empty() || head.path == "*") return nullptr;
  // A path Serve would redirect never reaches a handler.
  if (head.method != "CONNECT" && CleanPath(head.path) != head.path && !KeepsUnclean(head.path)) return nullptr;
  // Looked up by the matched pattern, so a reader for "/a/" is not used when a longer subtree or
  // an exact pattern takes the path.
  auto it = body_readers_.find(Match(head.path));
  if (it == body_readers_.end() || !it->second) return nullptr;
  return it->second(head);
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.path == "*") {
    if (r.proto != "HTTP/1.0") w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // Asks for this very pattern, whereas Match would also accept a subtree above it.
  auto registered = [&](const std::string& p) {
    if (exact_.count(p)) return true;
    return std::any_of(subtree_.begin(), subtree_.end(), [&](const auto& e) { return e.first == p; });
  };
  auto location = [&](const std::string& path) {
    // The path was decoded when the target was parsed, so it is escaped again for the header. The
    // query was kept raw and goes back unchanged.
    std::string loc = EscapePath(path);
    if (!r.raw_query.empty()) loc += "?" + r.raw_query;
    return loc;
  };

  std::string path = r.path;
  if (r.method != "CONNECT") path = CleanPath(r.path);
  if (path != r.path && KeepsUnclean(r.path)) path = r.path;
  // A subtree root named without its trailing slash.
  if (!path.empty() && !registered(path) && path.back() != '/' && registered(path + "/")) {
    Redirect(w, r, location(path + "/"), 301);
    return;
  }
  if (path != r.path) {
    Redirect(w, r, location(path), 301);
    return;
  }

  std::string pattern = Match(path);
  if (pattern.empty()) {
    NotFound(w, r);
    return;
  }
  // Exact patterns never end in a slash and subtree ones always do, so a pattern is found in one
  // table only.
  if (auto it = exact_.find(pattern); it != exact_.end()) {
    it->second(w, r);
    return;
  }
  for (const auto& [p, h] : subtree_) {
    if (p == pattern) {
      h(w, r);
      return;
    }
  }
}

Handler Router::AsHandler() const {
  // Holds a bare pointer, so the router must outlive the handler. Serve takes no lock, so routes
  // must be registered before requests are served on other threads.
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace tolvex::http
