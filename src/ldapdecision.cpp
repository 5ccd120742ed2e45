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
    if (!f.moveentry)
        return {f.deleteentry ? passoneoutcome::movebyaddition : passoneoutcome::movedignored};
    // Another LDIF entry's DN is that entry's own: it stays.
    if (!f.namedelsewhere) return ask(passonefact::namedelsewhere);
    if (*f.namedelsewhere) return {passoneoutcome::namedelsewhere};
    if (!f.occupied) return ask(passonefact::occupied);
    return {*f.occupied ? passoneoutcome::moveblocked : passoneoutcome::rename};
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
