#include "ldapstat.h"

#include "ldaplog.h"

void ldifdeltastat(const changelist& changes)
{
    unsigned modentries = 0, modreplace = 0, modadd = 0, moddelete = 0;
    unsigned addentries = 0, addattrs = 0, delentries = 0;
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
            default:
                break;
        }
    }
    ldiflog(1, "delta:  %10u modify    entries", modentries);
    ldiflog(1, "delta:  %10u - replace attributes", modreplace);
    ldiflog(1, "delta:  %10u - add     attributes", modadd);
    ldiflog(1, "delta:  %10u - delete  attributes", moddelete);
    ldiflog(1, "delta:  %10u add       entries", addentries);
    ldiflog(1, "delta:  %10u - add     attributes", addattrs);
    ldiflog(1, "delta:  %10u delete    entries", delentries);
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
