// The sensor part of the demo: inside the network namespace that
// scripts/demo.sh made for the demo (a WAN-side veth with an address, a LAN
// bridge, and the router firewall's chains), the sensor is started and
// stopped. Shows the firewall programme, the engine's home network, the
// job-control calls and the NIC offloads before and after. Skipped, with a
// message, where the machine refused network namespaces.

#include "demo/demo_sensor.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/klibc.h"
#include "platform/upstart.h"
#include "sensor/p_sensor.h"
#include "sensor/sensor_factory.h"
#include "utils/paths.h"

namespace {

using KIVO::IPS::Utils::resolvePath;

const char* const kOffloads[] = {"tx-tcp-segmentation", "generic-segmentation-offload", "rx-checksumming",
                                 "tx-checksumming",     "scatter-gather",               "rx-vlan-offload",
                                 "tx-vlan-offload"};

// Runs a program of the machine with its arguments and waits; its exit
// status, -1 when it did not run. Output is shown only on failure.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// The standard output of a program of the machine.
std::string output(const char* program, const char* a1, const char* a2 = nullptr) {
  FILE* stream = KLIBCPopen(program, "r", a1, a2, nullptr);
  if (stream == nullptr) {
    return "";
  }
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, stream) != nullptr) {
    text += buffer;
  }
  KLIBCPclose(stream);
  return text;
}

void showOffloads(const char* when) {
  std::printf("offloads of vA %s:", when);
  const std::string text = output("/usr/sbin/ethtool", "-k", "vA");
  for (const char* feature : kOffloads) {
    const size_t at = text.find(std::string(feature) + ": ");
    const size_t value = at == std::string::npos ? at : at + std::string(feature).size() + 2;
    std::printf(" %s=%s", feature,
                value == std::string::npos ? "?" : text.substr(value, text.find_first_of(" \n", value) - value).c_str());
  }
  std::printf("\n");
}

void showFirewall(const char* when) {
  std::printf("iptables -S %s:\n", when);
  const std::string text = output("/usr/sbin/iptables", "-S");
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::printf("  %s\n", text.substr(start, end - start).c_str());
    start = end == std::string::npos ? text.size() : end + 1;
  }
}

// Enters the namespace, with a private mount of its sysfs in the scratch
// root (where the inventory reads the LAN bridges).
bool enter(const std::string& name) {
  const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  close(fd);
  const std::string sys = resolvePath("/sys");
  run({"mkdir", "-p", sys});
  return mount("sysfs", sys.c_str(), "sysfs", 0, nullptr) == 0;
}

// The sensor's part, inside the namespace: 0 when every step went as
// expected.
int insideNamespace() {
  showOffloads("before the start");
  KIVO::IPS::SensorFactory factory;
  KIVO::IPS::SensorBase* sensor = factory.createSensor();
  if (sensor == nullptr) {
    std::printf("cannot read the sensor settings\n");
    return 1;
  }
  // The start worker runs detached from its caller (the system library forks
  // it through a short-lived middle process); the demo adopts it as an
  // orphan so that it can wait for the worker's end and show the outcome.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int result = 0;
  if (!sensor->start()) {
    std::printf("the start was refused\n");
    result = 1;
  } else {
    int status = 0;
    wait(&status);  // the start worker
    std::printf("start worker exit status %d, status word %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                sensor->getEngineStatus().c_str());
    result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  showFirewall("after the start");
  std::ifstream conf(resolvePath(KIVO::IPS::Paths::kSuricataConf));
  for (std::string line; std::getline(conf, line);) {
    if (line.find("HOME_NET:") != std::string::npos || line.find("EXTERNAL_NET:") != std::string::npos) {
      std::printf("suricata.yaml: %s\n", line.c_str());
    }
  }
  showOffloads("after the start");

  if (!sensor->stop()) {
    std::printf("the stop failed\n");
    result = 1;
  }
  factory.deleteSensor(sensor);
  showFirewall("after the stop");
  showOffloads("after the stop");
  std::printf("job-control calls:\n");
  for (const kivo::platform::upstart::Call& call : kivo::platform::upstart::calls()) {
    std::string line = call.command;
    for (const std::string& arg : call.args) {
      line += " " + arg;
    }
    std::printf("  %s -> %d\n", line.c_str(), call.status);
  }
  return result;
}

}  // namespace

int runSensorDemo() {
  std::printf("\n== sensor start and stop in a network namespace\n");
  // The namespace scripts/demo.sh made and prepared before the demo began
  // (the demo runs inside it already; the sensor part also mounts its sysfs
  // in the scratch root).
  const char* const name = std::getenv("KIVOZEB_DEMO_NETNS");
  if (name == nullptr || *name == '\0') {
    std::printf("skipped: the demo has no network namespace of its own (root and the ip program are needed)\n");
    return 0;
  }
  // Off until now (see main): the sensor is switched on for this part.
  KLIBCFileSetKeyValue(KIVO::IPS::Utils::resolvePath(KIVO::IPS::Paths::kSensorConf).c_str(), "enable_sensor", "yes",
                       nullptr);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int status = enter(name) ? insideNamespace() : 2;
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  int result = 1;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result = WEXITSTATUS(status);
  }
  if (result == 2) {
    std::printf("cannot enter the namespace\n");
  }
  return result;
}
