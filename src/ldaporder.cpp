/*
 * Tallies the unanswered changes by DN, so that a new change can be held back while a related one
 * is in flight. Each change counts at its own keys and at every DN above them. A caller asks
 * clear, then calls enter, and later leave with the same shape, or the counts would not return to
 * zero.
 */
#include "ldaporder.h"

#include "ldapdn.h"

namespace {

// The DNs above a key, nearest first.
template <typename F>
void eachancestor(std::string_view key, F&& f)
{
    for (std::string_view p = ldifparentdn(key); !p.empty(); p = ldifparentdn(p)) f(p);
}

}  // namespace

std::string dnkey(const std::string& dn)
{
    std::string norm;
    if (!ldiftrynormdn(dn, norm)) norm = dn;
    std::string key;
    key.reserve(norm.size());
    for (char c : norm)
        if (c != ' ' || key.empty() || key.back() != ' ') key += c;
    return key;
}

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

bool writeorder::clear(const changeshape& c) const
{
    // Removals may overlap one another if their DNs allow it; only a mix of kinds waits here.
    if (c.removal ? others_ != 0 : removals_ != 0) return false;
    for (const std::string& k : c.keys) {
        // With cn=a,ou=x entered, at_ holds that key and below_ holds ou=x. A change to ou=x then
        // waits because of below_, and one to cn=b,cn=a,ou=x because its parent is in at_.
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

void writeorder::leave(const changeshape& c)
{
    --(c.removal ? removals_ : others_);
    for (const std::string& k : c.keys) {
        add(at_, k, -1);
        eachancestor(k, [&](std::string_view p) { add(below_, p, -1); });
    }
}
