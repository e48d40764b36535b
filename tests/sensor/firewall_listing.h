#ifndef KIVOZEB_TESTS_SENSOR_FIREWALL_LISTING_H
#define KIVOZEB_TESTS_SENSOR_FIREWALL_LISTING_H

// What "iptables -S" shows in a test namespace: the router firewall's part
// and the sensor's programme over it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/net_namespace.h"

namespace kivozeb::test {

inline const std::string kQ = " -j NFQUEUE --queue-num 557 --queue-bypass";
// The queue target of the "security" mode: no engine, no passage.
inline const std::string kQNoBypass = " -j NFQUEUE --queue-num 557";

// The router firewall's part of the listing.
inline const std::vector<std::string> kBase = {
    "-P INPUT ACCEPT",
    "-P FORWARD ACCEPT",
    "-P OUTPUT ACCEPT",
    "-N KIVO_FORWARD_ACCEPT",
    "-N KIVO_INPUT_ACCEPT",
    "-N ZEB_FORWARD",
    "-N ZEB_INPUT",
    "-N ZEB_OUTPUT",
    "-A INPUT -j KIVO_INPUT_ACCEPT",
    "-A FORWARD -j KIVO_FORWARD_ACCEPT",
};

inline std::vector<std::string> marks(const std::string& chain) {
  return {"-A " + chain + " -m mark --mark 0x8000000/0x8000000 -j RETURN",
          "-A " + chain + " -m mark --mark 0x100000/0x100000 -j RETURN"};
}

inline void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

// The connection mark of the security-mode programme of `generation`.
inline std::string generationMark(int generation) {
  std::ostringstream mark;
  mark << "0x" << std::hex << (static_cast<unsigned>(generation) << 28U) << "/0xf0000000";
  return mark.str();
}

// The whole listing of the programme for `ifnames` (in programming order),
// its queue rules ending in `queue`. A security-mode programme of
// `generation` (1 and up) marks each TCP connection at its SYN (before it is
// assured) and resets,
// above each queue rule, the TCP connections marked otherwise.
inline std::vector<std::string> expectedListing(const std::vector<std::string>& ifnames, bool routerProtected,
                                                bool defaultDetect, const std::string& queue = kQ,
                                                int generation = 0) {
  const std::string mark = generation > 0 ? generationMark(generation) : "";
  const auto marking = [&](const std::string& chain) {
    return generation > 0 ? std::vector<std::string>{"-A " + chain + " -p tcp -m tcp --tcp-flags SYN SYN -m conntrack ! "
                                                                     "--ctstatus ASSURED -j CONNMARK --set-xmark " +
                                                                     mark}
                          : std::vector<std::string>{};
  };
  // The queue rule of `chain` for `match`, after its reset.
  const auto queued = [&](const std::string& chain, const std::string& match, const std::string& setMatch = "") {
    std::vector<std::string> rules;
    if (generation > 0) {
      rules.push_back("-A " + chain + match + " -p tcp" + setMatch +
                      " -m connmark ! --mark " + mark +
                      " -j REJECT --reject-with tcp-reset");
    }
    rules.push_back("-A " + chain + match + setMatch + queue);
    return rules;
  };
  std::vector<std::string> out = kBase;
  const bool any = !ifnames.empty();
  if (any) {
    out.push_back("-A KIVO_FORWARD_ACCEPT -j ZEB_FORWARD");
  }
  if (any && routerProtected) {
    out.push_back("-A KIVO_INPUT_ACCEPT -j ZEB_INPUT");
  }
  append(out, marks("ZEB_FORWARD"));
  append(out, marking("ZEB_FORWARD"));
  for (auto it = ifnames.rbegin(); it != ifnames.rend(); ++it) {
    const std::string& i = *it;
    if (defaultDetect) {
      append(out, {"-A ZEB_FORWARD -o " + i + " -m set --match-set ZEBset src -j RETURN",
                   "-A ZEB_FORWARD -i " + i + " -m set --match-set ZEBset dst -j RETURN"});
      append(out, queued("ZEB_FORWARD", " -o " + i));
      append(out, queued("ZEB_FORWARD", " -i " + i));
    } else {
      append(out, queued("ZEB_FORWARD", " -o " + i, " -m set --match-set ZEBset src"));
      append(out, queued("ZEB_FORWARD", " -i " + i, " -m set --match-set ZEBset dst"));
    }
  }
  append(out, marks("ZEB_INPUT"));
  append(out, marking("ZEB_INPUT"));
  if (routerProtected) {
    for (auto it = ifnames.rbegin(); it != ifnames.rend(); ++it) {
      const std::string& i = *it;
      append(out, {"-A ZEB_INPUT -i " + i + " -p udp -m udp --dport 500 -j RETURN",
                   "-A ZEB_INPUT -i " + i + " -p udp -m udp --dport 4500 -j RETURN",
                   "-A ZEB_INPUT -i " + i + " -p udp -m udp --dport 1701 -j RETURN",
                   "-A ZEB_INPUT -i " + i + " -p ah -j RETURN", "-A ZEB_INPUT -i " + i + " -p esp -j RETURN"});
      append(out, queued("ZEB_INPUT", " -i " + i));
    }
  }
  append(out, marks("ZEB_OUTPUT"));
  append(out, marking("ZEB_OUTPUT"));
  if (routerProtected) {
    for (auto it = ifnames.rbegin(); it != ifnames.rend(); ++it) {
      append(out, queued("ZEB_OUTPUT", " -o " + *it));
    }
  }
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

// Runs `args` inside the namespace; a failure fails the test with the
// program's output.
inline void mustRunInside(const NetNamespace& ns, const std::vector<std::string>& args) {
  std::string out;
  ASSERT_EQ(ns.exec(args, &out), 0) << out;
}

// Gives the namespace the router firewall's part of the listing (kBase):
// the chains it hooks and the jumps from INPUT and FORWARD.
inline void addRouterFirewall(const NetNamespace& ns) {
  for (const char* chain : {"KIVO_INPUT_ACCEPT", "KIVO_FORWARD_ACCEPT", "ZEB_INPUT", "ZEB_OUTPUT", "ZEB_FORWARD"}) {
    mustRunInside(ns, {"iptables", "-N", chain});
  }
  mustRunInside(ns, {"iptables", "-A", "INPUT", "-j", "KIVO_INPUT_ACCEPT"});
  mustRunInside(ns, {"iptables", "-A", "FORWARD", "-j", "KIVO_FORWARD_ACCEPT"});
}

// What "iptables -S" shows in the namespace, line by line.
inline std::vector<std::string> firewallListing(const NetNamespace& ns) {
  std::string out;
  EXPECT_EQ(ns.exec({"iptables", "-S"}, &out), 0) << out;
  return lines(out);
}

}  // namespace kivozeb::test

#endif
