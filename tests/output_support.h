#pragma once

// Helpers of the output tests: the sizes of their frames and pictures, the
// unprivileged user, and a tmpfs or an immutable directory that is undone
// however the test ends.

#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"

namespace test {

// The frames: both built-in sizes, and a small one that needs all seven
// switches.
constexpr size_t small_frame_bytes = 2940928;  // 1616 x 1204
constexpr size_t large_frame_bytes = 5865472;  // 2288 x 1708
constexpr size_t small_picture_bytes = 40 + 6 * 1616 * 1204;
constexpr size_t large_picture_bytes = 40 + 6 * 2288 * 1708;
inline const std::vector<std::string> tiny_switches = {"-w:4", "-h:4", "-c:YCGM", "-b0:0", "-n0:2", "-b1:12", "-n1:2"};
constexpr size_t tiny_frame_bytes = 24;
constexpr size_t tiny_picture_bytes = 40 + 6 * 4 * 4;

// Whether the test may mount, chattr and chown.
inline bool is_root() { return geteuid() == 0; }

// The ids of the unprivileged user the tests run the program as when they
// run as root; false when the system has no such user.
inline bool nobody_ids(uid_t& uid, gid_t& gid) {
  const passwd* entry = getpwnam("nobody");
  if (!entry || entry->pw_uid == 0) return false;
  uid = entry->pw_uid;
  gid = entry->pw_gid;
  return true;
}

// A small tmpfs mounted over a directory for the test's lifetime.
struct TMount {
  std::string point;
  bool mounted = false;
  std::string why;  // the tool's message when the mount was refused

  TMount(const std::string& dir, const std::string& size) : point(dir) {
    const TEnd end = run_tool("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir});
    mounted = end.status == 0;
    if (!mounted) why = end.out + end.err;
  }
  TMount(const TMount&) = delete;
  TMount& operator=(const TMount&) = delete;
  ~TMount() {
    if (mounted) run_tool("umount", {point});
  }
};

// A directory made immutable with chattr +i, undone when the record goes,
// however the test ends.
struct TImmutable {
  std::string dir;
  bool set = false;

  explicit TImmutable(const std::string& d) : dir(d) { set = run_tool("chattr", {"+i", dir}).status == 0; }
  TImmutable(const TImmutable&) = delete;
  TImmutable& operator=(const TImmutable&) = delete;
  ~TImmutable() {
    if (set) run_tool("chattr", {"-i", dir});
  }
};

}  // namespace test
