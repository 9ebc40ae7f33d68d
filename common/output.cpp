#include "common/output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace cmyg2psd {

namespace {

// Links followed before a name counts as a loop, as the kernel does.
constexpr int max_links = 40;

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows name through its symbolic links to the file the picture must
// replace or create. False for a link loop or a link that names a file of
// the process itself (/proc/self/fd/..., behind /dev/stdout), which is
// written directly.
bool resolve_links(const std::string& name, std::string& target) {
  target = name;
  for (int k = 0; k < max_links; ++k) {
    struct stat info;
    if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    char text[4096];
    const ssize_t n = readlink(target.c_str(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    if (std::strncmp(text, "/proc/", 6) == 0) return false;
    target = text[0] == '/' ? std::string(text) : dir_of(target) + "/" + text;
  }
  return false;
}

// A name no other run picks: the process, a counter and the clock, after
// as much of the output's own name as leaves it within a file name's 255
// bytes.
std::string hidden_name(const std::string& target) {
  static std::atomic<unsigned> serial{0};
  const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%u.%llx.tmp", static_cast<long>(getpid()), serial.fetch_add(1), now);
  return dir_of(target) + "/." + base_of(target).substr(0, 160) + suffix;
}

// The first bytes of fd, from its start.
bool holds_picture_or_nothing(int fd) {
  uint8_t head[signature_bytes];
  ssize_t n;
  do {
    n = pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  return n == 0 || is_picture_signature(head, static_cast<size_t>(n));
}

bool same_file(const struct stat& a, const struct stat* b) {
  return b && a.st_dev == b->st_dev && a.st_ino == b->st_ino;
}

// Waits for the other runs writing into the same file. A file system
// without locks still takes the picture, only without the wait.
void lock_whole(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Gives the file at least size bytes, without touching the ones it holds,
// so that a full disk or a file-size limit is met before the earlier picture
// is written over. posix_fallocate, where the file system has no fallocate
// of its own, writes a zero into each block that is not yet there.
bool reserve_room(int fd, uint64_t size) {
  if (size == 0) return true;
  int failed;
  do {
    failed = fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
  } while (failed == EINTR);
  if (failed == EOPNOTSUPP || failed == ENOSYS) failed = posix_fallocate(fd, 0, static_cast<off_t>(size));
  return failed == 0;
}

// An earlier picture's length given back; where that fails nothing more
// can be done.
void restore_length(int fd, uint64_t length) {
  while (ftruncate(fd, static_cast<off_t>(length)) != 0 && errno == EINTR) {
  }
}

// Opens a file that is written under its own name: a device, a FIFO, or a
// regular file whose directory takes no new file. A regular file is opened
// for reading too, locked, and reserved only once the descriptor is known
// not to be the input, and to hold a picture or nothing; it is cut to the
// new picture's length at commit, not at open, and back to the earlier
// picture's at discard, so that a run that fails before its first write
// leaves the earlier picture whole. A FIFO is opened
// for writing alone, so the open waits for its reader as fopen's would.
bool open_direct(const std::string& name, const struct stat* input, uint64_t reserve, TOutput& out) {
  struct stat named;
  if (stat(name.c_str(), &named) != 0 || S_ISDIR(named.st_mode)) return false;
  const bool regular = S_ISREG(named.st_mode);
  const int fd = ::open(name.c_str(), (regular ? O_RDWR : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode) && !same_file(info, input);
  const bool in_place = ok && S_ISREG(info.st_mode);
  if (in_place) {
    ok = regular;
    if (ok) lock_whole(fd);
    // Checked under the lock: the run before may have put anything there.
    ok = ok && holds_picture_or_nothing(fd);
    struct stat locked;
    ok = ok && fstat(fd, &locked) == 0;
    if (ok) out.earlier_size = static_cast<uint64_t>(locked.st_size);
    if (ok && !reserve_room(fd, reserve)) {
      // A reservation that grew the file in part is taken back.
      restore_length(fd, out.earlier_size);
      ok = false;
      out.no_room = true;
    }
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  out.fd = fd;
  out.direct = true;
  out.in_place = in_place;
  out.seekable = in_place;
  out.reserved = reserve;
  out.target = name;
  return true;
}

// The new file in dir: unnamed where the file system allows, else under a
// hidden name created exclusively. Both get mode 0666 less the umask, as a
// file fopen creates. On failure errno tells why.
bool open_new(const std::string& target, TOutput& out) {
  const std::string dir = dir_of(target);
#ifdef O_TMPFILE
  // An unnamed file gets its name through /proc/self/fd; without /proc it
  // could never be given one.
  const int fd = access("/proc/self/fd", X_OK) == 0 ? ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666) : -1;
  if (fd >= 0) {
    out.fd = fd;
    out.unnamed = true;
    return true;
  }
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = hidden_name(target);
    const int named = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (named >= 0) {
      out.fd = named;
      out.temp_name = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Whether a file of this name could be created in its directory: a last
// component that is not empty and within the file system's name length,
// and a whole name within the system's path length.
bool can_be_named(const std::string& target) {
  const std::string base = base_of(target);
  if (base.empty() || base == "." || base == ".." || target.size() >= PATH_MAX) return false;
  errno = 0;
  const long longest = pathconf(dir_of(target).c_str(), _PC_NAME_MAX);
  const size_t limit = longest > 0 ? static_cast<size_t>(longest) : NAME_MAX;
  return base.size() <= limit;
}

}  // namespace

TOutput::~TOutput() { discard_output(*this); }


TResult check_output(const char* name, const struct stat* input) {
  struct stat info;
  if (stat(name, &info) != 0) return TResult::ok;  // nothing there yet, or open tells
  if (same_file(info, input)) return TResult::overwrite_input;
  if (!S_ISREG(info.st_mode)) return TResult::ok;
  // O_NONBLOCK: the name may turn into a FIFO since the stat.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return TResult::ok;  // unreadable: the open step decides
  struct stat opened;
  TResult result = TResult::ok;
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    if (same_file(opened, input))
      result = TResult::overwrite_input;
    else if (!holds_picture_or_nothing(fd))
      result = TResult::not_a_picture;
  }
  ::close(fd);
  return result;
}

bool open_output(const char* name, const struct stat* input, uint64_t reserve_bytes, TOutput& out) {
  out.no_room = false;
  // The new file gets its name only at the end; a name that could never be
  // created is refused now, before any picture data is written.
  if (!name || !*name) return false;
  std::string target;
  if (!resolve_links(name, target)) return open_direct(name, input, reserve_bytes, out);

  struct stat old;
  const bool exists = stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return false;
  if (exists && !S_ISREG(old.st_mode)) return open_direct(target, input, reserve_bytes, out);
  if (exists && same_file(old, input)) return false;
  if (!exists && !can_be_named(target)) return false;

  if (!open_new(target, out)) {
    // The directory refuses a new file: the one case that cannot be made
    // safe, an existing picture written in place. A full disk is no such
    // refusal; writing in place there would only lose the old picture.
    const bool refused = errno == EACCES || errno == EPERM;
    return exists && refused && open_direct(target, input, reserve_bytes, out);
  }
  out.target = target;
  out.seekable = true;
  if (exists) {
    // The replacement keeps the old file's owner, group and mode where the
    // process may set them; the mode goes last, as a change of owner clears
    // the set-id bits.
    if (fchown(out.fd, old.st_uid, old.st_gid) != 0 && fchown(out.fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Not ours to give away: the new file stays the process's own.
    }
    if (fchmod(out.fd, old.st_mode & 07777) != 0) {
      // A file system without modes keeps its default.
    }
  }
  return true;
}

namespace {

// Holds back the signals that end a run with a cleanup while the new file
// gets its name and moves into place, so that no such signal can leave the
// named file behind: it is handled once the name is gone.
struct TSignalsHeld {
  sigset_t old;
  TSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &old);
  }
  ~TSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  TSignalsHeld(const TSignalsHeld&) = delete;
  TSignalsHeld& operator=(const TSignalsHeld&) = delete;
};

}  // namespace

bool commit_output(TOutput& out) {
  if (out.fd < 0) return false;
  if (out.direct) {
    const int fd = out.fd;
    out.fd = -1;
    bool ok = true;
    if (out.in_place) {
      // An earlier picture may have been longer; what lies beyond the new
      // one goes, before the close lets the next run in.
      const off_t at = lseek(fd, 0, SEEK_CUR);
      const uint64_t length = at > 0 ? static_cast<uint64_t>(at) : out.reserved;
      ok = at >= 0 && (length == 0 || ftruncate(fd, static_cast<off_t>(length)) == 0);
    }
    return ::close(fd) == 0 && ok;
  }
  const TSignalsHeld held;
  if (out.unnamed) {
    // A name in the directory first, then the move over the output name.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", out.fd);
    for (int attempt = 0; attempt < 100 && out.temp_name.empty(); ++attempt) {
      const std::string name = hidden_name(out.target);
      // Through /proc, which any process may use; else by the descriptor
      // itself, which needs a privilege. A name taken just means another try.
      bool linked = linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!linked && errno != EEXIST) linked = linkat(out.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
      if (linked)
        out.temp_name = name;
      else if (errno != EEXIST)
        break;
    }
    out.unnamed = false;
    if (out.temp_name.empty()) {
      discard_output(out);
      return false;
    }
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0 || rename(out.temp_name.c_str(), out.target.c_str()) != 0) {
    discard_output(out);
    return false;
  }
  out.temp_name.clear();
  return true;
}

void discard_output(TOutput& out) {
  // An earlier picture written in place gets its length back: what the
  // reservation added goes, and a run that failed before its first write
  // leaves it as it was.
  if (out.in_place && out.fd >= 0) restore_length(out.fd, out.earlier_size);
  if (out.fd >= 0) {
    ::close(out.fd);
    out.fd = -1;
  }
  if (!out.temp_name.empty()) {
    unlink(out.temp_name.c_str());
    out.temp_name.clear();
  }
}

}  // namespace cmyg2psd
