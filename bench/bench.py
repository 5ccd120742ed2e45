#!/usr/bin/env python3
"""Runs the korvane benchmarks and prints the tables (called by bench/run.sh).

  bench.py --root REPO --build BUILDDIR --work WORKDIR [--reps N] [--quick]
           [--only reader,compare,whole,instr]

Each measured program runs as a child process: wall time from a monotonic
clock, user and system CPU time and peak resident size from wait4() (the
child's own rusage). For runs against the directory the CPU time that slapd
spent meanwhile is read from /proc/PID/stat. Every slapd is started with
scripts/slapd-start.sh (bulk load through SLAPD_LOAD) on 127.0.0.1 and stopped
with scripts/slapd-stop.sh, also when a run fails or is interrupted.
"""
import argparse
import base64
import hashlib
import json
import multiprocessing
import os
import re
import signal
import statistics
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
BASEDN = "ou=people,dc=example,dc=com"
# Section groups: where the group lives, and the server's limit on one
# request (389 Directory Server's default).
GROUPBASE = "ou=groups,dc=example,dc=com"
GROUPDN = "cn=big," + GROUPBASE
GROUPLIMIT = 2 * 1024 * 1024
GROUP = "objectClass=inetOrgPerson"
# The directory's data version (bench/gen.py writes it into the first line of
# its files): files of another version are generated afresh.
DATAVERSION = "data version 2"
# Searches in flight for the asynchronous floor client (korvane's per-entry
# road keeps as many).
INFLIGHT = 32
# The profile whose filter attribute has an EQUALITY rule the batched lookups
# cannot decide locally (telephoneNumberMatch), so each LDIF entry gets its own
# search; the test server does not index it, the benchmark adds the index.
PERENTRY = ("phone", "telephoneNumber")


class Server:
    """A throwaway slapd in DIR, bulk-loaded through SLAPD_LOAD."""

    def __init__(self, root, path):
        self.root = root
        self.path = path
        self.env = None

    def start(self, ldif, indexes=(), extraenv=None):
        self.stop()
        env = dict(os.environ, SLAPD_LOAD=ldif, SLAPD_START_TIMEOUT="120", **(extraenv or {}))
        t0 = time.monotonic()
        subprocess.run(["bash", os.path.join(self.root, "scripts", "slapd-start.sh"), self.path],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        if indexes:
            subprocess.run(["bash", os.path.join(self.root, "bench", "slapd-index.sh"),
                            self.path] + list(indexes), check=True, env=env,
                           stdout=subprocess.DEVNULL)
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
        self.proxy = os.path.join(self.build, "bench", "delayproxy")
        self.naive = os.path.join(self.root, "bench", "naive.py")
        self.targetmb = {}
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
        # Files of an older generator are made afresh (the target after its directory).
        if os.path.exists(d) and DATAVERSION not in firstline(d):
            os.unlink(d)
        if os.path.exists(t) and (not os.path.exists(d) or DATAVERSION not in firstline(t)):
            os.unlink(t)
        if not os.path.exists(d):
            subprocess.run([sys.executable, gen, "people", str(n), d + ".tmp", "--with-base"],
                           check=True)
            os.rename(d + ".tmp", d)
        if not os.path.exists(t):
            subprocess.run([sys.executable, gen, "target", d, t + ".tmp"], check=True)
            os.rename(t + ".tmp", t)
        head = firstline(t)
        m = re.match(r"# target: (\d+) changed, (\d+) added, (\d+) deleted", head)
        self.targetmb[n] = os.path.getsize(t) / 1048576.0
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

    def floorargv(self, n, inflight=1, attr="uid"):
        s = self.server(n)
        return [self.floor, "-n", str(inflight), s.env["LDAP_URL"], s.env["LDAP_ROOTDN"],
                s.rootpw(), BASEDN, GROUP, attr, self.targetfile(n)]

    def naiveargv(self, n):
        s = self.server(n)
        return ["/usr/bin/python3", self.naive, s.env["LDAP_URL"], s.env["LDAP_ROOTDN"],
                s.rootpw(), BASEDN, GROUP, self.targetfile(n),
                os.path.join(self.out, "naive-modify-%d.ldif" % n),
                os.path.join(self.out, "naive-add-%d.ldif" % n)]

    def config(self, server, online, name, port=None, extra=""):
        path = os.path.join(self.out, "korvane-%s.conf" % name)
        e = server.env if server else {"LDAP_HOST": "127.0.0.1", "LDAP_PORT": "389",
                                       "LDAP_ROOTDN": "cn=admin,dc=example,dc=com",
                                       "LDAP_ROOTPW": "unused"}
        if port is not None:
            e = dict(e, LDAP_PORT=str(port))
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
{extra}""".format(extra=extra, host=e["LDAP_HOST"], port=e["LDAP_PORT"], rootdn=e["LDAP_ROOTDN"],
           rootpw=e["LDAP_ROOTPW"], out=self.out, name=name, online="yes" if online else "no",
           offline="no" if online else "yes")
        # The two profiles differ only in their name and filter attribute.
        for profile, attr in (("people", "uid"), PERENTRY):
            text += """
[{profile}]
basedn: {basedn}
filter: {attr}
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
""".format(profile=profile, attr=attr, basedn=BASEDN, group=GROUP)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path

    def record(self, section, size, tool, rep, m, **extra):
        row = {"section": section, "size": size, "tool": tool, "rep": rep}
        row.update({k: v for k, v in m.items() if k != "stderr"})
        row.update(extra)
        if "filemb" not in row and size in self.targetmb:
            row["filemb"] = self.targetmb[size]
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

    def runkorvane(self, n, online, section, rep, expect, profile="people"):
        s = self.server(n)
        name = "%s-%s-%d" % (section, profile, n)
        log = os.path.join(self.out, "korvane-%s-%d.log" % (name, rep))
        argv = [self.korvane, "-c", self.config(s, online, name), "-p", profile, "-d", "1",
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

    def runfloor(self, section, n, rep, expect, sync=True, perentry=False, naive=False):
        """The tools beside korvane, against the same server: the dump, the
        floor clients (synchronous and INFLIGHT searches in flight, by uid and
        for the per-entry road by its filter attribute) and the python-ldap
        script. Each one's count of what it found is checked."""
        s = self.server(n)
        m = self.measure(s.ldapsearchargv(), s)
        self.check(m, "ldapsearch")
        self.record(section, n, "ldapsearch", rep, m)
        # Every LDIF entry but the added ones has exactly one counterpart.
        searches = n - expect["delete"] + expect["add"]
        want = "searches=%d found=%d" % (searches, searches - expect["add"])
        floors = [("floor", 1, "uid")] if sync else []
        floors.append(("floor %d" % INFLIGHT, INFLIGHT, "uid"))
        if perentry:
            floors.append(("floor %d %s" % (INFLIGHT, PERENTRY[1]), INFLIGHT, PERENTRY[1]))
        out = os.path.join(self.out, "tool.out")
        for tool, inflight, attr in floors:
            with open(out, "w") as f:
                m = self.measure(self.floorargv(n, inflight, attr), s, stdout=f)
            self.check(m, tool)
            got = open(out).read().strip()
            if got != want:
                raise RuntimeError("%s found %r, expected %r" % (tool, got, want))
            self.record(section, n, tool, rep, m)
        if naive:
            with open(out, "w") as f:
                m = self.measure(self.naiveargv(n), s, stdout=f)
            self.check(m, "naive.py")
            got = open(out).read().strip()
            want = "modify=%(modify)d add=%(add)d delete=%(delete)d" % expect
            if got != want:
                raise RuntimeError("naive.py wrote %r, expected %r" % (got, want))
            self.record(section, n, "python-ldap", rep, m)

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

    def offline(self, sizes, sidebyside, large, expect):
        """korvane offline at every size; at the sizes of sidebyside also the
        per-entry road and the tools beside it (at the large sizes without the
        synchronous floor client and the python-ldap script, which would take
        too long there)."""
        print("== offline runs: N LDIF entries against a directory of N entries", flush=True)
        try:
            # All servers run at once and the sizes alternate within each round.
            for n in sizes:
                load = self.server(n).start(self.dirfile(n), indexes=[PERENTRY[1]])
                print("  slapd started with %d entries loaded (and %s indexed) in %.1fs"
                      % (n, PERENTRY[1], load), flush=True)
            for rep in range(self.args.reps):
                for n in sizes:
                    if n in sidebyside:
                        self.runfloor("offline", n, rep, expect[n], sync=n not in large,
                                      perentry=True, naive=n not in large)
                    m = self.runkorvane(n, False, "offline", rep, expect[n])
                    self.record("offline", n, "korvane", rep, m)
                    if n in sidebyside:
                        m = self.runkorvane(n, False, "offline", rep, expect[n],
                                            profile=PERENTRY[0])
                        self.record("offline", n, "korvane per-entry", rep, m)
        finally:
            self.stopall()

    def online(self, sizes, expect):
        print("== online runs (the directory is loaded afresh for every run)", flush=True)
        try:
            for rep in range(self.args.reps):
                for n in sizes:
                    self.server(n).start(self.dirfile(n))
                    self.runfloor("online", n, rep, expect[n])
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

    # ---- online apply over a link with latency ----
    def applydata(self, n):
        """directory-N and a target that changes every entry (no additions,
        no deletions); and for the first provisioning, the people alone and
        a directory of the base entries alone."""
        gen = os.path.join(self.root, "bench", "gen.py")
        self.generate(n)
        t = os.path.join(self.data, "target-all-%d.ldif" % n)
        if not os.path.exists(t) or DATAVERSION not in firstline(t):
            subprocess.run([sys.executable, gen, "target", self.dirfile(n), t + ".tmp",
                            "--changed", "100", "--added", "0", "--deleted", "0"], check=True)
            os.rename(t + ".tmp", t)
        people = os.path.join(self.data, "people-%d.ldif" % n)
        if not os.path.exists(people) or DATAVERSION not in firstline(people):
            subprocess.run([sys.executable, gen, "people", str(n), people + ".tmp"], check=True)
            os.rename(people + ".tmp", people)
        base = os.path.join(self.data, "base.ldif")
        if not os.path.exists(base):
            subprocess.run([sys.executable, gen, "people", "0", base + ".tmp", "--with-base"],
                           check=True)
            os.rename(base + ".tmp", base)
        return t, people, base

    def startproxy(self, server):
        p = subprocess.Popen([self.proxy, "127.0.0.1", server.env["LDAP_PORT"],
                              str(self.args.delay)], stdout=subprocess.PIPE)
        port = int(p.stdout.readline())
        return p, port

    @staticmethod
    def stopproxy(p):
        if p is not None:
            p.terminate()
            p.wait()

    def ldapmodifyargv(self, server, port, path):
        return ["ldapmodify", "-x", "-c", "-H", "ldap://127.0.0.1:%d/" % port, "-D",
                server.env["LDAP_ROOTDN"], "-y", server.rootpw(), "-f", path]

    def modfile(self, n, target):
        """korvane's own offline file of the modifications: the same records
        for ldapmodify, whole and in four quarters."""
        whole = os.path.join(self.out, "apply-modify-%d.ldif" % n)
        if not os.path.exists(whole):
            s = self.server(n)
            s.start(self.dirfile(n))
            conf = self.config(s, False, "apply-offline-%d" % n)
            subprocess.run([self.korvane, "-c", conf, "-p", "people", "-f", target], check=True,
                           stdout=subprocess.DEVNULL)
            os.rename(os.path.join(self.out, "modify-apply-offline-%d.ldif" % n), whole)
            s.stop()
        records = open(whole).read().split("\n\n")
        records = [r for r in records if r.strip()]
        quarters = []
        for q in range(4):
            path = os.path.join(self.out, "apply-modify-%d.%d.ldif" % (n, q))
            with open(path, "w") as f:
                f.write("\n\n".join(records[q::4]) + "\n\n")
            quarters.append(path)
        return whole, quarters, len(records)

    def apply(self, modsizes, provsizes):
        print("== online apply on loopback and through a proxy adding %.1f ms each way "
              "(the directory is loaded afresh for every run)" % self.args.delay, flush=True)
        window = "writesinflight: %d\n"
        try:
            for n in modsizes:
                target, _, _ = self.applydata(n)
                whole, quarters, records = self.modfile(n, target)
                if records != n:
                    raise RuntimeError("offline file of %d records, expected %d" % (records, n))
                for rep in range(self.args.reps):
                    for link in ("loopback", "proxy"):
                        tools = [("korvane", ""), ("korvane writesinflight 1", window % 1),
                                 ("ldapmodify", None), ("4 x ldapmodify", None)]
                        for tool, extra in tools:
                            s = self.server(n)
                            s.start(self.dirfile(n))
                            proxy, port = (None, int(s.env["LDAP_PORT"]))
                            if link == "proxy":
                                proxy, port = self.startproxy(s)
                            try:
                                if extra is not None:
                                    m = self.applykorvane(s, port, n, target, extra,
                                                          {"modify": n, "add": 0, "delete": 0},
                                                          "apply-%s" % link)
                                elif tool == "ldapmodify":
                                    m = self.measure(self.ldapmodifyargv(s, port, whole), s)
                                else:
                                    script = " & ".join(
                                        " ".join(self.ldapmodifyargv(s, port, q)) + " >/dev/null"
                                        for q in quarters) + " & wait"
                                    m = self.measure(["sh", "-c", script], s)
                                self.check(m, tool)
                                self.record("apply-" + link, n, tool, rep, m)
                            finally:
                                self.stopproxy(proxy)
                                s.stop()
            for n in provsizes:
                _, people, base = self.applydata(n)
                for rep in range(self.args.reps):
                    for link in ("loopback", "proxy"):
                        s = self.server(n)
                        s.start(base)
                        proxy, port = (None, int(s.env["LDAP_PORT"]))
                        if link == "proxy":
                            proxy, port = self.startproxy(s)
                        try:
                            m = self.applykorvane(s, port, n, people, "",
                                                  {"modify": 0, "add": n, "delete": 0},
                                                  "provision-%s" % link)
                            self.record("provision-" + link, n, "korvane", rep, m)
                        finally:
                            self.stopproxy(proxy)
                            s.stop()
        finally:
            self.stopall()

    def applykorvane(self, s, port, n, target, extra, expect, name):
        conf = self.config(s, True, "%s-%d" % (name, n), port=port, extra=extra)
        log = os.path.join(self.out, "korvane-%s-%d.log" % (name, n))
        with open(log, "wb") as f:
            m = self.measure([self.korvane, "-c", conf, "-p", "people", "-d", "1", "-f", target],
                             s, stdout=f)
        self.check(m, "korvane (log %s)" % log)
        delta = deltas(log)
        for k, v in (("modify entries", expect["modify"]), ("add entries", expect["add"]),
                     ("delete entries", expect["delete"])):
            if delta.get(k) != v:
                raise RuntimeError("korvane %s: %s is %s, expected %d (log %s)"
                                   % (name, k, delta.get(k), v, log))
        with open(log, errors="replace") as f:
            if not re.search(r"write: +0 online transactions failed", f.read()):
                raise RuntimeError("korvane %s: online changes failed (log %s)" % (name, log))
        return m

    # ---- new entries without a round trip each; the LDIF read beside the scope read ----
    def roundtrips(self, provsizes, dumpsizes, expect):
        """First provisioning of N people into an empty subtree on loopback
        and through the delaying proxy; the offline run of N entries beside
        one ldapsearch dump of the same directory. Every row keeps the
        machine's load average (1 minute) when it started."""
        print("== first provisioning on loopback and through a proxy adding %.1f ms each way; "
              "offline runs beside one dump" % self.args.delay, flush=True)
        try:
            for rep in range(self.args.reps):
                for n in provsizes:
                    _, people, base = self.applydata(n)
                    for link in ("loopback", "proxy"):
                        s = self.server(n)
                        s.start(base)
                        proxy, port = (None, int(s.env["LDAP_PORT"]))
                        if link == "proxy":
                            proxy, port = self.startproxy(s)
                        try:
                            load = loadavg()
                            m = self.applykorvane(s, port, n, people, "",
                                                  {"modify": 0, "add": n, "delete": 0},
                                                  "firstrun-%s" % link)
                            self.record("firstrun-" + link, n, "korvane", rep, m, load=load)
                        finally:
                            self.stopproxy(proxy)
                            s.stop()
            for n in dumpsizes:
                s = self.server(n)
                s.start(self.dirfile(n))
                try:
                    for rep in range(self.args.reps):
                        load = loadavg()
                        m = self.measure(s.ldapsearchargv(), s)
                        self.check(m, "ldapsearch")
                        self.record("dumpside", n, "ldapsearch", rep, m, load=load)
                        load = loadavg()
                        m = self.runkorvane(n, False, "dumpside", rep, expect[n])
                        self.record("dumpside", n, "korvane", rep, m, load=load)
                finally:
                    s.stop()
        finally:
            self.stopall()

    # ---- large groups: a changed member list by value or replaced ----
    def groupdata(self, n):
        """directory: n + n/100 people and one group of the first n of them
        (their memberOf values as the overlay keeps them); two targets, the
        group after a night: one member out and one in, and 1% of the
        members replaced by people who were none."""
        k = max(1, n // 100)
        people = lambda i: "uid=m%d,ou=people,dc=example,dc=com" % i
        d = os.path.join(self.data, "group-directory-%d.ldif" % n)
        targets = {"1 out 1 in": (os.path.join(self.data, "group-one-%d.ldif" % n),
                                  list(range(1, n + 1))),
                   "1% changed": (os.path.join(self.data, "group-pct-%d.ldif" % n),
                                  list(range(k, n + k)))}
        if not os.path.exists(d):
            with open(d + ".tmp", "w") as f:
                f.write("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
                        "dc: example\no: example\n\n"
                        "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\n"
                        "ou: people\n\n"
                        "dn: %s\nobjectClass: organizationalUnit\nou: groups\n\n" % GROUPBASE)
                for i in range(n + k):
                    f.write("dn: %s\nobjectClass: inetOrgPerson\nuid: m%d\ncn: m%d\nsn: m%d\n%s\n"
                            % (people(i), i, i, i,
                               "memberOf: %s\n" % GROUPDN if i < n else ""))
                f.write(groupldif(people(i) for i in range(n)))
            os.rename(d + ".tmp", d)
        for path, members in targets.values():
            if not os.path.exists(path):
                with open(path + ".tmp", "w") as f:
                    f.write(groupldif(people(i) for i in members))
                os.rename(path + ".tmp", path)
        return d, {night: path for night, (path, _) in targets.items()}

    def groupconfig(self, server, online, name, byvalue):
        path = self.config(server, online, name)
        with open(path, "a") as f:
            f.write("\n[groups]\nbasedn: %s\nfilter: cn\nscope: sub\n"
                    "group: objectClass=groupOfNames\ndeleteentry: no\ndeleteattribute: no\n"
                    "modifybydeladd: no\naddentry: no\nmodifybyvalue: %s\n"
                    % (GROUPBASE, "yes" if byvalue else "no"))
        return path

    def groups(self, sizes):
        print("== large groups on slapd with the memberof overlay and a request limit of "
              "%d bytes: one modify of the member list, by value or replaced" % GROUPLIMIT,
              flush=True)
        env = {"SLAPD_MEMBEROF": "yes",
               "SLAPD_GLOBAL_EXTRA": "olcSockbufMaxIncomingAuth: %d" % GROUPLIMIT}
        try:
            for n in sizes:
                directory, targets = self.groupdata(n)
                for rep in range(self.args.reps):
                    for night, target in targets.items():
                        for byvalue in (True, False):
                            tool = "korvane %s" % ("by value" if byvalue else "replace")
                            s = self.server(n)
                            s.start(directory, extraenv=env)
                            try:
                                name = "groups-%s-%s-%d" % (
                                    "pct" if "%" in night else "one",
                                    "value" if byvalue else "replace", n)
                                # Offline first: the request as a file, and
                                # the server's time for the same reads.
                                conf = self.groupconfig(s, False, name + "-offline", byvalue)
                                read = self.measure([self.korvane, "-c", conf, "-p", "groups",
                                                     "-f", target], s)
                                self.check(read, "korvane offline (%s)" % conf)
                                modfile = os.path.join(self.out,
                                                       "modify-%s-offline.ldif" % name)
                                size = requestbytes(modfile)
                                conf = self.groupconfig(s, True, name, byvalue)
                                log = os.path.join(self.out, "korvane-%s-%d.log" % (name, rep))
                                with open(log, "wb") as f:
                                    m = self.measure([self.korvane, "-c", conf, "-p", "groups",
                                                      "-d", "1", "-f", target], s, stdout=f)
                                with open(log, errors="replace") as f:
                                    text = f.read()
                                applied = re.search(r"write: +0 online transactions failed",
                                                    text) is not None
                                if deltas(log).get("modify entries") != 1:
                                    raise RuntimeError("korvane %s: not one modified entry "
                                                       "(log %s)" % (name, log))
                                if m["status"] not in (0, 2) or (byvalue and not applied):
                                    raise RuntimeError("korvane %s failed (log %s)" % (name, log))
                                if applied:
                                    # The group now equals the target.
                                    alog = os.path.join(self.out, "korvane-%s-again.log" % name)
                                    with open(alog, "wb") as f:
                                        subprocess.run([self.korvane, "-c", conf, "-p", "groups",
                                                        "-d", "1", "-f", target], stdout=f,
                                                       check=True)
                                    if deltas(alog).get("modify entries") != 0:
                                        raise RuntimeError("korvane %s: a second run still "
                                                           "changes (log %s)" % (name, alog))
                                m["status"] = 0
                                self.record("groups " + night, n, tool, rep, m, bytes=size,
                                            applied=applied, read_slapd_cpu=read["slapd_cpu"])
                            finally:
                                s.stop()
        finally:
            self.stopall()

    # ---- section hashes ----
    def hashdata(self, n, rounds):
        """A directory of n people whose userPassword is a {PBKDF2-SHA512} hash
        of rounds rounds (as 389 Directory Server stores a cleartext), and the
        LDIF of the same people with their cleartexts, one in ten changed.
        Kept in data/ and reused."""
        d = os.path.join(self.data, "hashes-directory-%d-%d.ldif" % (n, rounds))
        t = os.path.join(self.data, "hashes-target-%d-%d.ldif" % (n, rounds))
        changed = len(range(0, n, 10))
        if os.path.exists(d) and os.path.exists(t):
            return d, t, changed
        print("generating %d {PBKDF2-SHA512} hashes of %d rounds" % (n, rounds), flush=True)
        with multiprocessing.Pool(os.cpu_count()) as pool:
            stored = pool.map(pbkdf2sha512, [(i, rounds) for i in range(n)], chunksize=64)
        base = ("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
                "dc: example\no: example\n\ndn: %s\nobjectClass: organizationalUnit\n"
                "ou: people\n\n" % BASEDN)
        person = ("dn: uid=h%07d,{base}\nobjectClass: top\nobjectClass: person\n"
                  "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\nuid: h%07d\n"
                  "cn: Hash %d\nsn: %d\nuserPassword: %s\n\n").replace("{base}", BASEDN)
        with open(d + ".tmp", "w") as f:
            f.write(base)
            for i in range(n):
                f.write(person % (i, i, i, i, stored[i]))
        with open(t + ".tmp", "w") as f:
            for i in range(n):
                f.write(person % (i, i, i, i, "pw-%d%s" % (i, "-new" if i % 10 == 0 else "")))
        os.rename(d + ".tmp", d)
        os.rename(t + ".tmp", t)
        return d, t, changed

    def hashes(self, sizes, rounds):
        cores = os.cpu_count()
        print("== stored password hashes: {PBKDF2-SHA512} of %d rounds, cleartexts in the "
              "LDIF, checked on 1 thread and on %d (hashthreads)" % (rounds, cores), flush=True)
        try:
            for n in sizes:
                directory, target, changed = self.hashdata(n, rounds)
                s = self.server(n)
                s.start(directory)
                try:
                    for rep in range(self.args.reps):
                        for threads in (1, cores):
                            name = "hashes-%d-%d" % (n, threads)
                            conf = self.config(s, False, name, extra="hashthreads: %d\n" % threads)
                            log = os.path.join(self.out, "korvane-%s-%d.log" % (name, rep))
                            load = loadavg()
                            with open(log, "wb") as f:
                                m = self.measure([self.korvane, "-c", conf, "-p", "people", "-d",
                                                  "1", "-f", target], s, stdout=f)
                            self.check(m, "korvane (log %s)" % log)
                            if deltas(log).get("modify entries") != changed:
                                raise RuntimeError("korvane %s: not %d modified entries (log %s)"
                                                   % (name, changed, log))
                            self.record("hashes", n, "korvane %d thread%s" % (
                                threads, "" if threads == 1 else "s"), rep, m, threads=threads,
                                rounds=rounds, load_before=load, load_after=loadavg())
                finally:
                    s.stop()
        finally:
            self.stopall()

    def meta(self, refsize, bigsize):
        """The sizes the targets speak of, for the report."""
        row = {"section": "meta", "size": 0, "tool": "", "rep": 0, "refsize": refsize,
               "bigsize": bigsize}
        self.results.append(row)
        with open(self.resultfile, "a") as f:
            f.write(json.dumps(row) + "\n")


def pbkdf2sha512(job):
    """The {PBKDF2-SHA512} hash of person i's password, as 389 writes it."""
    i, rounds = job
    salt = hashlib.sha256(b"salt%d" % i).digest()[:16]
    hash_ = hashlib.pbkdf2_hmac("sha512", b"pw-%d" % i, salt, rounds)
    return "{PBKDF2-SHA512}%d$%s$%s" % (rounds, base64.b64encode(salt).decode(),
                                         base64.b64encode(hash_).decode())


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def groupldif(members):
    return ("dn: %s\nobjectClass: groupOfNames\ncn: big\n" % GROUPDN
            + "".join("member: %s\n" % m for m in members) + "\n")


def berlen(n):
    """Bytes of a BER element whose content has n bytes."""
    return 1 + (1 if n < 128 else 1 + (n.bit_length() + 7) // 8) + n


def requestbytes(modfile):
    """The bytes on the wire of the modify requests of an offline file (a
    message id of one byte; the values as the file holds them)."""
    with open(modfile, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    total = 0
    for record in [r for r in text.replace("\n ", "").split("\n\n") if r.strip()]:
        lines = record.split("\n")
        dn = lines[0].split(": ", 1)[1].encode()
        mods, current = [], None
        for line in lines[2:]:
            if line == "-":
                mods.append(current)
                current = None
            elif current is None:
                op, _, attr = line.partition(": ")
                current = (attr.encode(), [])
            elif line:
                name, _, value = line.partition(":")
                if value.startswith(":"):
                    current[1].append(base64.b64decode(value[1:].strip()))
                else:
                    current[1].append(value[1:].encode())
        changes = 0
        for attr, values in mods:
            vals = berlen(sum(berlen(len(v)) for v in values))
            changes += berlen(3 + berlen(berlen(len(attr)) + vals))
        total += berlen(3 + berlen(berlen(len(dn)) + berlen(changes)))
    return total


def firstline(path):
    with open(path, errors="replace") as f:
        return f.readline()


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

    tools = ["korvane", "korvane per-entry", "floor", "floor %d" % INFLIGHT,
             "floor %d %s" % (INFLIGHT, PERENTRY[1]), "ldapsearch", "python-ldap"]
    for section in ("offline", "online"):
        s = sizes(section)
        if not s:
            continue
        lines.append("%s runs, N LDIF entries against a directory of N entries (median of the "
                     "runs; CPU = user+sys of the process; slapd = CPU time of the server "
                     "meanwhile; RSS/LDIF = peak RSS / size of the LDIF file; wall/dump = "
                     "wall time / that of the ldapsearch dump)" % section.capitalize())
        lines.append("| entries | tool | wall s | CPU s | lowest CPU s | CPU/wall | peak RSS MB "
                     "| RSS/LDIF | slapd CPU s | wall/dump |")
        lines.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in s:
            dump = rows(section, n, "ldapsearch")
            for tool in tools:
                r = rows(section, n, tool)
                if not r:
                    continue
                rss = max(x["maxrss_mb"] for x in r)
                filemb = r[0].get("filemb")
                lines.append("| %d | %s | %.2f | %.2f | %.2f | %.2f | %.1f | %s | %.2f | %s |" % (
                    n, tool, med(r, "wall"), med(r, "cpu"), low(r, "cpu"),
                    med(r, "cpu") / med(r, "wall"), rss,
                    "%.2f" % (rss / filemb) if filemb else "-", med(r, "slapd_cpu"),
                    "%.2f" % (med(r, "wall") / med(dump, "wall")) if dump else "-"))
        if section == "offline":
            # Doubling the entries: korvane's CPU time.
            for a in s:
                if 2 * a not in s:
                    continue
                ra, rb = rows(section, a, "korvane"), rows(section, 2 * a, "korvane")
                lines.append("")
                lines.append("korvane %d / %d: CPU %.2fx (lowest: %.2fx), goal <= 2.2x; wall "
                             "%.2fx" % (2 * a, a, med(rb, "cpu") / med(ra, "cpu"),
                                        low(rb, "cpu") / low(ra, "cpu"),
                                        med(rb, "wall") / med(ra, "wall")))
                lines.append("CPU ratio within each round (both sizes measured one after the "
                             "other): " + ", ".join("%.2f" % x for x in roundratios(ra, rb, "cpu")))
        lines.append("")

    lines.extend(applyreport(results, rows, sizes))
    lines.extend(groupsreport(results, rows, sizes))
    lines.extend(roundtripsreport(results, rows, sizes))
    lines.extend(hashesreport(results, rows, sizes))
    lines.extend(targets(results, rows))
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


def applyreport(results, rows, sizes):
    """Online apply on loopback and through the delaying proxy: the table and
    the goals (ratios of medians)."""
    out = []
    mods = sorted(set(sizes("apply-loopback")) | set(sizes("apply-proxy")))
    tools = ["korvane", "korvane writesinflight 1", "ldapmodify", "4 x ldapmodify"]
    if mods:
        out.append("Online apply of N modifications (every entry changed), wall s (median; "
                   "slapd CPU s in brackets)")
        out.append("| modifications | tool | loopback | proxy | proxy / loopback |")
        out.append("|---:|---|---:|---:|---:|")
        for n in mods:
            for tool in tools:
                lo, px = rows("apply-loopback", n, tool), rows("apply-proxy", n, tool)
                if not lo and not px:
                    continue
                lw = med(lo, "wall") if lo else float("nan")
                pw = med(px, "wall") if px else float("nan")
                out.append("| %d | %s | %.2f (%.2f) | %.2f (%.2f) | %.2f |" % (
                    n, tool, lw, med(lo, "slapd_cpu") if lo else float("nan"), pw,
                    med(px, "slapd_cpu") if px else float("nan"), pw / lw))
        out.append("")
        out.append("| goal | modifications | measured | limit | |")
        out.append("|---|---:|---:|---:|---|")
        for n in mods:
            k = rows("apply-loopback", n, "korvane")
            kp = rows("apply-proxy", n, "korvane")
            lm = rows("apply-loopback", n, "ldapmodify")
            pm = rows("apply-proxy", n, "ldapmodify")
            if k and kp:
                r = med(kp, "wall") / med(k, "wall")
                out.append("| korvane through the proxy / on loopback | %d | %.2f | <= 1.50 | %s |"
                           % (n, r, "met" if r <= 1.5 else "NOT MET"))
            if kp and pm:
                r = med(pm, "wall") / med(kp, "wall")
                out.append("| ldapmodify / korvane, through the proxy | %d | %.2f | >= 5.00 | %s |"
                           % (n, r, "met" if r >= 5 else "NOT MET"))
            if k and lm:
                r = med(k, "wall") / med(lm, "wall")
                out.append("| korvane / ldapmodify, loopback | %d | %.2f | <= 1.00 | %s |"
                           % (n, r, "met" if r <= 1 else "NOT MET"))
        out.append("")
    prov = sorted(set(sizes("provision-loopback")) | set(sizes("provision-proxy")))
    if prov:
        out.append("First provisioning of N entries into an empty subtree, korvane, wall s "
                   "(median)")
        out.append("| entries | loopback | proxy | proxy / loopback |")
        out.append("|---:|---:|---:|---:|")
        for n in prov:
            lo, px = rows("provision-loopback", n, "korvane"), rows("provision-proxy", n, "korvane")
            lw = med(lo, "wall") if lo else float("nan")
            pw = med(px, "wall") if px else float("nan")
            out.append("| %d | %.2f | %.2f | %.2f |" % (n, lw, pw, pw / lw))
        out.append("")
    return out


def roundtripsreport(results, rows, sizes):
    """First provisioning on loopback and through the proxy; the offline run
    beside one dump: wall s (median) with the load average when each run
    started (median), and the goals."""
    out = []
    prov = sorted(set(sizes("firstrun-loopback")) | set(sizes("firstrun-proxy")))
    if prov:
        out.append("First provisioning of N entries into an empty subtree, korvane, wall s "
                   "(median; load average at the start in brackets)")
        out.append("| entries | loopback | proxy | proxy / loopback | goal | |")
        out.append("|---:|---:|---:|---:|---:|---|")
        for n in prov:
            lo, px = rows("firstrun-loopback", n, "korvane"), rows("firstrun-proxy", n, "korvane")
            if not lo or not px:
                continue
            r = med(px, "wall") / med(lo, "wall")
            out.append("| %d | %.2f (%.2f) | %.2f (%.2f) | %.2f | <= 1.50 | %s |" % (
                n, med(lo, "wall"), med(lo, "load"), med(px, "wall"), med(px, "load"), r,
                "met" if r <= 1.5 else "NOT MET"))
        out.append("")
    dumps = sizes("dumpside")
    if dumps:
        out.append("Offline run of N LDIF entries against N entries beside one ldapsearch dump "
                   "of the scope, wall s (median; load average at the start in brackets)")
        out.append("| entries | ldapsearch dump | korvane offline | korvane / dump | goal | |")
        out.append("|---:|---:|---:|---:|---:|---|")
        for n in dumps:
            d, k = rows("dumpside", n, "ldapsearch"), rows("dumpside", n, "korvane")
            if not d or not k:
                continue
            r = med(k, "wall") / med(d, "wall")
            out.append("| %d | %.2f (%.2f) | %.2f (%.2f) | %.2f | <= 1.30 | %s |" % (
                n, med(d, "wall"), med(d, "load"), med(k, "wall"), med(k, "load"), r,
                "met" if r <= 1.3 else "NOT MET"))
        out.append("")
    return out


def groupsreport(results, rows, sizes):
    """Large groups: by value against replace, side by side; and the goals."""
    out = []
    nights = ["1 out 1 in", "1% changed"]
    tools = ["korvane by value", "korvane replace"]
    if not any(sizes("groups " + night) for night in nights):
        return out
    out.append("A group's member list changed online (slapd, memberof overlay, request "
               "limit 2 MiB): korvane's wall s, slapd CPU s over the run and over the same "
               "run's reads alone (offline), bytes of the modify request (medians)")
    out.append("| members | night | tool | request bytes | applied | korvane wall | slapd CPU "
               "| slapd CPU of the reads |")
    out.append("|---:|---|---|---:|---|---:|---:|---:|")
    for night in nights:
        for n in sizes("groups " + night):
            for tool in tools:
                r = rows("groups " + night, n, tool)
                if not r:
                    continue
                applied = all(x["applied"] for x in r)
                out.append("| %d | %s | %s | %d | %s | %.2f | %.2f | %.2f |" % (
                    n, night, tool, r[0]["bytes"], "yes" if applied else "refused",
                    med(r, "wall"), med(r, "slapd_cpu"), med(r, "read_slapd_cpu")))
    out.append("")
    out.append("| goal | measured | limit | |")
    out.append("|---|---:|---:|---|")
    v = rows("groups 1 out 1 in", 20000, "korvane by value")
    rp = rows("groups 1 out 1 in", 20000, "korvane replace")
    if v and rp:
        r = med(rp, "wall") / med(v, "wall")
        out.append("| 20,000 members, 1 out 1 in: replace wall / by-value wall | %.1f | >= 10 | %s |"
                   % (r, "met" if r >= 10 else "NOT MET"))
    for night in nights:
        v = rows("groups " + night, 100000, "korvane by value")
        if v:
            ok = all(x["applied"] for x in v) and max(x["bytes"] for x in v) <= GROUPLIMIT
            out.append("| 100,000 members, %s: applied under the 2 MiB limit | %s | yes | %s |"
                       % (night, "yes" if ok else "no", "met" if ok else "NOT MET"))
    out.append("")
    return out


def hashesreport(results, rows, sizes):
    """Stored password hashes on one thread and on every core, side by side,
    with the load of the machine beside each figure; and the goal."""
    out = []
    s = sizes("hashes")
    if not s:
        return out
    out.append("Stored password hashes: N entries whose userPassword is a {PBKDF2-SHA512} hash "
               "of %d rounds, the cleartexts in the LDIF (one in ten changed), offline; "
               "korvane's wall and CPU s on one thread and on every core (hashthreads), each run "
               "with the 1-minute load average before and after it"
               % next(r["rounds"] for r in results if r["section"] == "hashes"))
    out.append("| entries | threads | rep | wall s | CPU s | CPU/wall | load before | load after |")
    out.append("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in s:
        for r in sorted((x for x in results if x["section"] == "hashes" and x["size"] == n),
                        key=lambda x: (x["rep"], x["threads"])):
            out.append("| %d | %d | %d | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
                n, r["threads"], r["rep"], r["wall"], r["cpu"], r["cpu"] / r["wall"],
                r["load_before"], r["load_after"]))
    out.append("")
    out.append("| goal | measured | limit | |")
    out.append("|---|---:|---:|---|")
    for n in s:
        one = [x for x in results if x["section"] == "hashes" and x["size"] == n
               and x["threads"] == 1]
        many = [x for x in results if x["section"] == "hashes" and x["size"] == n
                and x["threads"] != 1]
        if not one or not many:
            continue
        cores = many[0]["threads"]
        ratio = med(one, "wall") / med(many, "wall")
        limit = 0.8 * cores
        out.append("| %d entries: one-thread wall / %d-thread wall (medians) | %.2f | >= %.1f "
                   "| %s |" % (n, cores, ratio, limit, "met" if ratio >= limit else "NOT MET"))
    out.append("")
    return out


def targets(results, rows):
    """The speed and memory targets, each marked met or not met (ratios of the
    medians of the same run)."""
    meta = [r for r in results if r["section"] == "meta"]
    if not meta:
        return []
    ref, big = meta[-1]["refsize"], meta[-1]["bigsize"]
    out = ["Targets (ratios of median wall times of this run)",
           "| target | entries | measured | limit | |", "|---|---:|---:|---:|---|"]

    def wall(size, tool, section="offline"):
        r = rows(section, size, tool)
        return med(r, "wall") if r else None

    def line(what, size, value, limit, atmost=True):
        if value is None:
            out.append("| %s | %d | not measured | %s | - |" % (what, size, limit))
            return
        met = value <= limit if atmost else value >= limit
        out.append("| %s | %d | %.2f | %s %.2f | %s |" % (what, size, value,
                                                          "<=" if atmost else ">=", limit,
                                                          "met" if met else "NOT MET"))

    def ratio(a, b):
        return a / b if a is not None and b else None

    kv, dump = wall(ref, "korvane"), wall(ref, "ldapsearch")
    line("korvane offline (uid) wall / ldapsearch dump wall", ref, ratio(kv, dump), 2.5)
    line("python-ldap script wall / korvane offline wall", ref,
         ratio(wall(ref, "python-ldap"), kv), 5.0, atmost=False)
    floor = "floor %d %s" % (INFLIGHT, PERENTRY[1])
    for n in sorted({r["size"] for r in results if r["section"] == "offline"
                     and r["tool"] == "korvane per-entry"}):
        f, d = wall(n, floor), wall(n, "ldapsearch")
        line("per-entry road wall / (%s wall + dump wall)" % floor, n,
             ratio(wall(n, "korvane per-entry"), (f + d) if f and d else None), 1.2)
    kb = wall(big, "korvane")
    line("korvane offline wall, %d / %d entries" % (big, ref), big, ratio(kb, kv),
         1.1 * big / ref)
    for section, tool in (("offline", "korvane"), ("offline", "korvane per-entry"),
                          ("online", "korvane")):
        for n in sorted({r["size"] for r in results if r["section"] == section
                         and r["tool"] == tool}):
            r = rows(section, n, tool)
            rss = max(x["maxrss_mb"] for x in r)
            filemb = r[0].get("filemb")
            line("%s %s: peak RSS / LDIF file size" % (tool, section), n,
                 rss / filemb if filemb else None, 3.0)
    out.append("")
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    p.add_argument("--only", default="reader,compare,whole,instr")
    p.add_argument("--sizes", help="whole-run sizes to measure, e.g. 10000,100000 "
                   "(default: 10000,100000,1000000)")
    p.add_argument("--report", action="store_true", help="only print the tables of WORK")
    p.add_argument("--applysizes", default="5000,20000",
                   help="modifications applied online in section apply")
    p.add_argument("--provisionsizes", default="100000",
                   help="entries of the first provisioning in section apply")
    p.add_argument("--groupsizes", default="1000,20000,100000",
                   help="members of the group in section groups")
    p.add_argument("--firstsizes", default="20000",
                   help="entries of the first provisioning in section roundtrips")
    p.add_argument("--dumpsizes", default="100000",
                   help="entries of the offline run beside one dump in section roundtrips")
    p.add_argument("--hashsizes", default="10000",
                   help="entries with stored {PBKDF2-SHA512} hashes in section hashes")
    p.add_argument("--hashrounds", type=int, default=10000,
                   help="PBKDF2 rounds of those hashes (389 Directory Server's default)")
    p.add_argument("--delay", type=float, default=1.0,
                   help="milliseconds the proxy adds in each direction (section apply)")
    args = p.parse_args()
    if args.report:
        with open(os.path.join(args.work, "results.jsonl")) as f:
            print(report([json.loads(l) for l in f]))
        return 0

    only = set(args.only.split(","))
    # wholesizes: korvane and every tool beside it; the large ones without the
    # slow tools and without online runs. refsize and bigsize: the sizes the
    # targets speak of (the linear target allows 1.1 x their ratio).
    if args.quick:
        readsizes, cmpsizes, wholesizes = [2000, 4000], [2000, 4000], [1000, 2000, 20000]
        large, refsize, bigsize = {20000}, 2000, 20000
    else:
        readsizes, cmpsizes = [100000, 200000], [100000, 200000]
        wholesizes = [10000, 100000, 1000000]
        large, refsize, bigsize = {1000000}, 100000, 1000000
    if args.sizes:
        wholesizes = [int(s) for s in args.sizes.split(",")]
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
        dumpsizes = ([int(x) for x in args.dumpsizes.split(",") if x]
                     if "roundtrips" in only else [])
        for n in sorted(set(readsizes + cmpsizes + wholesizes + dumpsizes
                            + ((instrread + instrcmp) if "instr" in only else []))):
            print("generating %d entries" % n, flush=True)
            expect[n] = b.generate(n)
        if readsizes:
            b.reader(readsizes)
        if wholesizes:
            b.meta(refsize, bigsize)
        if cmpsizes or wholesizes:
            b.offline(sorted(set(cmpsizes + wholesizes)), set(wholesizes), large, expect)
        if wholesizes:
            b.online([n for n in wholesizes if n not in large], expect)
        if "instr" in only:
            b.instructions(instrread, instrcmp, expect)
        if "groups" in only:
            b.groups([int(x) for x in args.groupsizes.split(",") if x])
        if "roundtrips" in only:
            b.roundtrips([int(x) for x in args.firstsizes.split(",") if x], dumpsizes, expect)
        if "apply" in only:
            b.apply([int(x) for x in args.applysizes.split(",") if x],
                    [int(x) for x in args.provisionsizes.split(",") if x])
        if "hashes" in only:
            b.hashes([int(x) for x in args.hashsizes.split(",") if x], args.hashrounds)
    finally:
        b.stopall()
    print()
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print()
    print(report(b.results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
