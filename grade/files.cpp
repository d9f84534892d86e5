/*
 * read_inside is the entry point. real_path resolves the name, path_inside picks the allowed
 * folder that holds the result, and read_beneath reopens it from that folder's descriptor
 * downwards. fd_t owns every descriptor opened on the way, so each early return closes it.
 * folder_names stands apart and only lists a folder.
 */
#include "grade/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kx {
namespace {

// A descriptor closed when it goes out of scope.
struct fd_t {
  int fd = -1;
  explicit fd_t(int f) : fd(f) {}
  // Copying is deleted so that one descriptor is never closed twice.
  fd_t(const fd_t&) = delete;
  fd_t& operator=(const fd_t&) = delete;
  ~fd_t() {
    if (fd >= 0) ::close(fd);
  }
};

std::string real_path(const std::string& name) {
  // With a null buffer realpath allocates the result, which is copied and then freed here; ""
  // covers every failure.
  char* real = ::realpath(name.c_str(), nullptr);
  if (!real) return "";
  std::string s(real);
  std::free(real);
  return s;
}

// The components of a relative path.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= relative.size()) {
    size_t slash = relative.find('/', from);
    if (slash == std::string::npos) slash = relative.size();
    // Empty components are skipped: "/a//b/" gives "a" and "b". This is how the leading slash of a
    // suffix cut from a real path disappears.
    if (slash > from) parts.push_back(relative.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

}  // namespace

std::string real_folder(const std::string& folder) { return real_path(folder); }

bool path_inside(const std::string& file, const std::string& folder) {
  // The root folder has no trailing slash to match, so any absolute path except "/" itself lies
  // inside it.
  if (folder == "/") return file.size() > 1 && file[0] == '/';
  // The slash test keeps a sibling with a longer name out: "/home/xy/f" is not inside "/home/x".
  return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

int read_beneath(const std::string& folder, const std::string& relative, int64_t limit, std::string& text) {
  // Walk down from the folder, refusing any link on the way.
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) return READ_NOT_REGULAR;
  for (const std::string& p : parts)
    if (p == "." || p == "..") return READ_OUTSIDE;  // a real path has neither
  fd_t dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return READ_MISSING;
  // Every component but the last must be a folder that is not a link. The previous folder's
  // descriptor is closed only after the next one has opened.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return READ_NOT_REGULAR;
    ::close(dir.fd);
    dir.fd = next;
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat below then refuses
  // it.
  fd_t file(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return errno == ENOENT ? READ_MISSING : READ_NOT_REGULAR;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return READ_NOT_REGULAR;
  if (limit > 0 && st.st_size > limit) return READ_TOO_LARGE;

  // The size may change while it is read: never read more than the limit allows.
  std::string content;
  size_t most = limit > 0 ? size_t(limit) : SIZE_MAX;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return READ_FAILED;
    if (n == 0) break;
    // content.size() never exceeds most, so the subtraction cannot wrap. A file that grew past the
    // limit after the fstat is refused here.
    if (size_t(n) > most - content.size()) return READ_TOO_LARGE;
    content.append(block, size_t(n));
  }
  text = std::move(content);
  return READ_OK;
}

int read_inside(const std::string& name, const std::vector<std::string>& folders, int64_t limit, std::string& text) {
  std::string real = real_path(name);
  if (real.empty()) {
    struct stat st;
    // Something that is there but does not resolve (a link to nothing, a loop of links).
    return ::lstat(name.c_str(), &st) == 0 ? READ_NOT_REGULAR : READ_MISSING;
  }
  const std::string* folder = nullptr;
  for (const std::string& f : folders)
    if (!f.empty() && path_inside(real, f)) folder = &f;
  if (!folder) return READ_OUTSIDE;

  // The suffix starts with "/": folder "/s" and real "/s/a/b.kx" give "/a/b.kx", which components
  // splits into "a" and "b.kx".
  return read_beneath(*folder, real.substr(folder->size()), limit, text);
}

std::vector<std::string> folder_names(const std::string& folder, size_t most) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (names.size() > most) names.resize(most);
  return names;
}

}  // namespace kx
