#ifndef KIVOZEB_TESTS_SUPPORT_OTHER_USER_H
#define KIVOZEB_TESTS_SUPPORT_OTHER_USER_H

// Files another local user put where the system writes: made by the test
// (run as root) and handed to the unprivileged user "nobody".

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kivozeb::test {

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

/// The user "nobody" (65534 when the system has no such entry).
inline OtherUser otherUser() {
  const passwd* entry = getpwnam("nobody");
  return entry != nullptr ? OtherUser{entry->pw_uid, entry->pw_gid} : OtherUser{65534, 65534};
}

/// A file with `content` and `mode` at `path` (an absolute path as the
/// test sees it), owned by the other user. False when it cannot be made.
inline bool plantFile(const std::string& path, const std::string& content, mode_t mode = 0666) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
      return false;
    }
  }
  const OtherUser user = otherUser();
  return chown(path.c_str(), user.uid, user.gid) == 0 && chmod(path.c_str(), mode) == 0;
}

/// A symbolic link at `path` to `target`, owned by the other user.
inline bool plantLink(const std::string& path, const std::string& target) {
  const OtherUser user = otherUser();
  return symlink(target.c_str(), path.c_str()) == 0 && lchown(path.c_str(), user.uid, user.gid) == 0;
}

}  // namespace kivozeb::test

#endif
