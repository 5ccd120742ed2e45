#include "ldapstat.h"

#include "ldaplog.h"

deltacounts ldifdeltacount(const changelist& changes)
{
    deltacounts n;
    auto& [modentries, modreplace, modadd, moddelete, addentries, addattrs, delentries, renames] =
        n;
    for (const deltaentry& e : changes.entries) {
        switch (e.changetype) {
            case CHANGE_MODIFY:
                ++modentries;
                for (const deltamod& m : e.mods) {
                    if (m.modop == MOD_REPLACE)
                        ++modreplace;
                    else if (m.modop == MOD_ADD)
                        ++modadd;
                    else if (m.modop == MOD_DELETE)
                        ++moddelete;
                }
                break;
            case CHANGE_ADD:
                ++addentries;
                addattrs += static_cast<unsigned>(e.mods.size());
                break;
            case CHANGE_DELETE:
                ++delentries;
                break;
            case CHANGE_RENAME:
                ++renames;
                break;
            default:
                break;
        }
    }
    return n;
}

deltacounts ldifdeltastat(const changelist& changes, bool renames)
{
    const deltacounts n = ldifdeltacount(changes);
    ldiflog(1, "delta:  %10u modify    entries", n.modentries);
    ldiflog(1, "delta:  %10u - replace attributes", n.modreplace);
    ldiflog(1, "delta:  %10u - add     attributes", n.modadd);
    ldiflog(1, "delta:  %10u - delete  attributes", n.moddelete);
    ldiflog(1, "delta:  %10u add       entries", n.addentries);
    ldiflog(1, "delta:  %10u - add     attributes", n.addattrs);
    ldiflog(1, "delta:  %10u delete    entries", n.delentries);
    // Scripts read the seven lines above: this one only comes with renames.
    if (renames) ldiflog(1, "delta:  %10u rename    entries", n.renames);
    return n;
}

bool ldifdeletionsallowed(const changelist& changes, std::size_t inscope, const profilerules& rules)
{
    const std::optional<deletelimit>& limit = rules.maxdelete();
    if (!limit) return true;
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
