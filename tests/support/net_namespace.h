#ifndef KIVOZEB_TESTS_SUPPORT_NET_NAMESPACE_H
#define KIVOZEB_TESTS_SUPPORT_NET_NAMESPACE_H

#include <functional>
#include <string>
#include <vector>

namespace kivozeb::test {

/// Runs a program of the machine (searched in PATH) with its arguments and
/// waits; its standard output and error go to `output` when not null. The
/// exit status, -1 when it did not run or exit normally.
int runCommand(const std::vector<std::string>& args, std::string* output = nullptr);

/// A network namespace of its own for one test ("ip netns add"), removed
/// with the object. Tests that need one check usable() first and skip with
/// whyUnusable() where the machine refuses namespaces (not root, no
/// permission, no "ip").
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool usable() const { return usable_; }
  const std::string& whyUnusable() const { return why_; }
  const std::string& name() const { return name_; }

  /// "ip -n <ns> args..."; the exit status. Its output goes to `output`.
  int ip(const std::vector<std::string>& args, std::string* output = nullptr) const;
  /// Runs `args` inside the namespace ("ip netns exec <ns> args...").
  int exec(const std::vector<std::string>& args, std::string* output = nullptr) const;
  /// As ip(), throwing std::runtime_error (with the output) when it fails:
  /// for setting up a test's interfaces.
  void mustIp(const std::vector<std::string>& args) const;

  /// Runs `body` in a child process that has entered the namespace, so the
  /// test process keeps the host network. With `sysfsFolder` not empty the
  /// child also gets a private mount namespace with the namespace's own
  /// sysfs mounted on that folder (created when absent). Returns what
  /// `body` returned; throws std::runtime_error when the child could not
  /// enter the namespace, threw or died.
  std::string runInside(const std::function<std::string()>& body, const std::string& sysfsFolder = "") const;

 private:
  std::string name_;
  bool usable_ = false;
  std::string why_;
};

}  // namespace kivozeb::test

#endif
