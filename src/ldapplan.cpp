/*
 * Turns the change list into requests ready to send and decides which changes may be in flight
 * together. ldifplanchanges walks the list once, passes over records that are not sent, and gives
 * each of the others its DN keys and its first request. Apart from the plan, writeorder counts the
 * unanswered changes at a DN and below it. Its user asks clear first, calls enter when a change is
 * sent, and calls leave with the same shape once it is answered.
 */
#include "ldapplan.h"

#include <ldap.h>

#include "ldapdn.h"
#include "ldapschema.h"

namespace {

// The DNs above a key, nearest first.
template <typename F>
void eachancestor(std::string_view key, F&& f)
{
    for (std::string_view p = ldifparentdn(key); !p.empty(); p = ldifparentdn(p)) f(p);
}

}  // namespace

int writeorder::count(const counts& m, std::string_view key)
{
    const auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

void writeorder::add(counts& m, std::string_view key, int by)
{
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::string(key), 0).first;
    it->second += by;
    // Only DNs with changes in flight stay: the index is as large as the
    // window, not as the run.
    if (it->second == 0) m.erase(it);
}

// With a change to ou=a,dc=x in flight, at_ holds 1 for ou=a,dc=x and below_ holds 1 for dc=x. A
// change to cn=b,ou=a,dc=x waits because its parent is in at_, and one to dc=x waits because of
// below_. One to ou=c,dc=x may go: ancestors are looked up in at_ alone, so siblings do not block
// each other.
bool writeorder::clear(const changeshape& c) const
{
    if (c.removal ? others_ != 0 : removals_ != 0) return false;
    for (const std::string& k : c.keys) {
        if (count(at_, k) != 0 || count(below_, k) != 0) return false;
        bool above = false;
        eachancestor(k, [&](std::string_view p) { above = above || count(at_, p) != 0; });
        if (above) return false;
    }
    return true;
}

void writeorder::enter(const changeshape& c)
{
    ++(c.removal ? removals_ : others_);
    for (const std::string& k : c.keys) {
        add(at_, k, 1);
        eachancestor(k, [&](std::string_view p) { add(below_, p, 1); });
    }
}

// The keys must be those given to enter: a count taken below zero stays in the index and, being
// nonzero, blocks later changes there.
void writeorder::leave(const changeshape& c)
{
    --(c.removal ? removals_ : others_);
    for (const std::string& k : c.keys) {
        add(at_, k, -1);
        eachancestor(k, [&](std::string_view p) { add(below_, p, -1); });
    }
}

bool ldifchangesent(const deltaentry& e)
{
    return e.changetype == CHANGE_ADD || e.changetype == CHANGE_MODIFY ||
           e.changetype == CHANGE_DELETE || e.changetype == CHANGE_RENAME;
}

bool ldifdeletenamesvalues(const schemalist& schema, const profilerules& rules,
                           const std::string& attr)
{
    return ldifschemahasequality(schema, rules, attr);
}

changeshape ldifchangeshape(const deltaentry& e)
{
    changeshape shape{{loosednkey(e.dn)},
                      e.changetype == CHANGE_DELETE || e.changetype == CHANGE_RENAME};
    if (e.changetype == CHANGE_RENAME) shape.keys.push_back(loosednkey(e.newdn));
    return shape;
}

namespace {

void prepare(preparedchange& p, const deltaentry& e, const schemalist& schema,
             const profilerules& rules)
{
    switch (e.changetype) {
        case CHANGE_ADD:
            p.first = step::add;
            return;
        case CHANGE_DELETE:
            p.first = step::remove;
            return;
        case CHANGE_RENAME:
            p.first = step::rename;
            return;
        default:
            break;
    }
    p.views = std::vector<deltamod>(e.mods.begin(), e.mods.end());
    p.attrs.reserve(p.views.size());
    // attrs keeps addresses of elements of views, so views is filled completely first and must not
    // grow afterwards.
    for (const deltamod& m : p.views) {
        switch (m.modop) {
            case MOD_ADD:
                p.attrs.push_back({&m.attr, &m.values, LDAP_MOD_ADD, "add"});
                break;
            case MOD_REPLACE:
                p.attrs.push_back({&m.attr, &m.values, LDAP_MOD_REPLACE, "replace"});
                break;
            case MOD_DELETE: {
                const bool named = ldifdeletenamesvalues(schema, rules, m.attr);
                p.attrs.push_back(
                    {&m.attr, named ? &m.values : nullptr, LDAP_MOD_DELETE, "delete"});
                break;
            }
            default:
                break;
        }
    }
    // Counts the modifications kept, not those listed: other kinds were skipped above.
    p.first = p.attrs.empty() ? step::nothing : p.attrs.size() == 1 ? step::single : step::combined;
}

}  // namespace

std::vector<preparedchange> ldifplanchanges(const changelist& changes, const schemalist& schema,
                                            const profilerules& rules)
{
    std::vector<preparedchange> plan;
    plan.reserve(changes.entries.size());
    for (std::size_t i = 0; i < changes.entries.size(); ++i) {
        const deltaentry& e = changes.entries[i];
        if (!ldifchangesent(e)) continue;
        preparedchange& p = plan.emplace_back();
        // The place in the change list, which differs from the place in the plan once a record was
        // passed over.
        p.index = i;
        p.shape = ldifchangeshape(e);
        prepare(p, e, schema, rules);
    }
    return plan;
}
