#include "ldapdecision.h"

namespace {

passonedecision ask(passonefact fact)
{
    return {passoneoutcome::add, fact};
}

// The entry holding the filter value stands elsewhere.
passonedecision foundelsewhere(const passonefacts& f)
{
    if (!f.confirmed) return ask(passonefact::confirmed);
    if (*f.confirmed) return {passoneoutcome::confirmedsame};
    if (!f.moveentry && !f.deleteentry) return {passoneoutcome::movedignored};
    // What stands at the LDIF DN decides the order: the renames (and the
    // additions of moved entries) are planned once every entry is looked up.
    if (!f.occupied) return ask(passonefact::occupied);
    if (f.moveentry) return {passoneoutcome::rename};
    return {*f.occupied ? passoneoutcome::moveafterfree : passoneoutcome::movebyaddition};
}

// No entry holds the filter value.
passonedecision notfound(const passonefacts& f)
{
    if (!f.deleteentry && !f.moveentry) return {passoneoutcome::addanyway};
    if (!f.occupied) return ask(passonefact::occupied);
    if (!*f.occupied) return {passoneoutcome::add};
    // Not the profile's entry (a group that matches nothing would otherwise
    // replace every entry, every night).
    if (!f.ingroup) return ask(passonefact::ingroup);
    if (!*f.ingroup) return {passoneoutcome::outsidegroup};
    // Another LDIF entry's entry: never handed to this one.
    if (!f.claimed) return ask(passonefact::claimed);
    if (*f.claimed) return {passoneoutcome::afterfree};
    return {f.moveentry ? passoneoutcome::comparethere : passoneoutcome::replace};
}

}  // namespace

passonedecision ldifpassonedecide(const passonefacts& f)
{
    if (f.settled) return {passoneoutcome::settled};
    if (f.found == 0) return notfound(f);
    if (f.samedn) return {passoneoutcome::compare};
    return foundelsewhere(f);
}
