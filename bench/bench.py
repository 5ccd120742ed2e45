#!/usr/bin/env python3
"""Runs the korvane benchmarks and prints the tables (called by bench/run.sh).

  bench.py --root REPO --build BUILDDIR --work WORKDIR [--reps N] [--quick]
           [--only reader,compare,whole]

Each measured program runs as a child process: wall time from a monotonic
clock, user and system CPU time and peak resident size from wait4() (the
child's own rusage). For runs against the directory the CPU time that slapd
spent meanwhile is read from /proc/PID/stat. Every slapd is started with
scripts/slapd-start.sh (bulk load through SLAPD_LOAD) on 127.0.0.1 and stopped
with scripts/slapd-stop.sh, also when a run fails or is interrupted.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
BASEDN = "ou=people,dc=example,dc=com"
GROUP = "objectClass=inetOrgPerson"


class Server:
    """A throwaway slapd in DIR, bulk-loaded through SLAPD_LOAD."""

    def __init__(self, root, path):
        self.root = root
        self.path = path
        self.env = None

    def start(self, ldif):
        self.stop()
        env = dict(os.environ, SLAPD_LOAD=ldif, SLAPD_START_TIMEOUT="120")
        t0 = time.monotonic()
        subprocess.run(["bash", os.path.join(self.root, "scripts", "slapd-start.sh"), self.path],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        loadtime = time.monotonic() - t0
        self.env = {}
        with open(os.path.join(self.path, "env")) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                self.env[k] = v
        # Warm-up: one dump, so that no measured tool pays for cold pages.
        subprocess.run(self.ldapsearchargv(), check=True, stdout=subprocess.DEVNULL)
        return loadtime

    def stop(self):
        if os.path.isdir(self.path):
            subprocess.run(["bash", os.path.join(self.root, "scripts", "slapd-stop.sh"),
                            self.path], check=False)
        self.env = None

    def cpu(self):
        """CPU time (user+sys) of the slapd process so far, in seconds."""
        try:
            with open("/proc/%s/stat" % self.env["SLAPD_PID"]) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / CLK_TCK
        except (OSError, TypeError):
            return None

    def rootpw(self):
        return os.path.join(self.path, "rootpw")

    def ldapsearchargv(self):
        return ["ldapsearch", "-x", "-H", self.env["LDAP_URL"], "-D", self.env["LDAP_ROOTDN"],
                "-y", self.rootpw(), "-b", BASEDN, "-s", "sub", "-LLL", "(objectClass=*)"]


class Bench:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(args.root)
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work)
        self.data = os.path.join(self.work, "data")
        self.out = os.path.join(self.work, "out")
        self.servers = {}
        self.results = []
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.out, exist_ok=True)
        self.korvane = os.path.join(self.build, "korvane")
        self.readbench = os.path.join(self.build, "bench", "readbench")
        self.floor = os.path.join(self.build, "bench", "floorclient")
        self.resultfile = os.path.join(self.work, "results.jsonl")
        open(self.resultfile, "w").close()

    def server(self, n):
        if n not in self.servers:
            self.servers[n] = Server(self.root, os.path.join(self.work, "slapd-%d" % n))
        return self.servers[n]

    def stopall(self):
        for s in self.servers.values():
            s.stop()

    # ---- data ----
    def dirfile(self, n):
        return os.path.join(self.data, "directory-%d.ldif" % n)

    def targetfile(self, n):
        return os.path.join(self.data, "target-%d.ldif" % n)

    def generate(self, n):
        gen = os.path.join(self.root, "bench", "gen.py")
        d, t = self.dirfile(n), self.targetfile(n)
        if not os.path.exists(d):
            subprocess.run([sys.executable, gen, "people", str(n), d + ".tmp", "--with-base"],
                           check=True)
            os.rename(d + ".tmp", d)
        if not os.path.exists(t):
            subprocess.run([sys.executable, gen, "target", d, t + ".tmp"], check=True)
            os.rename(t + ".tmp", t)
        with open(t) as f:
            head = f.readline()
        m = re.match(r"# target: (\d+) changed, (\d+) added, (\d+) deleted", head)
        return {"modify": int(m.group(1)), "add": int(m.group(2)), "delete": int(m.group(3))}

    # ---- processes ----
    def measure(self, argv, server=None, stdout=subprocess.DEVNULL):
        # The program runs under /usr/bin/time, a small process: a child keeps
        # the peak size of the process it was forked from across exec, so a
        # child forked from this (larger) Python process would report at least
        # its size. wait4() on time gives the CPU time of time and its child
        # (time's own share is a millisecond); time's %M gives the child's peak.
        slapd0 = server.cpu() if server else None
        rssfile = os.path.join(self.out, "maxrss")
        t0 = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rssfile] + argv, stdout=stdout,
                             stderr=subprocess.PIPE)
        err = p.stderr.read().decode(errors="replace")
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        p.stderr.close()
        slapd1 = server.cpu() if server else None
        with open(rssfile) as f:
            maxrss = int(f.read().split()[-1])
        return {"status": p.returncode, "wall": wall, "user": ru.ru_utime, "sys": ru.ru_stime,
                "cpu": ru.ru_utime + ru.ru_stime, "maxrss_mb": maxrss / 1024.0,
                "slapd_cpu": (slapd1 - slapd0) if slapd0 is not None else None, "stderr": err}

    def floorargv(self, n):
        s = self.server(n)
        return [self.floor, s.env["LDAP_URL"], s.env["LDAP_ROOTDN"], s.rootpw(), BASEDN, GROUP,
                "uid", self.targetfile(n)]

    def config(self, server, online, name):
        path = os.path.join(self.out, "korvane-%s.conf" % name)
        e = server.env if server else {"LDAP_HOST": "127.0.0.1", "LDAP_PORT": "389",
                                       "LDAP_ROOTDN": "cn=admin,dc=example,dc=com",
                                       "LDAP_ROOTPW": "unused"}
        text = """[global]
ldaphost: {host}
ldapport: {port}
rootdn: {rootdn}
rootpw: {rootpw}
modfile: {out}/modify-{name}.ldif
addfile: {out}/add-{name}.ldif
onlineupdate: {online}
offlineupdate: {offline}
onlineerrfatal: no
iconv: no
ldifcharset: UTF-8
ldapcharset: UTF-8
schemacheck: yes
schemabase: cn=Subschema
schemafilter: (objectClass=subschema)
schemaattribute: attributeTypes
managedsait: no

[people]
basedn: {basedn}
filter: uid
scope: sub
group: {group}
ignore: nonexistingattr
ignoreval: nonexistingvalue
noequality: nonexistingattr
mapalias: nonexistingalias=nonexistingattr
deleteentry: yes
deleteattribute: yes
modifybydeladd: no
addentry: yes
""".format(host=e["LDAP_HOST"], port=e["LDAP_PORT"], rootdn=e["LDAP_ROOTDN"],
           rootpw=e["LDAP_ROOTPW"], out=self.out, name=name, online="yes" if online else "no",
           offline="no" if online else "yes", basedn=BASEDN, group=GROUP)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path

    def record(self, section, size, tool, rep, m, **extra):
        row = {"section": section, "size": size, "tool": tool, "rep": rep}
        row.update({k: v for k, v in m.items() if k != "stderr"})
        row.update(extra)
        self.results.append(row)
        with open(self.resultfile, "a") as f:
            f.write(json.dumps(row) + "\n")
        if "instructions" in extra:
            print("  %-8s %7d %-11s %d instructions" % (section, size, tool,
                                                        extra["instructions"]), flush=True)
            return
        print("  %-8s %7d %-11s rep %d: wall %7.2fs cpu %6.2fs (user %6.2f sys %6.2f) "
              "rss %6.1f MB%s" % (
                  section, size, tool, rep, m["wall"], m["cpu"], m["user"], m["sys"],
                  m["maxrss_mb"],
                  "" if m.get("slapd_cpu") is None else "  slapd cpu %6.2fs" % m["slapd_cpu"]),
              flush=True)

    def check(self, m, what):
        if m["status"] != 0:
            raise RuntimeError("%s ended with status %d: %s" % (what, m["status"], m["stderr"]))

    def runkorvane(self, n, online, section, rep, expect):
        s = self.server(n)
        name = "%s-%d" % (section, n)
        log = os.path.join(self.out, "korvane-%s-%d.log" % (name, rep))
        argv = [self.korvane, "-c", self.config(s, online, name), "-p", "people", "-d", "1",
                "-f", self.targetfile(n)]
        with open(log, "wb") as f:
            m = self.measure(argv, s, stdout=f)
        self.check(m, "korvane (log %s)" % log)
        delta = deltas(log)
        want = {"modify entries": expect["modify"], "add entries": expect["add"],
                "delete entries": expect["delete"]}
        for k, v in want.items():
            if delta.get(k) != v:
                raise RuntimeError("korvane %s: %s is %s, expected %d (log %s)"
                                   % (section, k, delta.get(k), v, log))
        return m

    def runfloor(self, section, n, rep):
        s = self.server(n)
        m = self.measure(self.floorargv(n), s)
        self.check(m, "floorclient")
        self.record(section, n, "floor", rep, m)
        m = self.measure(s.ldapsearchargv(), s)
        self.check(m, "ldapsearch")
        self.record(section, n, "ldapsearch", rep, m)

    # ---- sections ----
    def reader(self, sizes):
        print("== reader (ldifread into the entry list)", flush=True)
        conf = self.config(None, False, "reader")
        # Sizes alternate within each round, so that a change of load on the
        # machine hits all of them alike.
        for rep in range(self.args.reps):
            for n in sizes:
                size = os.path.getsize(self.targetfile(n))
                # Under time for the same reason as in measure().
                p = subprocess.run(["/usr/bin/time", "-o", "/dev/null", self.readbench, conf,
                                    "people", self.targetfile(n)],
                                   check=True, capture_output=True, text=True)
                kv = dict(x.split("=", 1) for x in p.stdout.split())
                m = {"status": 0, "wall": float(kv["wall"]), "cpu": float(kv["cpu"]),
                     "user": float(kv["user"]), "sys": float(kv["sys"]),
                     "maxrss_mb": float(kv["peakmb"]), "slapd_cpu": None}
                self.record("reader", n, "ldifread", rep, m, filemb=size / 1048576.0,
                            entries=int(kv["entries"]), rssafter_mb=float(kv["rssaftermb"]))

    def instructions(self, readsizes, cmpsizes, expect):
        """Instructions executed (valgrind callgrind), a count that the load of
        the machine does not change: the reader and korvane's offline run."""
        print("== instruction counts (valgrind --tool=callgrind)", flush=True)

        def count(argv, stdout=subprocess.DEVNULL):
            outfile = os.path.join(self.out, "callgrind.out")
            p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + outfile]
                               + argv, stdout=stdout, stderr=subprocess.PIPE, text=True)
            os.unlink(outfile)
            m = re.search(r"I\s+refs:\s+([\d,]+)", p.stderr)
            if p.returncode != 0 or not m:
                raise RuntimeError("callgrind of %s failed: %s" % (argv[0], p.stderr[-2000:]))
            return int(m.group(1).replace(",", ""))

        conf = self.config(None, False, "reader")
        for n in readsizes:
            ir = count([self.readbench, conf, "people", self.targetfile(n)])
            self.record("instr", n, "ldifread", 0, zero(), instructions=ir)
        try:
            for n in cmpsizes:
                s = self.server(n)
                s.start(self.dirfile(n))
                name = "instr-%d" % n
                log = os.path.join(self.out, "korvane-%s.log" % name)
                with open(log, "w") as f:
                    ir = count([self.korvane, "-c", self.config(s, False, name), "-p", "people",
                                "-d", "1", "-f", self.targetfile(n)], stdout=f)
                got = deltas(log)
                if got.get("modify entries") != expect[n]["modify"]:
                    raise RuntimeError("korvane under callgrind: unexpected result (log %s)" % log)
                self.record("instr", n, "korvane", 0, zero(), instructions=ir)
                s.stop()
        finally:
            self.stopall()

    def offline(self, sizes, sidebyside, expect):
        print("== offline runs: N LDIF entries against a directory of N entries", flush=True)
        try:
            # All servers run at once and the sizes alternate within each round.
            for n in sizes:
                load = self.server(n).start(self.dirfile(n))
                print("  slapd started with %d entries loaded in %.1fs" % (n, load), flush=True)
            for rep in range(self.args.reps):
                for n in sizes:
                    if n in sidebyside:
                        self.runfloor("offline", n, rep)
                    m = self.runkorvane(n, False, "offline", rep, expect[n])
                    self.record("offline", n, "korvane", rep, m)
        finally:
            self.stopall()

    def online(self, sizes, expect):
        print("== online runs (the directory is loaded afresh for every run)", flush=True)
        try:
            for rep in range(self.args.reps):
                for n in sizes:
                    self.server(n).start(self.dirfile(n))
                    self.runfloor("online", n, rep)
                    m = self.runkorvane(n, True, "online", rep, expect[n])
                    self.record("online", n, "korvane", rep, m)
                    if rep == 0:
                        # The directory now equals the target: nothing is left to change.
                        self.runkorvane(n, False, "converged", rep,
                                        {"modify": 0, "add": 0, "delete": 0})
                        print("  converged: a second run finds nothing to change", flush=True)
                    self.server(n).stop()
        finally:
            self.stopall()


def zero():
    return {"status": 0, "wall": 0.0, "cpu": 0.0, "user": 0.0, "sys": 0.0, "maxrss_mb": 0.0,
            "slapd_cpu": None}


def deltas(log):
    out = {}
    with open(log, errors="replace") as f:
        for line in f:
            m = re.search(r"delta:\s+(\d+) (\w+)\s+entries", line)
            if m:
                out[m.group(2) + " entries"] = int(m.group(1))
    return out


def med(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(vals) if vals else float("nan")


def low(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return min(vals) if vals else float("nan")


def roundratios(small, big, key):
    """b/a for the runs of the same round (rep) of two sizes."""
    bydrep = {r["rep"]: r for r in small}
    return [r[key] / bydrep[r["rep"]][key] for r in big if r["rep"] in bydrep]


def report(results):
    def rows(section, size, tool):
        return [r for r in results if r["section"] == section and r["size"] == size
                and r["tool"] == tool]

    def sizes(section):
        return sorted({r["size"] for r in results if r["section"] == section})

    lines = []
    s = sizes("reader")
    if s:
        lines.append("Reader: ldifread of N entries into the entry list (%d runs each; median, "
                     "and the lowest CPU time)" % len(rows("reader", s[0], "ldifread")))
        lines.append("| entries | file MB | wall s | CPU s | lowest CPU s | peak RSS MB "
                     "| peak/file |")
        lines.append("|---:|---:|---:|---:|---:|---:|---:|")
        for n in s:
            r = rows("reader", n, "ldifread")
            peak = max(x["maxrss_mb"] for x in r)
            lines.append("| %d | %.1f | %.2f | %.2f | %.2f | %.1f | %.2f |" % (
                n, r[0]["filemb"], med(r, "wall"), med(r, "cpu"), low(r, "cpu"), peak,
                peak / r[0]["filemb"]))
        if len(s) >= 2:
            a, b = rows("reader", s[0], "ldifread"), rows("reader", s[-1], "ldifread")
            lines.append("")
            lines.append("CPU ratio within each round: "
                         + ", ".join("%.2f" % x for x in roundratios(a, b, "cpu")))
            lines.append("%d / %d entries: wall %.2fx, CPU %.2fx (lowest: %.2fx); goal <= 2.2x. "
                         "Peak memory / file size: at most %.2f; goal < 3." % (
                             s[-1], s[0], med(b, "wall") / med(a, "wall"),
                             med(b, "cpu") / med(a, "cpu"), low(b, "cpu") / low(a, "cpu"),
                             max(x["maxrss_mb"] / x["filemb"] for x in a + b)))
        lines.append("")

    for section in ("offline", "online"):
        s = sizes(section)
        if not s:
            continue
        lines.append("%s runs, N LDIF entries against a directory of N entries (median of the "
                     "runs; CPU = user+sys of the process; slapd = CPU time of the server "
                     "meanwhile)" % section.capitalize())
        lines.append("| entries | tool | wall s | CPU s | lowest CPU s | CPU/wall | peak RSS MB "
                     "| slapd CPU s | wall/floor | CPU/floor | RSS/floor |")
        lines.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in s:
            floor = rows(section, n, "floor")
            for tool in ("korvane", "floor", "ldapsearch"):
                r = rows(section, n, tool)
                if not r:
                    continue
                rss = max(x["maxrss_mb"] for x in r)
                if floor:
                    ratios = "%.2f | %.2f | %.1f" % (
                        med(r, "wall") / med(floor, "wall"), med(r, "cpu") / med(floor, "cpu"),
                        rss / max(x["maxrss_mb"] for x in floor))
                else:
                    ratios = "- | - | -"
                lines.append("| %d | %s | %.2f | %.2f | %.2f | %.2f | %.1f | %.2f | %s |" % (
                    n, tool, med(r, "wall"), med(r, "cpu"), low(r, "cpu"),
                    med(r, "cpu") / med(r, "wall"), rss, med(r, "slapd_cpu"), ratios))
        if section == "offline" and len(s) >= 2 and s[-1] == 2 * s[-2]:
            a, b = rows(section, s[-2], "korvane"), rows(section, s[-1], "korvane")
            lines.append("")
            lines.append("korvane %d / %d: CPU %.2fx (lowest: %.2fx), goal <= 2.2x; wall %.2fx"
                         % (s[-1], s[-2], med(b, "cpu") / med(a, "cpu"),
                            low(b, "cpu") / low(a, "cpu"), med(b, "wall") / med(a, "wall")))
            lines.append("CPU ratio within each round (both sizes measured one after the other): "
                         + ", ".join("%.2f" % x for x in roundratios(a, b, "cpu")))
        lines.append("")

    s = sizes("instr")
    if s:
        lines.append("Instructions executed (valgrind callgrind; independent of the load)")
        lines.append("| program | entries | instructions | per entry | ratio to the smaller size |")
        lines.append("|---|---:|---:|---:|---:|")
        for tool in ("ldifread", "korvane"):
            prev = None
            for n in s:
                r = rows("instr", n, tool)
                if not r:
                    continue
                ir = r[0]["instructions"]
                ratio = "%.3fx" % (ir / prev) if prev else "-"
                lines.append("| %s | %d | %d | %d | %s |" % (tool, n, ir, ir // n, ratio))
                prev = ir
        lines.append("")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    p.add_argument("--only", default="reader,compare,whole,instr")
    p.add_argument("--report", action="store_true", help="only print the tables of WORK")
    args = p.parse_args()
    if args.report:
        with open(os.path.join(args.work, "results.jsonl")) as f:
            print(report([json.loads(l) for l in f]))
        return 0

    only = set(args.only.split(","))
    if args.quick:
        readsizes, cmpsizes, wholesizes = [2000, 4000], [2000, 4000], [1000, 2000]
    else:
        readsizes, cmpsizes, wholesizes = [100000, 200000], [100000, 200000], [10000, 100000]
    instrread, instrcmp = list(readsizes), list(cmpsizes)
    if "reader" not in only:
        readsizes = []
    if "compare" not in only:
        cmpsizes = []
    if "whole" not in only:
        wholesizes = []

    b = Bench(args)

    def terminate(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)

    try:
        expect = {}
        for n in sorted(set(readsizes + cmpsizes + wholesizes
                            + ((instrread + instrcmp) if "instr" in only else []))):
            print("generating %d entries" % n, flush=True)
            expect[n] = b.generate(n)
        if readsizes:
            b.reader(readsizes)
        if cmpsizes or wholesizes:
            b.offline(sorted(set(cmpsizes + wholesizes)), set(wholesizes), expect)
        if wholesizes:
            b.online(wholesizes, expect)
        if "instr" in only:
            b.instructions(instrread, instrcmp, expect)
    finally:
        b.stopall()
    print()
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print()
    print(report(b.results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
