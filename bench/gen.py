#!/usr/bin/env python3
"""Deterministic LDIF data for the korvane benchmarks.

  gen.py people N OUT [--seed S] [--with-base]
      N inetOrgPerson-like entries uid=uNNNNNNN,ou=people,dc=example,dc=com.
      --with-base puts dc=example,dc=com and ou=people,dc=example,dc=com in
      front (for loading a directory with slapadd).
  gen.py target IN OUT [--seed S] [--changed P] [--added P] [--deleted P]
      Reads the people entries of IN (an LDIF written by "people") and writes
      them with P percent changed, added and deleted (defaults 1, 0.5, 0.5).
      Entries of IN without a uid (the base and ou entries) are left out.

Every entry has uid, cn, sn, givenName, mail, telephoneNumber and usually a
description; about 3% carry their cn as base64 UTF-8 (cn::), 2% a small
jpegPhoto (base64, folded), 10% a long description folded at 76 columns.
uid and telephoneNumber are unique per entry (also under telephoneNumberMatch,
which ignores spaces) and the target never changes them, so either one finds
each LDIF entry's counterpart. The same arguments always give the same bytes;
the first line of every file names VERSION, which changes whenever the bytes do.
"""
import argparse
import base64
import random
import sys

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=people," + SUFFIX
WIDTH = 76
VERSION = "data version 2"
AREAS = ["30", "40", "69", "89"]

GIVEN = ["Anna", "Bernd", "Clara", "David", "Elena", "Felix", "Greta", "Hugo", "Ines", "Jonas",
         "Karla", "Lukas", "Maria", "Nils", "Olga", "Paul", "Rosa", "Simon", "Tara", "Ulrich",
         "Vera", "Walter", "Xenia", "Yusuf", "Zoe"]
SURNAMES = ["Adler", "Becker", "Conrad", "Dietrich", "Engel", "Fischer", "Graf", "Hoffmann",
            "Jansen", "Keller", "Lang", "Meyer", "Neumann", "Otto", "Peters", "Richter",
            "Schulz", "Thomas", "Vogel", "Wagner", "Weber", "Zimmermann"]
ACCENTED_GIVEN = ["José", "Zoë", "Agnès", "Jörg", "Łukasz", "Søren", "Inês", "Ørjan"]
ACCENTED_SURNAMES = ["García", "Müller", "Dvořák", "Åström", "Nuñez", "Çelik", "Straße"]
WORDS = ["account", "billing", "cloud", "data", "engineering", "finance", "support", "legal",
         "marketing", "network", "operations", "platform", "research", "sales", "security",
         "storage", "team", "lead", "remote", "office", "berlin", "lyon", "oslo", "porto"]


def fold(line):
    """One LDIF line folded at WIDTH columns (continuations begin with a blank)."""
    if len(line) <= WIDTH:
        return line + "\n"
    out = [line[:WIDTH]]
    rest = line[WIDTH:]
    while rest:
        out.append(" " + rest[:WIDTH - 1])
        rest = rest[WIDTH - 1:]
    return "\n".join(out) + "\n"


def attrline(name, value):
    """name: value, or name:: base64 when the value is not plain ASCII text."""
    if isinstance(value, bytes):
        return fold(name + ":: " + base64.b64encode(value).decode("ascii"))
    try:
        value.encode("ascii")
        safe = not value.startswith((" ", ":", "<")) and not value.endswith(" ")
    except UnicodeEncodeError:
        safe = False
    if safe:
        return fold(name + ": " + value)
    return fold(name + ":: " + base64.b64encode(value.encode("utf-8")).decode("ascii"))


def person(i, rng):
    """The attributes of person i as a list of (name, value), value str or bytes."""
    uid = "u%07d" % i
    accented = rng.random() < 0.03
    if accented:
        given = rng.choice(ACCENTED_GIVEN)
        sn = rng.choice(ACCENTED_SURNAMES)
    else:
        given = rng.choice(GIVEN)
        sn = rng.choice(SURNAMES)
    attrs = [("objectClass", "top"), ("objectClass", "person"),
             ("objectClass", "organizationalPerson"), ("objectClass", "inetOrgPerson"),
             ("uid", uid), ("cn", "%s %s" % (given, sn)), ("sn", sn), ("givenName", given),
             ("mail", "%s.%s.%d@example.com" % (ascii_only(given), ascii_only(sn), i)),
             # Digits of fixed width drawn from i: unique for i below 10^8.
             ("telephoneNumber", "+49 %s %04d %04d" % (rng.choice(AREAS), i // 10000 % 10000,
                                                        i % 10000))]
    r = rng.random()
    if r < 0.10:
        words = [rng.choice(WORDS) for _ in range(rng.randrange(30, 60))]
        attrs.append(("description", " ".join(words)))
    elif r < 0.85:
        attrs.append(("description", " ".join(rng.choice(WORDS) for _ in range(3))))
    if rng.random() < 0.02:
        size = rng.randrange(200, 600)
        attrs.append(("jpegPhoto", bytes(rng.randrange(256) for _ in range(size))))
    return "uid=%s,%s" % (uid, PEOPLE), attrs


def ascii_only(text):
    return "".join(c if c.isascii() else "x" for c in text).lower()


def write_entry(out, dn, attrs):
    out.write(attrline("dn", dn))
    for name, value in attrs:
        out.write(attrline(name, value))
    out.write("\n")


def cmd_people(args):
    rng = random.Random(args.seed)
    with open(args.out, "w", encoding="ascii", newline="\n") as out:
        out.write("# %d generated people, seed %d, %s\n\n" % (args.n, args.seed, VERSION))
        if args.with_base:
            write_entry(out, SUFFIX, [("objectClass", "dcObject"),
                                      ("objectClass", "organization"),
                                      ("dc", "example"), ("o", "example")])
            write_entry(out, PEOPLE, [("objectClass", "organizationalUnit"), ("ou", "people")])
        for i in range(args.n):
            dn, attrs = person(i, rng)
            write_entry(out, dn, attrs)


def read_entries(path):
    """The entries of an LDIF file, one after the other, each as its logical
    lines (folded lines joined, comments left out). Streams: a directory of a
    million entries is never held in memory."""
    lines = []
    with open(path, encoding="ascii") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if raw == "":
                if lines:
                    yield lines
                lines = []
            elif raw.startswith("#"):
                continue
            elif raw.startswith(" ") and lines:
                lines[-1] += raw[1:]
            else:
                lines.append(raw)
    if lines:
        yield lines


def uidof(lines):
    """The uid of an entry, or None (the base and ou entries have none)."""
    for line in lines:
        if line.startswith("uid: "):
            return line[5:]
    return None


def cmd_target(args):
    rng = random.Random(args.seed ^ 0x5eed)
    # First pass: how many people and the highest uid number; second pass writes.
    n = 0
    maxuid = -1
    for lines in read_entries(args.inp):
        uid = uidof(lines)
        if uid is not None:
            n += 1
            maxuid = max(maxuid, int(uid[1:]))
    nchanged = round(n * args.changed / 100)
    nadded = round(n * args.added / 100)
    ndeleted = round(n * args.deleted / 100)
    picked = rng.sample(range(n), nchanged + ndeleted)
    changed = set(picked[:nchanged])
    deleted = set(picked[nchanged:])
    with open(args.out, "w", encoding="ascii", newline="\n") as out:
        out.write("# target: %d changed, %d added, %d deleted of %d, %s\n\n"
                  % (nchanged, nadded, ndeleted, n, VERSION))
        k = -1
        for lines in read_entries(args.inp):
            if uidof(lines) is None:
                continue
            k += 1
            if k in deleted:
                continue
            if k in changed:
                lines = change(lines, k, rng)
            for line in lines:
                out.write(fold(line))
            out.write("\n")
        prng = random.Random(args.seed + 1)
        for j in range(nadded):
            dn, attrs = person(maxuid + 1 + j, prng)
            write_entry(out, dn, attrs)


def change(lines, k, rng):
    """One of four kinds of change: replace, add, delete an attribute, or two at
    once. uid and telephoneNumber stay: the profiles search by them."""
    kind = k % 4
    out = list(lines)
    if kind in (0, 3):
        out = [("mail: changed.%d.%04d@example.org" % (k, rng.randrange(10000)))
               if l.startswith("mail:") else l for l in out]
    if kind in (1, 3):
        out.append("title: changed title %d" % k)
    if kind == 2:
        without = [l for l in out if not l.lower().startswith("description:")]
        if len(without) == len(out):
            without.append("description: added in target")
        out = without
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("people")
    a.add_argument("n", type=int)
    a.add_argument("out")
    a.add_argument("--seed", type=int, default=1)
    a.add_argument("--with-base", action="store_true")
    t = sub.add_parser("target")
    t.add_argument("inp")
    t.add_argument("out")
    t.add_argument("--seed", type=int, default=1)
    t.add_argument("--changed", type=float, default=1.0)
    t.add_argument("--added", type=float, default=0.5)
    t.add_argument("--deleted", type=float, default=0.5)
    args = p.parse_args()
    if args.cmd == "people":
        cmd_people(args)
    else:
        cmd_target(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
