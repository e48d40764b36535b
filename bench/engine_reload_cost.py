#!/usr/bin/env python3
"""What one in-place rule reload of the inspection engine costs.

Runs the engine inline on netfilter queue 557 in a network namespace of its
own (root needed; no traffic), on a configuration that lists every .rules
file of RULES_DIR, waits until its command socket answers, then asks it to
reload its rules RUNS times. For each reload: the wall time of the
"reload-rules" command and the engine's resident memory (VmRSS, sampled
every 20 ms) before, at its peak and after. The rule statistics are the
engine's own ("ruleset-stats").

usage: engine_reload_cost.py ENGINE RULES_DIR [RUNS]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def ask(path, command):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        f = s.makefile("r")
        s.sendall(b'{"version": "0.2"}')
        f.readline()
        s.sendall(json.dumps({"command": command}).encode() + b"\n")
        return json.loads(f.readline())


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    engine, rules = sys.argv[1], os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="reload-cost-")
    sock = os.path.join(work, "command.socket")
    files = sorted(f for f in os.listdir(rules) if f.endswith(".rules"))
    with open(os.path.join(work, "engine.yaml"), "w") as conf:
        conf.write("%%YAML 1.1\n---\nvars:\n  address-groups:\n    HOME_NET: \"[192.168.0.0/16]\"\n"
                   "    EXTERNAL_NET: \"!$HOME_NET\"\n    HTTP_SERVERS: \"$HOME_NET\"\n"
                   "    SMTP_SERVERS: \"$HOME_NET\"\n    SQL_SERVERS: \"$HOME_NET\"\n"
                   "    DNS_SERVERS: \"$HOME_NET\"\n    TELNET_SERVERS: \"$HOME_NET\"\n"
                   "    AIM_SERVERS: \"$EXTERNAL_NET\"\n    DC_SERVERS: \"$HOME_NET\"\n"
                   "    DNP3_SERVER: \"$HOME_NET\"\n    DNP3_CLIENT: \"$HOME_NET\"\n"
                   "    MODBUS_CLIENT: \"$HOME_NET\"\n    MODBUS_SERVER: \"$HOME_NET\"\n"
                   "    ENIP_CLIENT: \"$HOME_NET\"\n    ENIP_SERVER: \"$HOME_NET\"\n"
                   "  port-groups:\n    HTTP_PORTS: \"80\"\n    SHELLCODE_PORTS: \"!80\"\n"
                   "    ORACLE_PORTS: 1521\n    SSH_PORTS: 22\n    DNP3_PORTS: 20000\n"
                   "    MODBUS_PORTS: 502\n    FILE_DATA_PORTS: \"[$HTTP_PORTS,110,143]\"\n    FTP_PORTS: 21\n"
                   "default-rule-path: %s\nrule-files:\n%s"
                   "classification-file: %s/classification.config\n"
                   "reference-config-file: %s/reference.config\n"
                   "unix-command:\n  enabled: yes\n  filename: %s\n"
                   "logging:\n  outputs:\n    - console:\n        enabled: no\n"
                   "    - file:\n        enabled: yes\n        filename: %s/engine.log\n"
                   % (rules, "".join(" - %s\n" % f for f in files), rules, rules, sock, work))
    netns = "reloadcost%d" % os.getpid()
    subprocess.check_call(["ip", "netns", "add", netns])
    proc = subprocess.Popen(["ip", "netns", "exec", netns, engine, "-c", os.path.join(work, "engine.yaml"),
                             "-l", work, "-q", "557"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        start = time.time()
        while True:
            try:
                stats = ask(sock, "ruleset-stats")
                break
            except OSError:
                if proc.poll() is not None:
                    sys.exit("engine ended; see %s/engine.log" % work)
                time.sleep(0.1)
        print("start to first answer: %.1f s" % (time.time() - start))
        print("rules: %s" % json.dumps(stats["message"]))
        pid = int(subprocess.check_output(["pgrep", "-P", str(proc.pid)]).split()[0]) \
            if subprocess.call(["pgrep", "-P", str(proc.pid)], stdout=subprocess.DEVNULL) == 0 else proc.pid
        for run in range(runs):
            before = rss_kib(pid)
            peak = [before]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], rss_kib(pid))
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            began = time.time()
            answer = ask(sock, "reload-rules")
            took = time.time() - began
            done.set()
            sampler.join()
            after = rss_kib(pid)
            print("reload %d: %s in %.2f s, RSS %.0f MiB before, %.0f MiB peak, %.0f MiB after"
                  % (run + 1, answer.get("return"), took, before / 1024, peak[0] / 1024, after / 1024))
    finally:
        proc.terminate()
        proc.wait()
        subprocess.call(["ip", "netns", "del", netns])


if __name__ == "__main__":
    main()
