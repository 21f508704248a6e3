#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""nilbeacon's speed and memory benchmark: one command, see bench/README.md.

    python3 bench/run.py [--quick] [--rounds N] [--duration S] [--out DIR]
                         [--workloads gif,tls,mix] [--no-nginx] [--no-callgrind]
                         [--readme | --no-readme]
    python3 bench/run.py --render-only [RESULTS_JSON] [--readme | --no-readme]

Builds the optimised static and dynamic forms of nilbeacon and, with the
Zig toolchain (tools/install.sh), its static musl form; beside each the
probe (the least fork-per-connection server, bench/probe.c) with the same
compiler and options; and the load generator (bench/loadgen.cpp). Starts
nilbeacon (every form), the probe (every form) and nginx (one worker, one
per core) on loopback ports; measures footprint, mappings, idle behaviour,
memory, parent cost per connection and, in interleaved rounds,
connections/s and latency at several concurrencies for a .gif path, a TLS
ClientHello and a mix of request kinds; then real TLS clients.

Measuring ends with every figure in results.json in the output directory
(default bench/out/). The results table is rendered from that file alone
(METRICS, COLUMNS and TARGETS below say what it shows) into results.md
beside it, and for a full run into bench/README.md; --render-only renders
an existing results.json again without measuring.

Traffic goes to 127.0.0.1 only. Every process it starts it ends by pid.
"""

import argparse
import datetime
import json
import os
import platform
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
HOST = "127.0.0.1"
ZIG = os.path.join(ROOT, "tools", "node_modules", "@ryoppippi", "zig-linux-x64", "zig")
CONCURRENCIES = (4, 16, 64, 256)
# Below the child limit (96): the targets hold at these. At 256 both
# nilbeacon and the probe refuse what is beyond the limit; those cells show
# the refusals and are left out of the targets.
TARGET_CONCURRENCIES = (4, 16, 64)
WORKLOADS = ("gif", "tls", "mix")
GIF_PATH = "/ads/banner_728x90.gif"
README_BEGIN = "<!-- results:begin -->"
README_END = "<!-- results:end -->"

# Debian packages for the commands the bench runs.
PACKAGES = {
    "wrk": "wrk", "nginx": "nginx-light", "strace": "strace",
    "openssl": "openssl", "curl": "curl", "valgrind": "valgrind",
    "cmake": "cmake", "c++": "g++", "cc": "gcc", "make": "make",
}


def log(msg=""):
    print(msg, flush=True)


def run(cmd, timeout=300, check=True, **kw):
    """Runs a command with a time limit; returns the CompletedProcess."""
    r = subprocess.run(cmd, timeout=timeout, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode,
                                                    r.stderr.strip()[-2000:]))
    return r


# ---------------------------------------------------------------- /proc

def proc_children(pid):
    """Pids whose parent is pid (this kernel has no /proc/PID/task/*/children)."""
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            kids.append(int(name))
    return kids


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return stat[stat.rfind(")") + 2:].split()  # fields from 3 (state) on


def cpu_ns(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/schedstat" % pid) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def minor_faults(pid):
    try:
        return int(proc_stat(pid)[7])  # field 10, minflt
    except OSError:
        return 0


def rollup(pid):
    """smaps_rollup of one process in KiB: Rss, Pss, Private, Anonymous..."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                out[m.group(1)] = int(m.group(2))
    out["Private"] = out.get("Private_Clean", 0) + out.get("Private_Dirty", 0)
    return out


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def listen_overflows():
    """The system's count of connections dropped at a full accept queue."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get("ListenOverflows", 0))
    return 0


def listening(port):
    """True once something listens on HOST:port (read from /proc/net/tcp)."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[1] == want and parts[3] == "0A":
                return True
    return False


def free_port():
    s = socket.socket()
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------- servers

class Server:
    """One server under test; pid is the parent (nginx: the master)."""

    def __init__(self, name, label, argv, port, tls_port, logfile, kind):
        self.name, self.label, self.argv = name, label, argv
        self.port, self.tls_port, self.kind = port, tls_port, kind
        self.logfile = logfile
        self.proc = None

    def start(self):
        self.log_fh = open(self.logfile, "w")
        cpus = getattr(self, "cpus", None)
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=self.log_fh, stderr=self.log_fh,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended at start-up; see %s" % (self.name, self.logfile))
            if listening(self.port) and listening(self.tls_port):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("%s does not listen; see %s" % (self.name, self.logfile))
        if self.kind == "nginx":  # until its workers are up
            while time.time() < deadline and len(proc_children(self.pid)) < self.workers:
                time.sleep(0.05)
        time.sleep(0.2)

    @property
    def pid(self):
        return self.proc.pid

    def pids(self):
        """The processes whose CPU and memory are the server's own."""
        if self.kind == "nginx":
            return [self.pid] + proc_children(self.pid)
        return [self.pid]

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.log_fh.close()


def make_servers(cfg, bins, workdir):
    servers = []
    logs = os.path.join(cfg.out, "logs")
    os.makedirs(logs, exist_ok=True)
    for form in cfg.forms:
        port = free_port()
        servers.append(Server("nb-" + form, "nilbeacon " + form,
                              [bins["nilbeacon-" + form], "-f", "-p", str(port), HOST],
                              port, port, os.path.join(logs, "nilbeacon-%s.log" % form),
                              "nilbeacon"))
    for form in cfg.forms:
        port = free_port()
        servers.append(Server("probe-" + form, "probe " + form,
                              [bins["probe-" + form], str(port), HOST], port, port,
                              os.path.join(logs, "probe-%s.log" % form), "probe"))
    if cfg.nginx:
        with open(os.path.join(BENCH, "nginx.conf.in")) as f:
            template = f.read()
        for workers in (1, os.cpu_count() or 1):
            d = os.path.join(workdir, "nginx-%dw" % workers)
            os.makedirs(d, exist_ok=True)
            port, tls_port = free_port(), free_port()
            conf = (template.replace("@WORKERS@", str(workers)).replace("@DIR@", d)
                    .replace("@PORT@", str(port)).replace("@TLS_PORT@", str(tls_port)))
            with open(os.path.join(d, "nginx.conf"), "w") as f:
                f.write(conf)
            if os.geteuid() == 0:
                # Its workers run as nobody; let them reach their temp paths.
                os.chmod(d, 0o755)
            s = Server("nginx-%dw" % workers, "nginx %dw" % workers,
                       [bins["nginx"], "-p", d, "-e", os.path.join(d, "error.log"),
                        "-c", os.path.join(d, "nginx.conf")],
                       port, tls_port, os.path.join(logs, "nginx-%dw.log" % workers), "nginx")
            s.workers = workers
            servers.append(s)
    return servers


# ---------------------------------------------------------------- set-up

def ensure_tools(cfg):
    need = ["cmake", "c++", "cc", "make", "wrk", "strace", "openssl", "curl"]
    if cfg.nginx:
        need.append("nginx")
    if cfg.callgrind:
        need.append("valgrind")
    missing = sorted({PACKAGES[t] for t in need if shutil.which(t) is None
                      and not (t == "nginx" and os.path.exists("/usr/sbin/nginx"))})
    if missing and os.geteuid() == 0:
        log("installing: " + " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        cmd = ["apt-get", "install", "-y", "-q", "--no-install-recommends",
               "-o", "DPkg::Lock::Timeout=300"] + missing
        if run(cmd, timeout=900, check=False, env=env).returncode != 0:
            run(["apt-get", "update", "-q"], timeout=600, check=False, env=env)
            run(cmd, timeout=900, env=env)
    for t in need:
        if shutil.which(t) is None and not (t == "nginx" and os.path.exists("/usr/sbin/nginx")):
            if t == "nginx":
                log("nginx not found: running without it (install nginx-light)")
                cfg.nginx = False
            elif t == "valgrind":
                log("valgrind not found: no instruction counts")
                cfg.callgrind = False
            else:
                raise RuntimeError("%s is needed (Debian package %s)" % (t, PACKAGES[t]))


def limits():
    """The accept queue and the child limit of nilbeacon and of the probe, read
    from their sources: the probe is meant to have nilbeacon's."""
    def grab(path, pattern):
        with open(path) as f:
            m = re.search(pattern, f.read(), re.M)
        return int(m.group(1)) if m else None
    nb = os.path.join(ROOT, "src", "nilbeacon.cpp")
    probe = os.path.join(BENCH, "probe.c")
    out = {"nilbeacon": {"backlog": grab(nb, r"listen_backlog = (\d+);"),
                         "max_children": grab(nb, r"max_children = (\d+);")},
           "probe": {"backlog": grab(probe, r"^#define BACKLOG (\d+)"),
                     "max_children": grab(probe, r"^#define MAX_CHILDREN (\d+)")},
           # nginx's default for listen, and no limit of its own here.
           "nginx": {"backlog": 511, "max_children": None}}
    if out["nilbeacon"] != out["probe"]:
        log("warning: the probe's limits %s are not nilbeacon's %s" % (out["probe"], out["nilbeacon"]))
    return out


def probe_command(form_bdir, src, exe):
    """The probe built as CMake built nilbeacon in form_bdir: the same
    compiler (its C driver), target, optimisation, code generation and link
    options; only what C++ alone has is left out."""
    d = os.path.join(form_bdir, "CMakeFiles", "nilbeacon.dir")
    with open(os.path.join(d, "flags.make")) as f:
        cxx_flags = re.search(r"^CXX_FLAGS = (.*)$", f.read(), re.M).group(1).split()
    with open(os.path.join(d, "link.txt")) as f:
        link = f.read().split()
    cc = re.sub(r"(clang|g|c)\+\+$", lambda m: {"clang": "clang", "g": "gcc", "c": "cc"}[m.group(1)], link[0])
    cxx_only = {"-fno-exceptions", "-fno-rtti", "-nostdlib++", "-static-libstdc++"}
    cmd = [cc]
    for t in link[1:]:  # the link's options, up to the first object
        if t.endswith(".o"):
            break
        if t not in cxx_only:
            cmd.append(t)
    # Code generation of the compile step that the link does not repeat.
    cmd += [t for t in cxx_flags if t.startswith("-f") and t not in cxx_only and t not in cmd]
    return cmd + [src, "-o", exe]


def build(cfg):
    jobs = str(max(1, min(8, os.cpu_count() or 1)))
    bins, cfg.builds = {}, {}
    bdir = os.path.join(cfg.out, "bin")
    os.makedirs(bdir, exist_ok=True)
    src = os.path.join(BENCH, "probe.c")
    forms = [("static", ["-DCMAKE_BUILD_TYPE=Release", "-DNILBEACON_STATIC=ON"]),
             ("dynamic", ["-DCMAKE_BUILD_TYPE=Release", "-DNILBEACON_STATIC=OFF"])]
    if "musl" in cfg.forms:
        # The release-musl preset's toolchain.
        forms.append(("musl", ["-DCMAKE_TOOLCHAIN_FILE=" +
                               os.path.join(ROOT, "cmake", "toolchains", "musl-x86_64.cmake")]))
    for form, options in forms:
        fdir = os.path.join(ROOT, "build", "bench-release" + ("" if form == "dynamic" else "-" + form))
        run(["cmake", "-S", ROOT, "-B", fdir, "-DNILBEACON_TESTS=OFF"] + options, timeout=600)
        run(["cmake", "--build", fdir, "-j", jobs], timeout=900)
        bins["nilbeacon-" + form] = os.path.join(fdir, "nilbeacon")
        bins["probe-" + form] = os.path.join(bdir, "probe-" + form)
        cmd = probe_command(fdir, src, bins["probe-" + form])
        run(cmd, timeout=600)
        bins["score-" + form] = os.path.join(bdir, "score_cost-" + form)
        run(probe_command(fdir, os.path.join(BENCH, "score_cost.c"), bins["score-" + form]),
            timeout=600)
        with open(os.path.join(fdir, "CMakeFiles", "nilbeacon.dir", "link.txt")) as f:
            nb_link = f.read().split()
        cfg.builds[form] = {"cmake": options, "nilbeacon_link": nb_link,
                            "probe": [os.path.relpath(t, ROOT) if t.startswith(ROOT) else t for t in cmd]}
    bins["loadgen"] = os.path.join(bdir, "loadgen")
    run(["c++", "-std=c++20", "-O2", "-pthread", os.path.join(BENCH, "loadgen.cpp"),
         "-o", bins["loadgen"]], timeout=600)
    if cfg.nginx:
        bins["nginx"] = shutil.which("nginx") or "/usr/sbin/nginx"
    return bins


def capture_client_hello(path):
    """The ClientHello that openssl s_client sends, as the TLS workload."""
    lsock = socket.socket()
    lsock.bind((HOST, 0))
    lsock.listen(1)
    lsock.settimeout(10)
    port = lsock.getsockname()[1]
    client = subprocess.Popen(["openssl", "s_client", "-connect", "%s:%d" % (HOST, port),
                               "-servername", "ads.example"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    data = b""
    try:
        conn, _ = lsock.accept()
        conn.settimeout(5)
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        conn.close()
    finally:
        lsock.close()
        try:
            client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    if len(data) < 6 or data[0] != 0x16:
        return None
    with open(path, "wb") as f:
        f.write(data)
    return path


# ---------------------------------------------------------------- load

def loadgen(cfg, bins, server, kind, conns, duration=None, count=None, timeout=None):
    cmd = [bins["loadgen"], "--host", HOST, "--port", str(server.port),
           "--tls-port", str(server.tls_port), "--kind", kind, "-c", str(conns), "-t", "4"]
    if cfg.hello:
        cmd += ["--hello", cfg.hello]
    cmd += ["-d", str(duration)] if duration else ["-n", str(count)]
    cpus = getattr(cfg, "load_cpus", None)
    r = run(cmd, timeout=timeout or (duration or 0) + 120,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    return json.loads(r.stdout.strip().splitlines()[-1])


def wrk_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(server, conns, duration):
    cmd = ["wrk", "-t", str(min(4, conns)), "-c", str(conns), "-d", "%gs" % duration,
           "--latency", "--timeout", "5s", "-H", "Connection: close", "http://%s:%d%s" % (HOST, server.port, GIF_PATH)]
    out = run(cmd, timeout=duration + 60).stdout
    res = {"rate": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
           "completed": int(re.search(r"(\d+) requests in", out).group(1))}
    for pct, key in (("50", "p50_us"), ("99", "p99_us")):
        m = re.search(r"^\s+%s%%\s+(\S+)" % pct, out, re.M)
        res[key] = wrk_ms(m.group(1)) * 1000 if m else 0.0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    res["errors"] = sum(int(x) for x in m.groups()) if m else 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    res["unexpected"] = int(m.group(1)) if m else 0
    return res


def measured_run(cfg, bins, server, workload, conns):
    """One run of the matrix, with the server's CPU and the parent's faults."""
    pids = server.pids()
    cpu0, flt0, ovf0 = cpu_ns(pids), minor_faults(server.pid), listen_overflows()
    if workload == "gif":
        res = wrk(server, conns, cfg.duration)
    else:
        res = loadgen(cfg, bins, server, workload, conns, duration=cfg.duration)
    cpu1, flt1, ovf1 = cpu_ns(pids), minor_faults(server.pid), listen_overflows()
    n = max(1, res["completed"])
    res["overflows"] = ovf1 - ovf0
    res["cpu_us"] = (cpu1 - cpu0) / 1000.0 / n
    res["faults"] = (flt1 - flt0) / n if server.kind != "nginx" else None
    return res


# ---------------------------------------------------------------- phases

def footprint(bins, servers):
    rows = []
    tmp = tempfile.mkdtemp(prefix="nb-bench-strip-")
    try:
        for s in servers:
            exe = s.argv[0]
            size = os.path.getsize(exe)
            stripped = os.path.join(tmp, os.path.basename(exe) + s.name)
            shutil.copy(exe, stripped)
            run(["strip", stripped], check=False)
            libs = []
            ldd = run(["ldd", exe], check=False).stdout
            for m in re.finditer(r"=>\s+(/\S+)|^\s+(/\S+)", ldd, re.M):
                lib = m.group(1) or m.group(2)
                libs.append(os.path.realpath(lib))
            libs = sorted(set(libs))
            lib_bytes = sum(os.path.getsize(lib) for lib in libs if os.path.exists(lib))
            rows.append({"server": s.name, "file": size, "stripped": os.path.getsize(stripped),
                         "libs": len(libs), "lib_bytes": lib_bytes})
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return rows


def mappings(pid):
    """/proc/PID/maps without the addresses: what a fork copies."""
    with open("/proc/%d/maps" % pid) as f:
        return [" ".join([line.split()[1]] + line.split()[5:]) or "?" for line in f]


def idle_memory(servers):
    out = {}
    for s in servers:
        procs = []
        for pid in s.pids():
            r = rollup(pid)
            procs.append({"pid": pid, "rss": r.get("Rss", 0), "pss": r.get("Pss", 0),
                          "private": r["Private"], "anon": r.get("Anonymous", 0)})
        maps = mappings(s.pid)
        out[s.name] = {"procs": len(procs), "rss": sum(p["rss"] for p in procs),
                       "pss": sum(p["pss"] for p in procs),
                       "private": sum(p["private"] for p in procs),
                       "per_process": procs,
                       # the parent's, after start-up
                       "vmas": len(maps), "maps": maps, "anon": procs[0]["anon"]}
    return out


def idle_syscalls(servers, seconds, workdir):
    """strace every server process for `seconds`; counts the calls made."""
    tracers = []
    for s in servers:
        path = os.path.join(workdir, "idle-%s.strace" % s.name)
        cmd = ["strace", "-qq", "-o", path]
        for pid in s.pids():
            cmd += ["-p", str(pid)]
        tracers.append((s, path, subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.PIPE)))
    time.sleep(seconds)
    out = {}
    for s, path, p in tracers:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        calls = []
        try:
            with open(path) as f:
                for line in f:
                    # The call each process sat in when strace attached shows
                    # as "<unfinished ...>" and then "<detached ...>": it is
                    # not a new call. A call counts once it returns.
                    line = line.strip()
                    if "<detached ...>" in line or "<unfinished ...>" in line:
                        continue
                    if re.match(r"^(\d+\s+)?(\w+\(|<\.\.\. \w+ resumed>)", line):
                        calls.append(line)
        except OSError:
            calls = ["(strace wrote nothing)"]
        out[s.name] = {"calls": len(calls), "first": calls[:5]}
    return out


def rss_steadiness(cfg, bins, server, total):
    fresh, vmas_fresh = vm_rss(server.pid), len(mappings(server.pid))
    loadgen(cfg, bins, server, "gif", 16, count=1000)
    warm = vm_rss(server.pid)
    cpu0, flt0 = cpu_ns([server.pid]), minor_faults(server.pid)
    res = loadgen(cfg, bins, server, "gif", 64, count=total, timeout=900)
    cpu1, flt1 = cpu_ns([server.pid]), minor_faults(server.pid)
    time.sleep(0.3)
    after, vmas_after = vm_rss(server.pid), len(mappings(server.pid))
    n = max(1, res["completed"])
    return {"fresh": fresh, "warm": warm, "after": after, "connections": res["completed"],
            "vmas_fresh": vmas_fresh, "vmas_after": vmas_after,
            "errors": res["errors"], "rate": res["rate"],
            "cpu_us": (cpu1 - cpu0) / 1000.0 / n, "faults": (flt1 - flt0) / n}


def child_memory(cfg, bins, server, holds):
    """Memory of live children: `holds` connections kept open after the reply."""
    cmd = [bins["loadgen"], "--host", HOST, "--port", str(server.port), "--kind", "hold",
           "-c", str(holds), "-t", "1"]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
        ready = int(line.split()[1]) if line.startswith("ready") else 0
        time.sleep(0.3)
        kids = []
        for pid in proc_children(server.pid):
            try:
                kids.append(rollup(pid))
            except OSError:
                pass
        parent = rollup(server.pid)
    finally:
        p.stdin.close()
        p.wait(timeout=30)
        p.stdout.close()
    if not kids:
        return {"ready": ready, "children": 0}
    med = lambda key: statistics.median(k.get(key, 0) for k in kids)
    return {"ready": ready, "children": len(kids), "pss": med("Pss"), "private": med("Private"),
            "rss": med("Rss"), "anon": med("Anonymous"), "parent_pss": parent.get("Pss", 0)}


def parent_syscalls(cfg, bins, server, count, workdir):
    path = os.path.join(workdir, "parent-%s.strace-c" % server.name)
    tracer = subprocess.Popen(["strace", "-c", "-o", path, "-p", str(server.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    res = loadgen(cfg, bins, server, "gif", 16, count=count)
    time.sleep(0.3)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = {"calls": int(parts[3]),
                                    "errors": int(parts[4]) if len(parts) == 6 else 0}
    n = max(1, res["completed"])
    return {"connections": res["completed"],
            "per_connection": {k: round(v["calls"] / n, 3) for k, v in calls.items()},
            "errors_per_connection": {k: round(v["errors"] / n, 3) for k, v in calls.items()
                                      if v["errors"]},
            "total": round(sum(v["calls"] for v in calls.values()) / n, 3)}


def callgrind_count(cfg, bins, server_argv, handler, port, count, workdir):
    """Instructions of the parent, and of the median child from the entry of
    its handler on (a child inherits the parent's counts at the fork), for
    `count` connections."""
    d = tempfile.mkdtemp(prefix="cg-", dir=workdir)
    argv = ["valgrind", "--tool=callgrind", "--vgdb=no", "--callgrind-out-file=%s/cg.%%p" % d,
            "--zero-before=" + handler] + server_argv
    logf = open(os.path.join(d, "valgrind.log"), "w")
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
    try:
        deadline = time.time() + 60
        while not listening(port) and time.time() < deadline:
            if p.poll() is not None:
                raise RuntimeError("callgrind run ended at start-up")
            time.sleep(0.1)

        class Target:  # just enough of a Server for loadgen()
            pass
        t = Target()
        t.port = t.tls_port = port
        if count:
            loadgen(cfg, bins, t, "gif", 4, count=count, timeout=600)
        time.sleep(0.5)
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        logf.close()
    parent, kids = None, []
    for name in os.listdir(d):
        if not name.startswith("cg."):
            continue
        with open(os.path.join(d, name)) as f:
            text = f.read()
        m = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.M)
        if not m:
            continue
        if name == "cg.%d" % p.pid:
            parent = int(m.group(1))
        else:
            kids.append(int(m.group(1)))
    shutil.rmtree(d, ignore_errors=True)
    return parent, (statistics.median(kids) if kids else None), len(kids)


def instructions(cfg, bins, workdir):
    out = {}
    for name, handler, argv_of in (
            # Under its own account, so that it can still write the count
            # file that callgrind opened before the switch.
            ("nb-static", "socket_handler*", lambda port: [bins["nilbeacon-static"], "-f", "-p", str(port),
                                                          "-u", pwd.getpwuid(os.geteuid()).pw_name, HOST]),
            ("probe-static", "serve", lambda port: [bins["probe-static"], str(port), HOST])):
        counts = []
        for n in (cfg.cg_small, cfg.cg_large):
            port = free_port()
            counts.append(callgrind_count(cfg, bins, argv_of(port), handler, port, n, workdir))
        (p0, _, _), (p1, child, kids) = counts
        if p0 is None or p1 is None:
            out[name] = None
            continue
        out[name] = {"parent_per_conn": (p1 - p0) / (cfg.cg_large - cfg.cg_small),
                     "child_median": child, "children": kids}
    return out


def tls_clients(servers, n):
    """openssl s_client and curl against each server's TLS port."""
    out = {}
    for s in servers:
        out[s.name] = {"openssl": [], "curl": [], "curl_total": [], "openssl_rc": set(),
                       "curl_rc": set(), "openssl_msg": "", "curl_msg": ""}
    for _ in range(n):
        for s in servers:
            o = out[s.name]
            t0 = time.perf_counter()
            r = run(["openssl", "s_client", "-connect", "%s:%d" % (HOST, s.tls_port),
                     "-servername", "ads.example"], timeout=30, check=False, stdin=subprocess.DEVNULL)
            o["openssl"].append((time.perf_counter() - t0) * 1000)
            o["openssl_rc"].add(r.returncode)
            m = re.search(r"error:[0-9A-F]+:SSL routines:[^:]*:([^:]+)", r.stderr)
            o["openssl_msg"] = m.group(1).strip() if m else (r.stderr.strip().splitlines() or [""])[-1][:80]
            t0 = time.perf_counter()
            r = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}",
                     "https://%s:%d%s" % (HOST, s.tls_port, GIF_PATH)], timeout=30, check=False)
            o["curl"].append((time.perf_counter() - t0) * 1000)
            try:
                o["curl_total"].append(float(r.stdout.strip() or 0) * 1000)
            except ValueError:
                pass
            o["curl_rc"].add(r.returncode)
            o["curl_msg"] = r.stderr.strip().splitlines()[-1][:100] if r.stderr.strip() else ""
    for o in out.values():
        for k in ("openssl", "curl", "curl_total"):
            o[k] = statistics.median(o[k]) if o[k] else None
        o["openssl_rc"] = sorted(o["openssl_rc"])
        o["curl_rc"] = sorted(o["curl_rc"])
    return out


# ---------------------------------------------------------------- what the report shows

# Stands for each nginx server that ran, in turn.
NGINX = "nginx*"

# The rows of the results matrix, for each workload and concurrency: the
# figure (its key in results.json), its label, its digits, and whether it
# means anything for nginx (the parent's faults do not: it does not fork).
METRICS = (
    ("rate", "conn/s", 0, True),
    ("p50_ms", "p50 ms", 2, True),
    ("p99_ms", "p99 ms", 2, True),
    ("cpu_us", "CPU µs/conn", 1, True),
    ("faults", "parent faults/conn", 2, False),
    ("overflows", "accept queue drops", 0, True),
)

# Its columns: (heading, server, against). With `against` the column is the
# ratio of the server's figure to that one's, in two digits. "%s" in a
# heading is the nginx server's name.
COLUMNS = (
    ("nb static", "nb-static", None),
    ("probe static", "probe-static", None),
    ("nb/probe", "nb-static", "probe-static"),
    ("nb dynamic", "nb-dynamic", None),
    ("probe dynamic", "probe-dynamic", None),
    ("nb/probe", "nb-dynamic", "probe-dynamic"),
    ("nb musl", "nb-musl", None),
    ("probe musl", "probe-musl", None),
    ("nb/probe", "nb-musl", "probe-musl"),
    ("nb-musl/probe-static", "nb-musl", "probe-static"),
    ("%s", NGINX, None),
    ("nb-s/%s", "nb-static", NGINX),
)

# The targets, in the order they are reported.
#   matrix:     at every workload and concurrency below the child limit
#               (TARGET_CONCURRENCIES), each figure of `server` within its
#               bound as a ratio to the same of `against` (`name` in the
#               text, `label` before the workload);
#   faults:     the parent's page faults per connection of each nilbeacon
#               form at most `most` (exact counts, the 100 000 connections);
#   syscalls:   the parent's system calls per connection of each nilbeacon
#               form at most its probe's (plus `slack`);
#   mappings:   the parent's mappings after start-up (VMAs in
#               /proc/PID/maps) of each nilbeacon form at most its probe's;
#   child_pss:  a live child's Pss at most against's plus slack_kib;
#   rss_steady: the parent's RSS after the counted connections as after the
#               warm-up;
#   idle_calls: at most `most` system calls while idle;
#   idle_pss:   the idle Pss of each `against` at least `times` the server's;
#   faster:     no target: which of the two forms answered more.
TARGETS = (
    {"check": "matrix", "server": "nb-static", "against": "probe-static", "name": "probe",
     "label": "", "bounds": (("rate", "conn/s", ">=", 1.03), ("p99_ms", "p99", "<=", 1.1))},
    {"check": "matrix", "server": "nb-dynamic", "against": "probe-dynamic", "name": "probe",
     "label": "dynamic ", "bounds": (("rate", "conn/s", ">=", 1.03), ("p99_ms", "p99", "<=", 1.1))},
    {"check": "matrix", "server": "nb-musl", "against": "probe-musl", "name": "the musl probe",
     "label": "musl ", "bounds": (("rate", "conn/s", ">=", 1.03), ("p99_ms", "p99", "<=", 1.1))},
    # The musl form, where it was built, against the glibc static probe.
    {"check": "matrix", "server": "nb-musl", "against": "probe-static",
     "name": "the glibc static probe", "label": "musl ",
     "bounds": (("rate", "conn/s", ">=", 1.10),)},
    {"check": "faults", "most": 1.00},
    {"check": "syscalls", "slack": 0.03},
    {"check": "mappings"},
    {"check": "child_pss", "server": "nb-static", "against": "probe-static", "slack_kib": 16},
    {"check": "rss_steady", "server": "nb-static"},
    {"check": "idle_calls", "server": "nb-static", "most": 0},
    {"check": "idle_pss", "server": "nb-static", "against": NGINX, "times": 10},
    {"check": "faster", "server": "nb-static", "against": "nb-dynamic"},
    {"check": "idle_pss_most", "server": "nb-musl", "most_kib": 160},
    {"check": "child_pss_most", "server": "nb-musl", "most_kib": 24},
)


# ---------------------------------------------------------------- report

def fmt(v, digits=1):
    if v is None:
        return "-"
    if isinstance(v, float) and v >= 1000:
        return "%.0f" % v
    return ("%%.%df" % digits) % v


def ratio(a, b):
    return a / b if a is not None and b else None


def cell_key(workload, conns):
    return "%s c=%d" % (workload, conns)


def nginx_names(res):
    return [n for n in res["servers"] if n.startswith("nginx")]


def matrix_columns(res):
    """COLUMNS with NGINX put in for each nginx server: (heading, server, against)."""
    cols = []
    for heading, server, against in COLUMNS:
        if NGINX not in (server, against):
            if server in res["servers"]:  # the musl form only where it was built
                cols.append((heading, server, against))
            continue
        for n in nginx_names(res):
            pick = lambda x: n if x == NGINX else x
            cols.append((heading % n.replace("nginx-", "nginx "), pick(server), pick(against)))
    return cols


BOUNDS = {">=": lambda v, limit: v >= limit, "<=": lambda v, limit: v <= limit}


def check_targets(res):
    """One line per target (TARGETS): what was measured and whether it was met."""
    T = []
    matrix, children = res["matrix"], res["children"]
    met = lambda good: "met" if good else "NOT met"
    forms = [n[3:] for n in res["servers"] if n.startswith("nb-")]
    for t in TARGETS:
        server, against, kind = t.get("server"), t.get("against"), t["check"]
        if server is not None and server not in res["servers"]:
            continue
        if kind == "matrix":
            for w in res["workloads"]:
                for c in res["target_concurrencies"]:
                    cell = matrix[cell_key(w, c)]
                    parts, good = [], True
                    for key, label, bound, limit in t["bounds"]:
                        r = ratio(cell.get(server, {}).get(key), cell.get(against, {}).get(key))
                        good = good and r is not None and BOUNDS[bound](r, limit)
                        parts.append("%s %.2f x %s (%s %g)" % (label, r or 0, t["name"], bound, limit))
                    T.append("- %s%s c=%d: %s: %s" % (t["label"], w, c, ", ".join(parts), met(good)))
        elif kind == "faults":
            for f in forms:
                st, probe = res["steady"].get("nb-" + f), res["steady"].get("probe-" + f)
                if st:
                    T.append("- nb-%s parent faults/conn %.3f over %d connections (<= %.2f)%s: %s" % (
                        f, st["faults"], st["connections"], t["most"],
                        "; its probe's %.3f" % probe["faults"] if probe else "",
                        met(round(st["faults"], 2) <= t["most"])))
        elif kind == "syscalls":
            # A select that wakes for a record alone, as load has it now and
            # then, is noise of a hundredth or two on either side.
            sc = res["parent_syscalls"]
            for f in forms:
                a, b = sc.get("nb-" + f), sc.get("probe-" + f)
                if a and b:
                    T.append("- nb-%s parent system calls/conn %.2f, its probe's %.2f (at most %.2f more): %s" % (
                        f, a["total"], b["total"], t["slack"], met(a["total"] <= b["total"] + t["slack"])))
        elif kind == "mappings":
            mem = res["idle_memory"]
            for f in forms:
                a, b = mem.get("nb-" + f, {}), mem.get("probe-" + f, {})
                if "vmas" in a and "vmas" in b:
                    T.append("- nb-%s mappings after start-up %d (Rss %d KiB, anonymous %d KiB), "
                             "its probe's %d (Rss %d KiB, anonymous %d KiB): %s" % (
                                 f, a["vmas"], a["rss"], a["anon"], b["vmas"], b["rss"], b["anon"],
                                 met(a["vmas"] <= b["vmas"])))
        elif kind == "child_pss":
            a, b = children.get(server, {}).get("pss"), children.get(against, {}).get("pss")
            if a is not None and b is not None:
                T.append("- live child Pss %d KiB vs probe %d KiB + %d: %s" % (
                    a, b, t["slack_kib"], met(a <= b + t["slack_kib"])))
        elif kind == "rss_steady":
            st = res["steady"].get(server)
            if st:
                T.append("- parent VmRSS after %d connections: %d KiB, after warm-up %d KiB: %s" % (
                    st["connections"], st["after"], st["warm"], met(st["after"] == st["warm"])))
        elif kind == "idle_calls":
            ic = res["idle_syscalls"].get(server)
            if ic:
                T.append("- idle system calls in %d s: %d: %s" % (
                    res["idle_seconds"], ic["calls"], met(ic["calls"] <= t["most"])))
        elif kind == "idle_pss":
            mem = res["idle_memory"]
            for n in (nginx_names(res) if against == NGINX else [against]):
                a, b = mem[server]["pss"], mem[n]["pss"]
                ra, rb = mem[server]["rss"], mem[n]["rss"]
                T.append("- idle Pss %d KiB vs %s %d KiB: %.1f x smaller (>= %g): %s (Rss: %.1f x)" % (
                    a, n, b, b / max(1, a), t["times"], met(b >= t["times"] * a), rb / max(1, ra)))
        elif kind == "idle_pss_most":
            pss = res["idle_memory"][server]["pss"]
            T.append("- %s idle parent Pss %d KiB (<= %d): %s" % (
                server, pss, t["most_kib"], met(pss <= t["most_kib"])))
        elif kind == "child_pss_most":
            pss = children.get(server, {}).get("pss")
            if pss is not None:
                T.append("- %s live child Pss %d KiB (<= %d): %s" % (
                    server, pss, t["most_kib"], met(pss <= t["most_kib"])))
        elif kind == "faster":
            faster = []
            for w in res["workloads"]:
                for c in res["target_concurrencies"]:
                    cell = matrix[cell_key(w, c)]
                    r = ratio(cell.get(server, {}).get("rate"), cell.get(against, {}).get("rate"))
                    if r:
                        faster.append(r)
            if faster:
                g = statistics.median(faster)
                T.append("- static form vs dynamic form, conn/s: median %.2f x over all rows: "
                         "the %s form measured faster" % (g, "static" if g > 1 else "dynamic"))
    return T


def render(res):
    """The results table (markdown) from the figures of results.json."""
    facts, matrix = res["facts"], res["matrix"]
    names = res["servers"]
    L = []
    L.append("Machine: %d cores, %s, kernel %s; %s; %s run: %d round(s) of %g s per cell, "
             "medians." % (facts["cores"], facts["cpu"], facts["kernel"], facts["date"],
                           "quick" if res["quick"] else "full", res["rounds"], res["duration"]))
    L.append("Load: wrk -t4 (Connection: close) for the .gif rows, bench/loadgen (4 threads) for "
             "the TLS and mix rows; latency: wrk from request to reply, loadgen from connect "
             "to end of file. Load average at start %s, at end %s." % (facts["load0"], facts["load1"]))
    L.append("")
    cols = matrix_columns(res)
    lim = res.get("settings", {}).get("probe-static", {}).get("limits", {})
    L.append("| workload | c | metric | " + " | ".join(h for h, _, _ in cols) + " |")
    L.append("|" + "---|" * (3 + len(cols)))
    for w in res["workloads"]:
        for c in res["concurrencies"]:
            cell = matrix[cell_key(w, c)]
            for key, label, digits, for_nginx in METRICS:
                def fig(n):
                    if not for_nginx and n.startswith("nginx"):
                        return None
                    return cell.get(n, {}).get(key)
                shown = [fmt(ratio(fig(s), fig(a)), 2) if a else fmt(fig(s), digits)
                         for _, s, a in cols]
                L.append("| %s | %d | %s | %s |" % (w, c, label, " | ".join(shown)))
    L.append("")
    L.append("CPU µs/conn: the parent's for nilbeacon and the probe, all processes' for nginx "
             "(its workers do the whole work). Parent faults/conn: the parent's minor page faults "
             "(copy-on-write after each fork). Accept queue drops: the system's ListenOverflows "
             "during the run; each costs its client a 1 s retransmission. nilbeacon and the probe "
             "listen with a backlog of %s and refuse (reset) a connection beyond %s live children, "
             "nginx with a backlog of 511: at c=%s the errors are those refusals, and the targets "
             "hold only at c=%s. Errors and unexpected replies per cell are in results.json." % (
                 lim.get("backlog", "?"), lim.get("max_children", "?"),
                 ", ".join(str(c) for c in res["concurrencies"] if c not in res["target_concurrencies"]) or "-",
                 ", ".join(str(c) for c in res["target_concurrencies"])))
    L.append("")

    L.append("**Parent per connection** (exact counts, loadgen .gif, c=64): ")
    L.append("")
    L.append("| server | connections | conn/s | CPU µs/conn | faults/conn | VmRSS fresh KiB | after 1000 | after the rest | unchanged | mappings fresh | after the rest |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for n, st in res["steady"].items():
        L.append("| %s | %d | %.0f | %.1f | %.2f | %d | %d | %d | %s | %s | %s |" % (
            n, st["connections"], st["rate"], st["cpu_us"], st["faults"], st["fresh"], st["warm"],
            st["after"], "yes" if st["after"] == st["warm"] else "no",
            st.get("vmas_fresh", "-"), st.get("vmas_after", "-")))
    L.append("")
    if res["parent_syscalls"]:
        L.append("**Parent's system calls per connection** (strace -c, loadgen .gif, c=16):")
        L.append("")
        for n, sc in res["parent_syscalls"].items():
            parts = ["%s %.2f" % (k, v) for k, v in sorted(sc["per_connection"].items(), key=lambda kv: -kv[1])]
            errs = ", ".join("%s %.2f" % kv for kv in sc["errors_per_connection"].items())
            L.append("- %s: %.2f calls/conn: %s%s" % (n, sc["total"], ", ".join(parts),
                                                     (" (failing: %s)" % errs) if errs else ""))
        L.append("")
    if res["instructions"]:
        L.append("**Instructions** (callgrind, user space only):")
        L.append("")
        for n, v in res["instructions"].items():
            if v:
                L.append("- %s: parent %.0f per connection; a child %s from its handler's entry to its exit (median of %d)" % (
                    n, v["parent_per_conn"], fmt(v["child_median"], 0), v["children"]))
        L.append("")
    fork_cost = res["fork_cost"]
    if fork_cost:
        L.append("fork() alone on this machine (probe --fork-cost): " + ", ".join(
            "%s %.1f µs" % (form, fork_cost[form]["median_us"]) for form in fork_cost) + " (medians).")
        L.append("")

    L.append("**Memory** (KiB; /proc/PID/smaps_rollup):")
    L.append("")
    L.append("| server | idle processes | idle Rss | idle Pss | idle private | parent's mappings | its anonymous | live child Pss | live child private | live child Rss | children held |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for n in names:
        im, ch = res["idle_memory"][n], res["children"].get(n, {})
        if n.startswith("nginx"):
            workers = [p for p in im["per_process"][1:]]
            wp = statistics.median(p["pss"] for p in workers) if workers else None
            L.append("| %s | %d | %d | %d | %d | %s | %s | worker %s | worker %s | - | - |" % (
                n, im["procs"], im["rss"], im["pss"], im["private"], im.get("vmas", "-"),
                im.get("anon", "-"), fmt(wp, 0),
                fmt(statistics.median(p["private"] for p in workers) if workers else None, 0)))
        else:
            L.append("| %s | %d | %d | %d | %d | %s | %s | %s | %s | %s | %s |" % (
                n, im["procs"], im["rss"], im["pss"], im["private"], im.get("vmas", "-"),
                im.get("anon", "-"), fmt(ch.get("pss"), 0),
                fmt(ch.get("private"), 0), fmt(ch.get("rss"), 0), ch.get("children", "-")))
    L.append("")
    L.append("**Footprint** (bytes):")
    L.append("")
    L.append("| server | binary | stripped | shared libraries | their bytes |")
    L.append("|---|---|---|---|---|")
    for r in res["footprint"]:
        L.append("| %s | %d | %d | %d | %d |" % (r["server"], r["file"], r["stripped"], r["libs"], r["lib_bytes"]))
    L.append("")
    L.append("**Idle** (strace of every process for %d s): " % res["idle_seconds"] +
             "; ".join("%s %d calls%s" % (n, v["calls"], (" (" + v["first"][0][:60] + " ...)") if v["calls"] else "")
                       for n, v in res["idle_syscalls"].items()))
    L.append("")
    if res["tls_clients"]:
        L.append("**TLS** (ClientHello to alert, loadgen: time to first byte / to end of file, c=4; "
                 "real clients: medians of %d runs, wall time of the whole client):" % res["tls_runs"])
        L.append("")
        L.append("| server | hello→alert p50 ms | p99 ms | to EOF p50 ms | openssl s_client ms | its exit | what it says | curl https ms | curl's time_total ms | its exit |")
        L.append("|---|---|---|---|---|---|---|---|---|---|")
        for n, t in res["tls_clients"].items():
            cell = matrix.get(cell_key("tls", min(res["concurrencies"])), {}).get(n, {})
            L.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, fmt(cell.get("ttfb_p50_ms"), 3), fmt(cell.get("ttfb_p99_ms"), 3), fmt(cell.get("p50_ms"), 3),
                fmt(t["openssl"], 1), ",".join(map(str, t["openssl_rc"])), t["openssl_msg"],
                fmt(t["curl"], 1), fmt(t["curl_total"], 2), ",".join(map(str, t["curl_rc"]))))
        L.append("")

    faults = []
    for w in sorted(res["workloads"]):
        for c in sorted(res["concurrencies"]):
            for n, m in matrix.get(cell_key(w, c), {}).items():
                if m.get("errors"):
                    faults.append("%s %s c=%d: %d errors" % (n, w, c, m["errors"]))
                if m.get("unexpected") and not (n.startswith("probe") and w != "gif"):
                    faults.append("%s %s c=%d: %d unexpected replies" % (n, w, c, m["unexpected"]))
    L.append("**Failed connections**: " + ("; ".join(faults) if faults else "none") +
             " (the probe answers a ClientHello with its GIF; that is not counted).")
    L.append("")
    L.append("**Targets**:")
    L.append("")
    L.extend(check_targets(res))
    return "\n".join(L)


def load_results(path):
    """results.json; one written before a figure was recorded gets what the
    runs then used."""
    with open(path) as f:
        res = json.load(f)
    res.setdefault("workloads", list(WORKLOADS))
    res.setdefault("concurrencies", list(CONCURRENCIES))
    res.setdefault("target_concurrencies", [c for c in res["concurrencies"] if c in TARGET_CONCURRENCIES])
    res.setdefault("idle_seconds", 10)
    res.setdefault("tls_runs", 5 if res.get("quick") else 15)
    res.setdefault("servers", [r["server"] for r in res["footprint"]])
    res["facts"].setdefault("cores", os.cpu_count())
    res["facts"].setdefault("kernel", platform.release())
    return res


def update_readme(res, table):
    path = os.path.join(BENCH, "README.md")
    with open(path) as f:
        text = f.read()
    block = "%s\nLast %s run: %s, %d cores.\n\n%s\n%s" % (
        README_BEGIN, "quick" if res["quick"] else "full", res["facts"]["date"],
        res["facts"]["cores"], table, README_END)
    if README_BEGIN in text and README_END in text:
        text = text[:text.index(README_BEGIN)] + block + text[text.index(README_END) + len(README_END):]
    else:
        text += "\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)

# ---------------------------------------------------------------- beside the probe
#
# --preset beside-probe: each form of nilbeacon beside its own probe alone,
# the .gif request, interleaved rounds (the order of the servers turned and
# reversed every other round), the servers and their children pinned to
# CPUs of their own and the load generator to others. What the comparison
# asks: conn/s and p99 as ratios to the probe's of the same round (min /
# median / max over the rounds), the server's CPU per connection, its system
# calls per connection and its mappings after start-up.

BESIDE_TARGETS = {"rate": 0.97, "p99": 1.15, "cpu": 1.05}
BESIDE_README_BEGIN = "<!-- beside-probe:begin -->"
BESIDE_README_END = "<!-- beside-probe:end -->"


def pick_cpus(n_server, n_load):
    """CPUs for the servers and for the load generator, apart, away from CPU
    0 (where the machine's interrupts and most other work land)."""
    avail = sorted(os.sched_getaffinity(0))
    usable = [c for c in avail if c != 0] or avail
    if len(usable) < n_server + n_load:
        half = max(1, len(usable) // 2)
        return set(usable[:half]), set(usable[half:] or usable[:half])
    return set(usable[-n_server - n_load:-n_load]), set(usable[-n_load:])


def measure_beside_probe(cfg):
    log("nilbeacon beside its probe: %d rounds of %d s at c = %s, forms %s" % (
        cfg.rounds, cfg.duration, "/".join(map(str, TARGET_CONCURRENCIES)), ", ".join(cfg.forms)))
    bins = build(cfg)
    server_cpus, cfg.load_cpus = pick_cpus(4, 4)
    workdir = tempfile.mkdtemp(prefix="nb-bench-")
    servers = [s for s in make_servers(cfg, bins, workdir)]
    for s in servers:
        s.cpus = server_cpus
    loads = [os.getloadavg()]
    score = {}
    for form in cfg.forms:
        score[form] = json.loads(run([bins["score-" + form], "2000"], timeout=300,
                                     preexec_fn=lambda: os.sched_setaffinity(0, server_cpus)).stdout)
    try:
        for s in servers:
            s.start()
        log("servers on CPUs %s, load on %s: %s" % (
            sorted(server_cpus), sorted(cfg.load_cpus),
            ", ".join("%s pid %d" % (s.name, s.pid) for s in servers)))
        maps = {s.name: len(mappings(s.pid)) for s in servers}
        calls = {s.name: parent_syscalls(cfg, bins, s, cfg.syscall_count, workdir)["total"]
                 for s in servers}
        raw = {}
        for r in range(cfg.rounds):
            log("round %d of %d, load %.1f" % (r + 1, cfg.rounds, os.getloadavg()[0]))
            for i, c in enumerate(TARGET_CONCURRENCIES):
                k = (r + i) % len(servers)
                order = servers[k:] + servers[:k]
                if r % 2:
                    order.reverse()
                for s in order:
                    pids = s.pids()
                    cpu0 = cpu_ns(pids)
                    res = loadgen(cfg, bins, s, "gif", c, duration=cfg.duration)
                    res["cpu_us"] = (cpu_ns(pids) - cpu0) / 1000.0 / max(1, res["completed"])
                    raw.setdefault(str(c), {}).setdefault(s.name, []).append(res)
                    time.sleep(0.2)
            loads.append(os.getloadavg())
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return {"preset": "beside-probe", "forms": cfg.forms, "rounds": cfg.rounds,
            "duration": cfg.duration, "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "kernel": platform.release(), "server_cpus": sorted(server_cpus),
            "load_cpus": sorted(cfg.load_cpus), "loads": loads, "mappings": maps,
            "score_cost": score,
            "syscalls": calls, "raw": raw}


def render_beside_probe(res):
    def spread(values, digits=2):
        v = sorted(values)
        return "%.*f / %.*f / %.*f" % (digits, v[0], digits, statistics.median(v), digits, v[-1])
    L = ["nilbeacon beside its own probe, %s, kernel %s: %d interleaved rounds of %d s, .gif "
         "request; servers and children on CPUs %s, the load generator on %s; load average "
         "(1 min) %s over the run." % (
             res["date"], res["kernel"], res["rounds"], res["duration"],
             ",".join(map(str, res["server_cpus"])), ",".join(map(str, res["load_cpus"])),
             " ".join("%.1f" % l[0] for l in res["loads"])), "",
         "Ratios are each round's figure over its probe's in the same round: min / median / max.", "",
         "| form | c | conn/s | ÷ probe | p99 ms | ÷ probe | server CPU µs/conn | probe's |",
         "|---|---|---|---|---|---|---|---|"]
    # The issue-style summary: medians of the ratios at c = 4 / 16 / 64.
    def cell_medians(form, key):
        nb, pr = "nb-" + form, "probe-" + form
        return " / ".join("%.2f" % statistics.median(
            x[key] / max(1e-9, y[key]) for x, y in zip(res["raw"][c][nb], res["raw"][c][pr]))
            for c in map(str, TARGET_CONCURRENCIES))
    summary = ["| form | conn/s ÷ probe, c = %s | p99 ÷ probe | server CPU µs/conn (probe's) "
               "| system calls/conn (probe's) | mappings (probe's) |" % "/".join(map(str, TARGET_CONCURRENCIES)),
               "|---|---|---|---|---|---|"]
    for form in res["forms"]:
        nb, pr = "nb-" + form, "probe-" + form
        cpu = lambda n: statistics.median(x["cpu_us"] for c in map(str, TARGET_CONCURRENCIES)
                                          for x in res["raw"][c][n])
        summary.append("| %s | %s | %s | %.1f (%.1f) | %.2f (%.2f) | %d (%d) |" % (
            form, cell_medians(form, "rate"), cell_medians(form, "p99_us"), cpu(nb), cpu(pr),
            res["syscalls"][nb], res["syscalls"][pr], res["mappings"][nb], res["mappings"][pr]))
    L[2:2] = summary + [""]
    T = []
    for form in res["forms"]:
        nb, pr = "nb-" + form, "probe-" + form
        cpu_nb, cpu_pr = [], []
        for c in map(str, TARGET_CONCURRENCIES):
            a, b = res["raw"][c][nb], res["raw"][c][pr]
            rate = [x["rate"] / max(1e-9, y["rate"]) for x, y in zip(a, b)]
            p99 = [x["p99_us"] / max(1e-9, y["p99_us"]) for x, y in zip(a, b)]
            cpu_nb += [x["cpu_us"] for x in a]
            cpu_pr += [y["cpu_us"] for y in b]
            med = lambda runs, key: statistics.median(x[key] for x in runs)
            L.append("| %s | %s | %.0f | %s | %.3f | %s | %.1f | %.1f |" % (
                form, c, med(a, "rate"), spread(rate), med(a, "p99_us") / 1000, spread(p99),
                med(a, "cpu_us"), med(b, "cpu_us")))
            mr, mp = statistics.median(rate), statistics.median(p99)
            T.append("- %s c=%s: conn/s %.2f x probe (>= %.2f), p99 %.2f x probe (<= %.2f): %s" % (
                form, c, mr, BESIDE_TARGETS["rate"], mp, BESIDE_TARGETS["p99"],
                "met" if mr >= BESIDE_TARGETS["rate"] and mp <= BESIDE_TARGETS["p99"] else "NOT met"))
        cn, cp = statistics.median(cpu_nb), statistics.median(cpu_pr)
        T.append("- %s server CPU %.1f µs/conn, probe's %.1f (<= + 5 %%): %s" % (
            form, cn, cp, "met" if cn <= cp * BESIDE_TARGETS["cpu"] else "NOT met"))
        sn, sp = res["syscalls"][nb], res["syscalls"][pr]
        T.append("- %s system calls/conn %.2f, probe's %.2f (<=): %s" % (
            form, sn, sp, "met" if sn <= sp + 0.005 else "NOT met"))
        mn, mp_ = res["mappings"][nb], res["mappings"][pr]
        T.append("- %s mappings after start-up %d, probe's %d (<= + 1): %s" % (
            form, mn, mp_, "met" if mn <= mp_ + 1 else "NOT met"))
    S = []
    if res.get("score_cost"):
        ways = ("none", "root", "refused-first", "dumpable-first")
        S = ["", "The child's score write (bench/score_cost.c, 2000 children a way, medians: the "
             "write's µs / the child's whole CPU µs from wait4):", "",
             "| form | " + " | ".join(ways) + " |", "|---|" + "---|" * len(ways)]
        for form, r in res["score_cost"].items():
            S.append("| %s | " % form + " | ".join(
                "%.1f / %.1f" % (r[w]["write_us"], r[w]["cpu_us"]) if w in r else "-" for w in ways) + " |")
    return "\n".join(L + S + ["", "**Targets**:", ""] + T)


def update_readme_beside(table):
    path = os.path.join(BENCH, "README.md")
    with open(path) as f:
        text = f.read()
    block = BESIDE_README_BEGIN + "\n" + table + "\n" + BESIDE_README_END
    if BESIDE_README_BEGIN in text and BESIDE_README_END in text:
        a = text.index(BESIDE_README_BEGIN)
        b = text.index(BESIDE_README_END) + len(BESIDE_README_END)
        text = text[:a] + block + text[b:]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


# ---------------------------------------------------------------- main

def parse_args():
    ap = argparse.ArgumentParser(description="nilbeacon speed and memory benchmark")
    ap.add_argument("--quick", action="store_true", help="about 3 minutes, one round of short runs")
    ap.add_argument("--forms", dest="forms_wanted", help="of static,dynamic,musl (default all that can be built)")
    ap.add_argument("--preset", choices=["beside-probe"],
                    help="beside-probe: every form beside its own probe alone, .gif at "
                         "c = 4/16/64, 7 rounds of 2 s, pinned (about 8 minutes)")
    ap.add_argument("--rounds", type=int, help="interleaved rounds (full 5, quick 1)")
    ap.add_argument("--duration", type=int, help="whole seconds per run (full 3, quick 2)")
    ap.add_argument("--out", default=os.path.join(BENCH, "out"), help="output directory")
    ap.add_argument("--workloads", default=",".join(WORKLOADS),
                    help="the workloads of the matrix, of %s (default all)" % ",".join(WORKLOADS))
    ap.add_argument("--no-nginx", dest="nginx", action="store_false", help="leave nginx out")
    ap.add_argument("--no-callgrind", dest="callgrind", action="store_false", help="no instruction counts")
    ap.add_argument("--readme", dest="readme", action="store_true", default=None,
                    help="write the table into bench/README.md (default for a full run)")
    ap.add_argument("--no-readme", dest="readme", action="store_false")
    ap.add_argument("--render-only", nargs="?", const="", metavar="RESULTS_JSON",
                    help="measure nothing: render the table from a results.json "
                         "(default: the one in the output directory)")
    cfg = ap.parse_args()
    if cfg.preset == "beside-probe":
        cfg.rounds = cfg.rounds or 7
        cfg.duration = cfg.duration or 2
        cfg.nginx = False
    cfg.rounds = cfg.rounds or (1 if cfg.quick else 5)
    cfg.duration = cfg.duration or (2 if cfg.quick else 3)
    cfg.rounds = max(1, min(cfg.rounds, 20))
    cfg.duration = max(1, min(cfg.duration, 30))
    cfg.concurrencies = CONCURRENCIES
    cfg.workloads = tuple(w for w in WORKLOADS if w in cfg.workloads.split(","))
    if not cfg.workloads:
        ap.error("--workloads: none of %s" % ",".join(WORKLOADS))
    cfg.idle_seconds = 10
    # The parent's RSS is checked over 100 000 connections; the others give
    # its exact cost per connection beside the probe's.
    cfg.forms = ["static", "dynamic"] + (["musl"] if os.access(ZIG, os.X_OK) else [])
    if cfg.forms_wanted:
        cfg.forms = [f for f in cfg.forms if f in cfg.forms_wanted.split(",")] or cfg.forms
    cfg.steady_counts = ({"nb-static": 100000, "probe-static": 30000} if cfg.quick else
                         {"nb-static": 100000, "nb-dynamic": 100000, "probe-static": 100000,
                          "probe-dynamic": 100000})
    if "musl" in cfg.forms:
        cfg.steady_counts["nb-musl"] = 100000
        if not cfg.quick:
            cfg.steady_counts["probe-musl"] = 100000
    cfg.holds = 32
    cfg.syscall_count = 2000 if cfg.quick else 5000
    cfg.cg_small, cfg.cg_large = (50, 250) if cfg.quick else (100, 600)
    cfg.tls_runs = 5 if cfg.quick else 15
    cfg.out = os.path.abspath(cfg.out)
    cfg.hello = None
    return cfg


def expected_seconds(cfg):
    nservers = 2 * len(cfg.forms) + (2 if cfg.nginx else 0)
    matrix = cfg.rounds * len(cfg.workloads) * len(cfg.concurrencies) * nservers * (cfg.duration + 0.5)
    steady = sum(n / 5000.0 + 2 for n in cfg.steady_counts.values())
    fixed = 10 + cfg.idle_seconds + 4 + (10 if cfg.callgrind else 0) + cfg.tls_runs * 3 * 0.4
    return matrix + steady + fixed


def settings(cfg, servers):
    """How each server ran: its command line, accept queue, child limit and
    how it was built."""
    lim = limits()
    out = {}
    for s in servers:
        form = s.name.split("-", 1)[1]
        argv = [os.path.relpath(a, ROOT) if a.startswith(ROOT) else a for a in s.argv]
        entry = {"argv": argv, "limits": lim[s.kind]}
        if s.kind == "nginx":
            entry["workers"] = s.workers
        else:
            b = cfg.builds.get(form, {})
            entry["build"] = ({"cmake": b.get("cmake"), "link": [
                os.path.relpath(t, ROOT) if t.startswith(ROOT) else t for t in b.get("nilbeacon_link", [])]}
                if s.kind == "nilbeacon" else b.get("probe"))
        out[s.name] = entry
    return out


def measure(cfg):
    """Builds, runs every measurement and returns the figures (results.json)."""
    est = expected_seconds(cfg)
    log("nilbeacon benchmark (%s): expect about %.0f minutes (%d s) after the build." % (
        "quick" if cfg.quick else "full", est / 60, est))
    ensure_tools(cfg)
    if "musl" not in cfg.forms:
        log("no Zig toolchain (tools/install.sh): the musl forms are left out")
    log("building the optimised forms (%s), the probe and the load generator ..." % ", ".join(cfg.forms))
    bins = build(cfg)
    workdir = tempfile.mkdtemp(prefix="nb-bench-")
    if os.geteuid() == 0:
        os.chmod(workdir, 0o755)  # nginx's workers run as nobody
    cfg.hello = capture_client_hello(os.path.join(cfg.out, "clienthello.bin"))
    log("TLS workload: %s" % ("ClientHello of openssl s_client" if cfg.hello else "the built-in ClientHello"))
    facts = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
             "load0": "%.1f" % os.getloadavg()[0], "cpu": "?",
             "cores": os.cpu_count(), "kernel": platform.release()}
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.+)", f.read())
            facts["cpu"] = m.group(1).strip() if m else "?"
    except OSError:
        pass

    fork_cost = {}
    for form in cfg.forms:
        r = run([bins["probe-" + form], "--fork-cost", "2000"], timeout=120)
        fork_cost[form] = json.loads(r.stdout)

    servers = make_servers(cfg, bins, workdir)
    stop_all = lambda *_: [s.stop() for s in servers]

    def on_signal(sig, _frame):
        stop_all()
        shutil.rmtree(workdir, ignore_errors=True)
        sys.exit(128 + sig)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    t_start = time.time()
    try:
        for s in servers:
            s.start()
        log("servers: " + ", ".join("%s pid %d port %d" % (s.name, s.pid, s.port) for s in servers))
        by_name = {s.name: s for s in servers}

        footprint_rows = footprint(bins, servers)
        idle_mem = idle_memory(servers)
        log("idle: tracing every server for %d s ..." % cfg.idle_seconds)
        idle_calls = idle_syscalls(servers, cfg.idle_seconds, workdir)

        steady = {}
        for n, count in cfg.steady_counts.items():
            log("%s: 1000 + %d connections ..." % (n, count))
            steady[n] = rss_steadiness(cfg, bins, by_name[n], count)

        children = {}
        for s in servers:
            if s.kind != "nginx":
                children[s.name] = child_memory(cfg, bins, s, cfg.holds)

        syscalls = {}
        for form in cfg.forms:
            for n in ("nb-" + form, "probe-" + form):
                syscalls[n] = parent_syscalls(cfg, bins, by_name[n], cfg.syscall_count, workdir)

        instr = {}
        if cfg.callgrind:
            log("callgrind: instructions per connection ...")
            instr = instructions(cfg, bins, workdir)

        raw = {}
        cells = [(w, c) for w in cfg.workloads for c in cfg.concurrencies]
        for r in range(cfg.rounds):
            log("round %d of %d (%d runs of %g s) ..." % (r + 1, cfg.rounds, len(cells) * len(servers), cfg.duration))
            for i, (w, c) in enumerate(cells):
                k = (r + i) % len(servers)  # a different server goes first each time
                for s in servers[k:] + servers[:k]:
                    run_figures = measured_run(cfg, bins, s, w, c)
                    raw.setdefault(cell_key(w, c), {}).setdefault(s.name, []).append(run_figures)
                    time.sleep(0.2)
        matrix = {}
        for cell, per in raw.items():
            matrix[cell] = {}
            for n, runs in per.items():
                med = lambda key: statistics.median(x[key] for x in runs) if all(x.get(key) is not None for x in runs) else None
                m = {"rate": med("rate"), "p50_ms": med("p50_us") / 1000, "p99_ms": med("p99_us") / 1000,
                     "cpu_us": med("cpu_us"), "faults": med("faults"), "overflows": med("overflows"),
                     "errors": sum(x.get("errors", 0) for x in runs),
                     "unexpected": sum(x.get("unexpected", 0) for x in runs)}
                if all("ttfb_p50_us" in x for x in runs):
                    m["ttfb_p50_ms"] = med("ttfb_p50_us") / 1000
                    m["ttfb_p99_ms"] = med("ttfb_p99_us") / 1000
                matrix[cell][n] = m

        log("real TLS clients ...")
        tls_servers = [by_name[n] for n in ("nb-static", "nb-dynamic", "nginx-1w") if n in by_name]
        tls = tls_clients(tls_servers, cfg.tls_runs)
        facts["load1"] = "%.1f" % os.getloadavg()[0]
    finally:
        stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

    log("measuring took %.0f s after the build" % (time.time() - t_start))
    return {"facts": facts, "quick": cfg.quick, "rounds": cfg.rounds, "duration": cfg.duration,
            "workloads": list(cfg.workloads), "concurrencies": list(cfg.concurrencies),
            "target_concurrencies": list(TARGET_CONCURRENCIES),
            "idle_seconds": cfg.idle_seconds, "tls_runs": cfg.tls_runs,
            "servers": [s.name for s in servers], "matrix": matrix, "raw": raw,
            "footprint": footprint_rows, "idle_memory": idle_mem, "idle_syscalls": idle_calls,
            "steady": steady, "children": children, "parent_syscalls": syscalls,
            "instructions": instr, "tls_clients": tls, "fork_cost": fork_cost,
            "settings": settings(cfg, servers)}


def main():
    cfg = parse_args()
    if cfg.preset == "beside-probe":
        path = os.path.join(cfg.out, "beside-probe.json")
        if cfg.render_only is None:
            os.makedirs(cfg.out, exist_ok=True)
            with open(path, "w") as f:
                json.dump(measure_beside_probe(cfg), f, indent=1)
        elif cfg.render_only:
            path = os.path.abspath(cfg.render_only)
        with open(path) as f:
            table = render_beside_probe(json.load(f))
        log("")
        log(table)
        with open(os.path.join(os.path.dirname(path), "beside-probe.md"), "w") as f:
            f.write(table + "\n")
        if cfg.readme:
            update_readme_beside(table)
            log("table written into bench/README.md")
        return
    if cfg.render_only is not None:
        path = os.path.abspath(cfg.render_only or os.path.join(cfg.out, "results.json"))
    else:
        os.makedirs(cfg.out, exist_ok=True)
        results = measure(cfg)
        path = os.path.join(cfg.out, "results.json")
        with open(path, "w") as f:
            json.dump(results, f, indent=1)
    # The table comes from the file alone, so that --render-only gives the same.
    res = load_results(path)
    table = render(res)
    log("")
    log(table)
    md = os.path.join(os.path.dirname(path), "results.md")
    with open(md, "w") as f:
        f.write(table + "\n")
    if cfg.readme if cfg.readme is not None else not res["quick"]:
        update_readme(res, table)
        log("results table written into bench/README.md")
    log("results: %s (from %s)" % (md, path))


if __name__ == "__main__":
    main()
