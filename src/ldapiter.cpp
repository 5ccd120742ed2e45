#include "ldapiter.h"

#include <unordered_set>

#include "ldapconnect.h"
#include "ldapdn.h"
#include "ldapfilter.h"
#include "ldaphandle.h"
#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldapiter";
constexpr int sizelimit = 2147483647;

// DNs of both sides are compared in the library's normal form, ignoring
// case: servers return raw UTF-8 where the normal form hex-escapes it.
std::string dnnorm(const std::string& dn)
{
    std::string norm;
    if (!ldiftrynormdn(dn, norm)) norm = dn;
    return norm;
}

void msgfree(ldapresult& result, std::source_location where = std::source_location::current())
{
    if (ldap_msgfree(result.release()) == -1) ldiffailcall("ldap_msgfree", unit, where);
}

}  // namespace

void ldifcompareentries(LDAP* ld, const entrylist& entries, changelist& changes,
                        const profilerules& rules)
{
    const std::string& base = rules.get(P_BASEDN);
    for (const ldifentry& e : entries) {
        const std::optional<std::string> filter = ldiffilterbuild(e, rules.filter(), rules.group());
        if (!filter) {
            ldiflog(1, "warning: ignoring entry [%s]", e.dn.c_str());
            ldiflog(1, "         filter attribute [%s] doesn't exist", rules.filter().c_str());
            continue;
        }
        LDAPMessage* raw = nullptr;
        int rc = ldap_search_ext_s(ld, base.c_str(), rules.scope(), filter->c_str(), nullptr, 0,
                                   nullptr, nullptr, nullptr, sizelimit, &raw);
        ldapresult result(raw);
        ldiflogtimeout(ld, rc, "search");
        if (rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, rc);
        int count = ldap_count_entries(ld, result.get());
        if (count == -1) ldiffailcall("ldap_count_entries", unit, ldifresultcode(ld));
        if (count >= 2) {
            ldiflog(0, "error: filter [%s] with %d matches not unique: file: %s, line: %d",
                    filter->c_str(), count, unit, __LINE__);
            ldiffatal();
        }
        if (count == 1) {
            LDAPMessage* found = ldap_first_entry(ld, result.get());
            if (found == nullptr) ldiffailcall("ldap_first_entry", unit, ldifresultcode(ld));
            BerElement* rawber = nullptr;
            ldapstring attr(ldap_first_attribute(ld, found, &rawber));
            ldapber ber(rawber);
            if (!attr) ldiffailcall("ldap_first_attribute", unit, ldifresultcode(ld));
            ldapstring dn(ldap_get_dn(ld, found));
            if (!dn) ldiffailcall("ldap_get_dn", unit, ldifresultcode(ld));

            // A DN already in the LDIF entry's form needs no normalising.
            if (!asciiequal(dn.get(), e.dn) && !asciiequal(dnnorm(dn.get()), e.dn)) {
                if (rules.deleteentry())
                    ldifdeltaaddentry(e, changes, rules);
                else
                    ldiflog(1, "warning: deletion disabled, ignoring moved dn");
                msgfree(result);
                continue;
            }
            ldifentry d;
            d.dnattr = "dn";
            d.dn = dn.get();
            while (attr) {
                ldapvalues values(ldap_get_values_len(ld, found, attr.get()));
                if (values)
                    for (berval** v = values.get(); *v != nullptr; ++v)
                        ldifentryaddval(&d, attr.get(), (*v)->bv_val, (*v)->bv_len, VAL_DIRECTORY);
                attr.reset(ldap_next_attribute(ld, found, ber.get()));
            }
            ldifcompare(e, d, changes, rules);
            msgfree(result);
            continue;
        }
        if (!rules.deleteentry()) {
            ldiflog(1,
                    "warning: deletion disabled, ignoring existing dn (subsequent error may "
                    "follow shortly)");
        } else if (ldifcountdn(ld, e.dn) != 0) {
            ldiflog(2, "del    entry: removing dn, that already exist");
            ldifdeltadelentry("dn", e.dn, changes, rules);
        }
        ldifdeltaaddentry(e, changes, rules);
        msgfree(result);
    }
}

void ldifdeleteunnamed(LDAP* ld, const entrylist& entries, changelist& changes,
                       const profilerules& rules)
{
    const std::string& base = rules.get(P_BASEDN);
    const std::string& group = rules.group();

    // Views of the LDIF DNs, which outlive this pass.
    std::unordered_set<std::string_view, foldhash, foldequal> named;
    named.reserve(entries.size());
    for (const ldifentry& e : entries) named.insert(e.dn);

    // Only the DNs are needed; the entries are taken one at a time as they
    // arrive, so a large subtree is never held in memory as a whole.
    char noattrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {noattrs, nullptr};
    int msgid = 0;
    int rc = ldap_search_ext(ld, base.c_str(), rules.scope(), group.c_str(), attrs, 0, nullptr,
                             nullptr, nullptr, sizelimit, &msgid);
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, rc);

    int count = 0;
    while (true) {
        LDAPMessage* raw = nullptr;
        int type = ldap_result(ld, msgid, LDAP_MSG_ONE, nullptr, &raw);
        ldapresult msg(raw);
        if (type == -1 || type == 0) {
            // No answer within the session's time limit: nothing more will come.
            const int err = type == 0 ? LDAP_TIMEOUT : ldifresultcode(ld);
            ldiflogtimeout(ld, err, "search");
            ldiffailcall("ldap_search_ext_s", unit, err);
        }
        if (type == LDAP_RES_SEARCH_ENTRY) {
            ++count;
            ldapstring dn(ldap_get_dn(ld, msg.get()));
            if (!dn) ldiffailcall("ldap_get_dn", unit, ldifresultcode(ld));
            // Most directory DNs are already in the LDIF form; normalise
            // only those that are not found as they stand.
            if (!named.contains(std::string_view(dn.get())) &&
                !named.contains(std::string_view(dnnorm(dn.get()))))
                ldifdeltadelentry("dn", dn.get(), changes, rules);
            continue;
        }
        if (type == LDAP_RES_SEARCH_RESULT) {
            int err = LDAP_OTHER;
            int prc = ldap_parse_result(ld, msg.get(), &err, nullptr, nullptr, nullptr, nullptr, 0);
            if (prc != LDAP_SUCCESS) err = prc;
            if (err != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, err);
            break;
        }
        // Referrals and other messages carry no entry.
    }
    ldiflog(2, "search: %d object(s) found with filter [%s]", count, group.c_str());
}
