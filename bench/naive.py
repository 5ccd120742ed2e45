#!/usr/bin/env python3
"""The same job as korvane's offline run, written the way a user would write
it with python-ldap: search each LDIF entry by uid, compare with
ldap.modlist, write the changes as LDIF.

  naive.py URL BINDDN PASSWORDFILE BASE GROUP LDIFFILE MODFILE ADDFILE

Reads LDIFFILE with ldif.LDIFRecordList, searches BASE (subtree) for
(&(GROUP)(uid=value)) once per entry, writes ldap.modlist.modifyModlist of the
entry found to MODFILE and ldap.modlist.addModlist of an entry not found to
ADDFILE (ldif.LDIFWriter), then lists the entries of BASE with one subtree
search and writes a delete record for each that no LDIF entry found. Prints
the numbers of modify, add and delete records.
"""
import sys

import ldap
import ldap.filter
import ldap.modlist
import ldif


def main():
    if len(sys.argv) != 9:
        print(__doc__, file=sys.stderr)
        return 2
    url, binddn, pwfile, base, group, ldiffile, modfile, addfile = sys.argv[1:]
    with open(pwfile) as f:
        password = f.read()

    conn = ldap.initialize(url)
    conn.protocol_version = ldap.VERSION3
    conn.simple_bind_s(binddn, password)

    with open(ldiffile, "rb") as f:
        records = ldif.LDIFRecordList(f)
        records.parse()

    seen = set()
    counts = {"modify": 0, "add": 0, "delete": 0}
    with open(modfile, "w") as mf, open(addfile, "w") as af:
        mods = ldif.LDIFWriter(mf)
        adds = ldif.LDIFWriter(af)
        for dn, entry in records.all_records:
            uid = entry.get("uid", [None])[0]
            if uid is None:
                continue
            filt = ldap.filter.filter_format("(&(%s)(uid=%s))", [group, uid.decode("utf-8")])
            found = conn.search_s(base, ldap.SCOPE_SUBTREE, filt)
            if found:
                olddn, old = found[0]
                seen.add(olddn.lower())
                modlist = ldap.modlist.modifyModlist(old, entry)
                if modlist:
                    mods.unparse(olddn, modlist)
                    counts["modify"] += 1
            else:
                adds.unparse(dn, ldap.modlist.addModlist(entry))
                counts["add"] += 1
        for dn, _ in conn.search_s(base, ldap.SCOPE_SUBTREE, "(%s)" % group, ["1.1"]):
            if dn.lower() not in seen:
                mods.unparse(dn, {"changetype": [b"delete"]})
                counts["delete"] += 1
    conn.unbind_s()
    print("modify=%(modify)d add=%(add)d delete=%(delete)d" % counts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
