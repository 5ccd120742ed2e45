// The review of a dry run: one short line per changed entry (what happens
// to it and to which attributes, without values), so that a night can be
// read before it is let run.
#pragma once

#include <string>
#include <vector>

#include "ldapcmp.h"

// What one change does to one attribute: values replaced, added, deleted.
struct reviewattr {
    std::string name;
    unsigned replaced = 0;
    unsigned added = 0;
    unsigned deleted = 0;
};

// One changed entry: "modify", "add", "delete" or "rename"; a rename's DN
// before and after it.
struct reviewentry {
    std::string op;
    std::string dn;
    std::string newdn;  // renames only
    std::vector<reviewattr> attrs;
};

// The plan of a change list, in its order.
std::vector<reviewentry> ldifreview(const changelist& changes);
// The text of one plan line: "modify <DN>: mail, member -1 +1", "add <DN>:
// cn, sn, objectClass =3", "delete <DN>", "rename <DN> -> <new DN>". A
// count is shown where one value does not say it all.
std::string ldifreviewline(const reviewentry& entry);
// Logs every plan line at level 1, each after "plan: ".
void ldifreviewlog(const std::vector<reviewentry>& plan);
