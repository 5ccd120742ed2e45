/*
 * Counts a change list by kind of change, turns the counts into fixed-width lines, and judges the
 * list against the profile's deletion limit. Each count is one pass over the entries that leaves
 * them as they are, and the functions that log work from such a count. No state is kept between
 * calls. The deletion guard only returns its verdict: holding the changes back is left to its
 * caller.
 */
#include "ldapstat.h"

#include <cstdio>

#include "ldaplog.h"

deltacounts ldifdeltacount(const changelist& changes)
{
    deltacounts n;
    for (const deltaentry& e : changes.entries) {
        switch (e.changetype) {
            case CHANGE_MODIFY:
                ++n.modentries;
                for (std::size_t i = 0; i < e.mods.size(); ++i) {
                    const deltamod m = e.mods[i];
                    // An attribute changed by value is one replaced
                    // attribute, whether it has one part or two.
                    if (m.byvalue) {
                        // A mod is passed over when the one just before it is also by value and
                        // names the same attribute, ignoring ASCII case. So a delete part followed
                        // by an add part of "member" gives modreplace 1, and neither moddelete nor
                        // modadd grows. The parts must be neighbours: with another attribute
                        // between them they would count as two.
                        const bool second = i > 0 && e.mods[i - 1].byvalue &&
                                            asciiequal(e.mods[i - 1].attr, m.attr);
                        if (!second) ++n.modreplace;
                    } else if (m.modop == MOD_REPLACE)
                        ++n.modreplace;
                    else if (m.modop == MOD_ADD)
                        ++n.modadd;
                    else if (m.modop == MOD_DELETE)
                        ++n.moddelete;
                }
                break;
            case CHANGE_ADD:
                ++n.addentries;
                n.addattrs += static_cast<unsigned>(e.mods.size());
                break;
            case CHANGE_DELETE:
                ++n.delentries;
                break;
            case CHANGE_RENAME:
                ++n.renames;
                break;
            default:
                break;
        }
    }
    return n;
}

std::vector<std::string> ldifdeltalines(const deltacounts& n)
{
    // The order here is the order of the output. The renames must stay last, because the shorter
    // output is made by stopping after seven rows, even when the count of renames is not zero.
    const struct {
        unsigned count;
        const char* words;
    } rows[] = {
        {n.modentries, "modify    entries"}, {n.modreplace, "- replace attributes"},
        {n.modadd, "- add     attributes"},  {n.moddelete, "- delete  attributes"},
        {n.addentries, "add       entries"}, {n.addattrs, "- add     attributes"},
        {n.delentries, "delete    entries"}, {n.renames, "rename    entries"},
    };
    // Scripts read the first seven lines: the eighth only comes with renames.
    const std::size_t shown = n.renameline ? 8 : 7;
    std::vector<std::string> lines;
    lines.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        // The longest line has 39 characters: 8 for the prefix, 10 for the number, a space and 20
        // for the words. Much longer words would be cut at the buffer's end.
        char buf[64];
        std::snprintf(buf, sizeof buf, "delta:  %10u %s", rows[i].count, rows[i].words);
        lines.emplace_back(buf);
    }
    return lines;
}

deltacounts ldifdeltastat(const changelist& changes, bool renames)
{
    deltacounts n = ldifdeltacount(changes);
    // Must be set before the lines are made. The returned counts carry it too, so lines made from
    // them later are the same.
    n.renameline = renames;
    for (const std::string& line : ldifdeltalines(n)) ldiflog(1, "%s", line.c_str());
    return n;
}

bool ldifdeletionsallowed(const changelist& changes, std::size_t inscope, const profilerules& rules)
{
    const std::optional<deletelimit>& limit = rules.maxdelete();
    if (!limit) return true;
    // Reaching the limit is allowed, only going over it is not. With 5% of 200 entries, 10
    // deletions compare 1000 > 1000 and pass, while 11 compare 1100 > 1000 and are refused. With
    // no entries in scope, a percentage refuses even one deletion.
    std::uint64_t deletions = 0;
    for (const deltaentry& e : changes.entries)
        if (e.changetype == CHANGE_DELETE) ++deletions;
    // A percentage is compared without rounding: deletions / inscope > value / 100.
    const bool exceeded =
        limit->percent ? deletions * 100 > limit->value * inscope : deletions > limit->value;
    if (!exceeded) return true;
    if (limit->percent)
        ldiflog(0,
                "error: %llu entry deletions exceed maxdelete %llu%% of %llu entries in scope, "
                "nothing applied online",
                static_cast<unsigned long long>(deletions),
                static_cast<unsigned long long>(limit->value),
                static_cast<unsigned long long>(inscope));
    else
        ldiflog(0, "error: %llu entry deletions exceed maxdelete %llu, nothing applied online",
                static_cast<unsigned long long>(deletions),
                static_cast<unsigned long long>(limit->value));
    return false;
}

passwordcounts ldifpasswordcount(const changelist& changes, const attrset& passwords)
{
    passwordcounts n;
    for (const deltaentry& e : changes.entries) {
        if (e.changetype != CHANGE_MODIFY) continue;
        // Kept per entry, so two deleted password attributes in one entry count once. An entry
        // that deletes one and replaces another counts on both sides; a plain add counts on
        // neither.
        bool deleted = false, replaced = false;
        for (const deltamod& m : e.mods) {
            if (!passwords.contains(ldifattrtype(m.attr))) continue;
            deleted = deleted || m.modop == MOD_DELETE;
            replaced = replaced || m.modop == MOD_REPLACE;
        }
        n.deleted += deleted ? 1 : 0;
        n.replaced += replaced ? 1 : 0;
    }
    return n;
}

void ldifpasswordwarning(const changelist& changes, const attrset& passwords)
{
    const passwordcounts n = ldifpasswordcount(changes, passwords);
    // The two warnings are independent and may include the same entry, so their numbers do not add
    // up to a number of entries.
    if (n.deleted != 0)
        ldiflog(0, "warning: dry run: %u entries would lose a password attribute (delete)",
                n.deleted);
    if (n.replaced != 0)
        ldiflog(0, "warning: dry run: %u entries would get another password (replace)", n.replaced);
}
