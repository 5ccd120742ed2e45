/*
 * Reduces a change list to a readable plan without applying anything. ldifreview turns each entry
 * into its operation, its DNs and a count of values per attribute; ldifreviewline renders one such
 * record as text, and ldifreviewlog sends those texts to the log. Attribute values are counted,
 * not copied, so the records hold names, DNs and numbers only.
 */
#include "ldapreview.h"

#include <unordered_map>

#include "ldaplog.h"
#include "ldaptext.h"

std::vector<reviewentry> ldifreview(const changelist& changes)
{
    std::vector<reviewentry> plan;
    plan.reserve(changes.entries.size());
    for (const deltaentry& e : changes.entries) {
        reviewentry p;
        p.dn = e.dn;
        switch (e.changetype) {
            case CHANGE_MODIFY:
                p.op = "modify";
                break;
            case CHANGE_ADD:
                p.op = "add";
                break;
            case CHANGE_DELETE:
                p.op = "delete";
                break;
            case CHANGE_RENAME:
                p.op = "rename";
                p.newdn = e.newdn;
                break;
            default:
                // This continues the loop over the entries, so a change of any other type leaves
                // no record in the plan.
                continue;
        }
        // One record per attribute name (ignoring case), in order of first
        // change, whatever the operations on it.
        std::unordered_map<std::string, std::size_t, foldhash, foldequal> byname;
        for (const deltamod& m : e.mods) {
            // The map holds positions in p.attrs, since pointers into the vector would break when
            // it grows; emplace keeps the first position when a name comes again.
            auto [it, fresh] = byname.emplace(m.attr, p.attrs.size());
            if (fresh) p.attrs.push_back({m.attr});
            reviewattr& a = p.attrs[it->second];
            const auto n = static_cast<unsigned>(m.values.size());
            // In an added entry every value counts as added, whatever its modop says.
            if (e.changetype == CHANGE_ADD || m.modop == MOD_ADD)
                a.added += n;
            else if (m.modop == MOD_REPLACE)
                a.replaced += n;
            else if (m.modop == MOD_DELETE)
                a.deleted += n;
        }
        plan.push_back(std::move(p));
    }
    return plan;
}

std::string ldifreviewline(const reviewentry& entry)
{
    std::string line = entry.op + " " + entry.dn;
    if (entry.op == "rename") return line + " -> " + entry.newdn;
    const char* sep = ": ";
    for (const reviewattr& a : entry.attrs) {
        line += sep;
        sep = ", ";
        line += a.name;
        // A single value replaced or added is the attribute's change itself;
        // anything else shows its counts.
        const bool plain = a.deleted == 0 && a.replaced + a.added <= 1;
        // One replaced value gives "mail" alone, three give "mail =3"; one deleted always shows,
        // as "mail -1".
        if (plain) continue;
        if (a.replaced != 0) line += " =" + std::to_string(a.replaced);
        if (a.deleted != 0) line += " -" + std::to_string(a.deleted);
        if (a.added != 0) line += " +" + std::to_string(a.added);
    }
    return line;
}

void ldifreviewlog(const std::vector<reviewentry>& plan)
{
    for (const reviewentry& p : plan) ldiflog(1, "plan: %s", ldifreviewline(p).c_str());
}
