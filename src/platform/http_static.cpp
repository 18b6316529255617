// Static files: a directory tree or a single file, with content types by
// extension, Last-Modified / If-Modified-Since, single byte ranges and
// index.html for directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <fmt/core.h>

#include "platform/http.h"

namespace tolvex::http {

namespace {

struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
  // 0 is taken as unknown: no Last-Modified is sent and the date conditions don't compare against
  // it.
  int64_t mtime = 0;  // Unix seconds
};

// An open file or directory; closed with the object.
struct OpenFile {
  // -1 means nothing is open. The object must not be copied, since both copies would close the
  // same descriptor; ServeFromRoot passes it on by unique_ptr.
  int fd = -1;
  FileInfo info;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `name` ("/a/b", already cleaned) below `root`. errno-style result.
int Open(const std::string& root, const std::string& name, OpenFile* f) {
  // An empty root means the current directory. One trailing slash is dropped because `name` brings
  // its own: "/srv/" and "/a" give "/srv/a".
  std::string full = root.empty() ? "." : root;
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  full += name;
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat sb {};
  // Asking the open descriptor rather than the path makes sure the size and time belong to the
  // file that will be read, even if the path is replaced meanwhile.
  if (::fstat(fd, &sb) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  f->fd = fd;
  f->info.is_dir = S_ISDIR(sb.st_mode);
  f->info.size = static_cast<int64_t>(sb.st_size);
  f->info.mtime = static_cast<int64_t>(sb.st_mtim.tv_sec);
  return 0;
}

void ErrorFor(ResponseWriter& w, int err) {
  // ENOTDIR comes up when a path goes on below a plain file, as in "/a.txt/b", which to the client
  // is just a missing page.
  if (err == ENOENT || err == ENOTDIR) {
    Error(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// Last element of a path, ignoring trailing slashes: "/docs/api/" gives "api". Both "/" and an
// empty path give "/".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return b.empty() ? "/" : std::string(b);
}

// A redirect relative to the current URL (no body), keeping the query.
void LocalRedirect(ResponseWriter& w, Request& r, std::string new_path) {
  // A target of "docs/" with the query "a=1" becomes "docs/?a=1".
  if (!r.raw_query.empty()) new_path += "?" + r.raw_query;
  w.Header().Set("Location", new_path);
  w.WriteHeader(301);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes plain digits without a sign. Eighteen digits stay below the int64_t maximum, so v can't
// overflow; on failure *out is left as it was.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

struct Range {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// Turns a Range header into start and length pairs clipped to the file. For a size of 1000,
// "bytes=0-499" gives 0 and 500, "bytes=900-" gives 900 and 100, and "bytes=-200" gives 800 and
// 200. An empty header is kOk with no ranges, which ServeContent takes as the whole file.
RangeResult ParseRange(std::string_view s, int64_t size, std::vector<Range>* ranges) {
  ranges->clear();
  if (s.empty()) return RangeResult::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    // Empty list items, as in "0-1,,5-6", are skipped rather than refused.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view start = Trim(ra.substr(0, dash));
      std::string_view end = Trim(ra.substr(dash + 1));
      Range r;
      int64_t i = 0;
      if (start.empty()) {
        // The last `end` bytes.
        if (end.empty() || end[0] == '-' || !ParseInt(end, &i)) return RangeResult::kInvalid;
        // Asking for more final bytes than the file has yields the whole file.
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
        ranges->push_back(r);
      } else {
        if (!ParseInt(start, &i)) return RangeResult::kInvalid;
        // A range that starts past the end is dropped without failing the others; kNoOverlap is
        // returned when no range is left.
        if (i >= size) {
          no_overlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            // A range that runs backwards, such as "5-3", makes the whole header invalid.
            if (!ParseInt(end, &i) || r.start > i) return RangeResult::kInvalid;
            // The end is inclusive, so it is clipped to size - 1 and the length adds one: 900-2000
            // of 1000 bytes becomes 900-999, 100 bytes.
            if (i >= size) i = size - 1;
            r.length = i - r.start + 1;
          }
          ranges->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges->empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// Result of one conditional header: kNone means it is absent or doesn't apply, which lets
// CheckPreconditions turn to the next one.
enum class Cond { kNone, kTrue, kFalse };

bool ETagListHasStar(std::string_view v) {
  for (size_t i = 0; i <= v.size();) {
    size_t c = v.find(',', i);
    if (c == std::string_view::npos) c = v.size();
    if (Trim(v.substr(i, c - i)) == "*") return true;
    i = c + 1;
  }
  return false;
}

// No ETag is sent for files, so an entity tag list only matches "*".
Cond CheckIfMatch(Request& r) {
  std::string im = r.headers.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return ETagListHasStar(im) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(Request& r) {
  if (!r.headers.Has("If-None-Match")) return Cond::kNone;
  std::string inm = r.headers.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // "*" stands for any existing file, and this one exists, so the condition fails. Other lists
  // can't match and the condition holds.
  return ETagListHasStar(inm) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(Request& r, int64_t mtime) {
  std::string ius = r.headers.Get("If-Unmodified-Since");
  if (ius.empty() || mtime == 0) return Cond::kNone;
  int64_t t = 0;
  if (!ParseHTTPTime(ius, &t)) return Cond::kNone;
  // HTTP dates have whole seconds, as mtime does here, so an equal time counts as unchanged.
  return mtime <= t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(Request& r, int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.headers.Get("If-Modified-Since");
  if (ims.empty() || mtime == 0) return Cond::kNone;
  int64_t t = 0;
  if (!ParseHTTPTime(ims, &t)) return Cond::kNone;
  return mtime <= t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a Range still applies: kFalse makes the caller drop it and send the whole file,
// so that a client doesn't join parts of two versions. An unreadable date therefore counts as
// kFalse, unlike in the other date checks.
Cond CheckIfRange(Request& r, int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.headers.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir[0] == '"' || ir.rfind("W/", 0) == 0) return Cond::kFalse;  // we send no entity tags
  if (mtime == 0) return Cond::kFalse;
  int64_t t = 0;
  if (!ParseHTTPTime(ir, &t)) return Cond::kFalse;
  // The time must be equal, not just older: a file restored from an earlier copy differs too.
  return t == mtime ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// Runs the conditional-request checks. True when the reply is already made;
// *range is the Range header still to honour.
bool CheckPreconditions(ResponseWriter& w, Request& r, int64_t mtime, std::string* range) {
  Cond ch = CheckIfMatch(r);
  // The date is consulted when If-Match is absent; a present If-Match takes its place.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, mtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    // An If-None-Match that matched nothing settles the matter, so If-Modified-Since isn't looked
    // at and can't cause a 304.
    case Cond::kTrue:
      break;
  }
  *range = r.headers.Get("Range");
  if (!range->empty() && CheckIfRange(r, mtime) == Cond::kFalse) range->clear();
  return false;
}

// Guesses between UTF-8 text and binary data for files of unknown type.
std::string SniffType(int fd) {
  char buf[512];
  // pread works at a given offset and leaves the file position alone, so sniffing takes nothing
  // away from later reads.
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  std::string_view s(buf, static_cast<size_t>(n));
  std::string lower;
  // Tags are matched without regard to case, so a lowercased copy of the first 64 bytes is used;
  // the binary signatures below need the original bytes.
  for (char c : s.substr(0, 64)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view l = Trim(lower);
  if (l.rfind("<!doctype html", 0) == 0 || l.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  if (s.rfind("%PDF-", 0) == 0) return "application/pdf";
  if (s.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (s.rfind("\xff\xd8\xff", 0) == 0) return "image/jpeg";
  if (s.rfind("GIF87a", 0) == 0 || s.rfind("GIF89a", 0) == 0) return "image/gif";
  // A control byte outside the few found in text, such as NUL, marks the data as binary. Bytes
  // from 0x80 up pass, so UTF-8 text counts as text.
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(ResponseWriter& w, Request& r, const std::string& name, OpenFile& f) {
  // Set before the preconditions run, so that a 304 carries the date as well.
  if (f.info.mtime != 0) w.Header().Set("Last-Modified", FormatHTTPTime(f.info.mtime));
  std::string range_header;
  if (CheckPreconditions(w, r, f.info.mtime, &range_header)) return;

  // A type the caller has set is kept; the extension comes next, and the file's bytes are read
  // when that gives nothing.
  if (!w.Header().Has("Content-Type")) {
    std::string ctype = ContentTypeByExtension(name);
    if (ctype.empty()) ctype = SniffType(f.fd);
    w.Header().Set("Content-Type", ctype);
  }
  int64_t size = f.info.size;
  int64_t offset = 0;
  int64_t send_size = size;
  int code = 200;
  std::vector<Range> ranges;
  switch (ParseRange(range_header, size, &ranges)) {
    case RangeResult::kOk:
      break;
    case RangeResult::kNoOverlap:
      // In an empty file every start lies past the end, so refusing would leave no way to answer a
      // range request for it.
      if (size == 0) {
        ranges.clear();  // an empty file is served whole
        break;
      }
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeResult::kInvalid:
      Error(w, "invalid range", 416);
      return;
  }
  int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  // Several ranges are answered with the whole file.
  if (total > size || ranges.size() > 1) ranges.clear();
  if (ranges.size() == 1) {
    offset = ranges[0].start;
    send_size = ranges[0].length;
    code = 206;
    // The last position is inclusive: offset 0 and 500 bytes of 1000 give "bytes 0-499/1000".
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + send_size - 1, size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  std::string buf;
  buf.resize(64 * 1024);
  while (send_size > 0) {
    // Capped by what is left to send, so a file that grows meanwhile doesn't exceed the declared
    // length.
    size_t want = static_cast<size_t>(std::min<int64_t>(send_size, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(f.fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    // A read error or a file that shrank ends the body early. ConnWriter::Finish then finds fewer
    // bytes than declared and gives up the connection.
    if (n <= 0) return;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    offset += n;
    send_size -= n;
  }
}

void DirList(ResponseWriter& w, Request& r, OpenFile& f) {
  std::vector<std::pair<std::string, bool>> entries;
  // closedir closes the descriptor it was given, while OpenFile closes its own, so the listing
  // works on a duplicate.
  int dfd = ::dup(f.fd);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!d) {
    if (dfd >= 0) ::close(dfd);
    Error(w, "Error reading directory", 500);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // readdir doesn't tell what a link points to, and some file systems give no type at all.
    // fstatat with flags 0 follows the link; if it fails, the entry is listed as a plain file.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat sb {};
      if (::fstatat(dfd, e->d_name, &sb, 0) == 0) dir = S_ISDIR(sb.st_mode);
    }
    entries.emplace_back(std::move(n), dir);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, dir] : entries) {
    std::string n = dir ? name + "/" : name;
    std::string href = EscapePath(n);
    // A relative link such as "a:b" would be read as a URL scheme; "./a:b" is taken as a path.
    if (href.find(':') < href.find('/')) href = "./" + href;
    std::string text;
    for (char c : n) {
      switch (c) {
        case '&':
          text += "&amp;";
          break;
        case '<':
          text += "&lt;";
          break;
        case '>':
          text += "&gt;";
          break;
        case '"':
          text += "&#34;";
          break;
        case '\'':
          text += "&#39;";
          break;
        default:
          text.push_back(c);
      }
    }
    std::string h;
    for (char c : href) {
      // A bare '#' would start the fragment and cut the name short.
      if (c == '#')
        h += "%23";
      else
        h.push_back(c);
    }
    out += "<a href=\"" + h + "\">" + text + "</a>\n";
  }
  out += "</pre>\n";
  if (r.method != "HEAD") w.Write(out);
}

// name: the cleaned path below root; url_path: the request's path as the
// client sees it (for the canonical-path redirects).
void ServeFromRoot(ResponseWriter& w, Request& r, const std::string& root, const std::string& name,
                   const std::string& url_path, bool redirect) {
  // Gives the index page one address: "/docs/index.html" is sent to "/docs/". This comes before
  // the file is opened, so it needn't exist.
  if (std::string_view(url_path).ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  auto f = std::make_unique<OpenFile>();
  if (int err = Open(root, name, f.get())) {
    ErrorFor(w, err);
    return;
  }
  // Directories end in a slash and files don't. "/docs" is sent to "docs/", and "/a.txt/" to
  // "../a.txt", which the client resolves to "/a.txt".
  if (redirect) {
    if (f->info.is_dir) {
      if (url_path.empty() || url_path.back() != '/') {
        LocalRedirect(w, r, BaseName(url_path) + "/");
        return;
      }
    } else if (!url_path.empty() && url_path.back() == '/') {
      LocalRedirect(w, r, "../" + BaseName(url_path));
      return;
    }
  }
  std::string served_name = name;
  if (f->info.is_dir) {
    // Needed even without `redirect`: the links in a listing are relative and would resolve
    // against the parent directory if the slash were absent.
    if (url_path.empty() || url_path.back() != '/') {
      LocalRedirect(w, r, BaseName(url_path) + "/");
      return;
    }
    // The root "/" is stripped to nothing first, so the result is "/index.html" and not
    // "//index.html".
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += "/index.html";
    auto ff = std::make_unique<OpenFile>();
    // If the index can't be opened for whatever reason, the directory itself stays in f and is
    // listed. Otherwise the assignment closes it.
    if (Open(root, index, ff.get()) == 0) {
      f = std::move(ff);
      served_name = index;
    }
  }
  if (f->info.is_dir) {
    // A directory's time changes when entries are added, removed or renamed, not when a listed
    // file's contents change, which suits a listing of names.
    if (CheckIfModifiedSince(r, f->info.mtime) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    if (f->info.mtime != 0) w.Header().Set("Last-Modified", FormatHTTPTime(f->info.mtime));
    DirList(w, r, *f);
    return;
  }
  ServeContent(w, r, BaseName(served_name), *f);
}

// Looks for ".." as a whole path element: "a/../b" has one, "a..b" doesn't.
bool ContainsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    if (v.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// Goes by the last dot of the last path element, ignoring case: "v1.2/README" and "x.tar.gz" both
// give an empty string, the first for want of a dot and the second because ".gz" isn't in the
// table.
std::string ContentTypeByExtension(std::string_view filename) {
  size_t slash = filename.rfind('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext;
  for (char c : base.substr(dot)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".weba", "audio/webm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

void ServeDir(ResponseWriter& w, Request& r, const std::string& root, std::string_view rel) {
  std::string upath(rel);
  if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');
  // Cleaning a rooted path drops every ".." that would climb above the root.
  std::string name = CleanPath(upath);
  // The slash is dropped for opening, since a file can't be opened as "a.txt/". upath keeps it, so
  // ServeFromRoot can still redirect.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  ServeFromRoot(w, r, root, name, upath, true);
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& file) {
  // The check is on the request's path, not on `file`, which the caller chooses.
  if (ContainsDotDot(r.path)) {
    Error(w, "invalid URL path", 400);
    return;
  }
  size_t slash = file.rfind('/');
  // Splits the path for Open, which joins the parts again: "/srv/a.txt" becomes "/srv/" and
  // "/a.txt", and a bare "a.txt" is looked up in ".".
  std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (dir.empty()) dir = "/";
  // No slash correction here, as the URL need not resemble the file's name.
  ServeFromRoot(w, r, dir, "/" + base, r.path, false);
}

}  // namespace tolvex::http
