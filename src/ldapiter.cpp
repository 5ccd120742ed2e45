#include "ldapiter.h"

#include <unordered_set>

#include "ldapconf.h"
#include "ldapconnect.h"
#include "ldapfilter.h"
#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldapiter";
constexpr int sizelimit = 2147483647;

[[noreturn]] void libfail(const char* call, int line, int rc)
{
    ldiflog(0, "%s() failed: file: %s, line: %d", call, unit, line);
    ldiflog(0, "ldap_err2string(): %s", ldap_err2string(rc));
    ldiffatal();
}

// DNs of both sides are compared in the library's normal form, ignoring
// case: servers return raw UTF-8 where the normal form hex-escapes it.
std::string dnnorm(const std::string& dn)
{
    std::string norm;
    if (!ldiftrynormdn(dn, norm)) norm = dn;
    return norm;
}

void msgfree(ldapresult& result, int line)
{
    if (ldap_msgfree(result.release()) == -1) {
        ldiflog(0, "ldap_msgfree() failed: file: %s, line: %d", unit, line);
        ldiffatal();
    }
}

}  // namespace

void ldifiterldif(LDAP* ld, const entrylist& entries, changelist& changes)
{
    const std::string& base = getprofile(P_BASEDN);
    for (const ldifentry& e : entries) {
        std::string filter;
        if (ldiffilterbuild(e, filter) != 0) {
            ldiflog(1, "warning: ignoring entry [%s]", e.dn.c_str());
            ldiflog(1, "         filter attribute [%s] doesn't exist",
                    getprofile(P_FILTER).c_str());
            continue;
        }
        LDAPMessage* raw = nullptr;
        int rc = ldap_search_ext_s(ld, base.c_str(), ldifscope(), filter.c_str(), nullptr, 0,
                                   nullptr, nullptr, nullptr, sizelimit, &raw);
        ldapresult result(raw);
        if (rc != LDAP_SUCCESS) libfail("ldap_search_ext_s", __LINE__, rc);
        int count = ldap_count_entries(ld, result.get());
        if (count == -1) libfail("ldap_count_entries", __LINE__, ldifresultcode(ld));
        if (count >= 2) {
            ldiflog(0, "error: filter [%s] with %d matches not unique: file: %s, line: %d",
                    filter.c_str(), count, unit, __LINE__);
            ldiffatal();
        }
        if (count == 1) {
            LDAPMessage* found = ldap_first_entry(ld, result.get());
            if (found == nullptr) libfail("ldap_first_entry", __LINE__, ldifresultcode(ld));
            BerElement* rawber = nullptr;
            ldapstring attr(ldap_first_attribute(ld, found, &rawber));
            ldapber ber(rawber);
            if (!attr) libfail("ldap_first_attribute", __LINE__, ldifresultcode(ld));
            ldapstring dn(ldap_get_dn(ld, found));
            if (!dn) libfail("ldap_get_dn", __LINE__, ldifresultcode(ld));

            // A DN already in the LDIF entry's form needs no normalising.
            if (!asciiequal(dn.get(), e.dn) && !asciiequal(dnnorm(dn.get()), e.dn)) {
                if (isyes(getprofile(P_DELETEENTRY)))
                    ldifdeltaaddentry(e, changes);
                else
                    ldiflog(1, "warning: deletion disabled, ignoring moved dn");
                msgfree(result, __LINE__);
                continue;
            }
            ldifentry d;
            d.dnattr = "dn";
            d.dn = dn.get();
            while (attr) {
                ldapvalues values(ldap_get_values_len(ld, found, attr.get()));
                if (values)
                    for (berval** v = values.get(); *v != nullptr; ++v)
                        ldifentryaddval(&d, attr.get(), (*v)->bv_val, (*v)->bv_len,
                                        VAL_DIRECTORY);
                attr.reset(ldap_next_attribute(ld, found, ber.get()));
            }
            ldifcompare(e, d, changes);
            msgfree(result, __LINE__);
            continue;
        }
        if (!isyes(getprofile(P_DELETEENTRY))) {
            ldiflog(1, "warning: deletion disabled, ignoring existing dn (subsequent error may "
                       "follow shortly)");
        } else if (ldifcountdn(ld, e.dn) != 0) {
            ldiflog(2, "del    entry: removing dn, that already exist");
            ldifdeltadelentry("dn", e.dn, changes);
        }
        ldifdeltaaddentry(e, changes);
        msgfree(result, __LINE__);
    }
}

void ldifiterldap(LDAP* ld, const entrylist& entries, changelist& changes)
{
    const std::string& base = getprofile(P_BASEDN);
    const std::string& group = getprofile(P_GROUP);

    // Views of the LDIF DNs, which outlive this pass.
    std::unordered_set<std::string_view, foldhash, foldequal> named;
    named.reserve(entries.size());
    for (const ldifentry& e : entries) named.insert(e.dn);

    // Only the DNs are needed; the entries are taken one at a time as they
    // arrive, so a large subtree is never held in memory as a whole.
    char noattrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {noattrs, nullptr};
    int msgid = 0;
    int rc = ldap_search_ext(ld, base.c_str(), ldifscope(), group.c_str(), attrs, 0, nullptr,
                             nullptr, nullptr, sizelimit, &msgid);
    if (rc != LDAP_SUCCESS) libfail("ldap_search_ext_s", __LINE__, rc);

    int count = 0;
    while (true) {
        LDAPMessage* raw = nullptr;
        int type = ldap_result(ld, msgid, LDAP_MSG_ONE, nullptr, &raw);
        ldapresult msg(raw);
        if (type == -1 || type == 0) libfail("ldap_search_ext_s", __LINE__, ldifresultcode(ld));
        if (type == LDAP_RES_SEARCH_ENTRY) {
            ++count;
            ldapstring dn(ldap_get_dn(ld, msg.get()));
            if (!dn) libfail("ldap_get_dn", __LINE__, ldifresultcode(ld));
            // Most directory DNs are already in the LDIF form; normalise
            // only those that are not found as they stand.
            if (!named.contains(std::string_view(dn.get()))
                && !named.contains(std::string_view(dnnorm(dn.get()))))
                ldifdeltadelentry("dn", dn.get(), changes);
            continue;
        }
        if (type == LDAP_RES_SEARCH_RESULT) {
            int err = LDAP_OTHER;
            int prc = ldap_parse_result(ld, msg.get(), &err, nullptr, nullptr, nullptr, nullptr, 0);
            if (prc != LDAP_SUCCESS) err = prc;
            if (err != LDAP_SUCCESS) libfail("ldap_search_ext_s", __LINE__, err);
            break;
        }
        // Referrals and other messages carry no entry.
    }
    ldiflog(2, "search: %d object(s) found with filter [%s]", count, group.c_str());
}

void ldifdeltastat(const changelist& changes)
{
    unsigned modentries = 0, modreplace = 0, modadd = 0, moddelete = 0;
    unsigned addentries = 0, addattrs = 0, delentries = 0;
    for (const deltaentry& e : changes.entries) {
        switch (e.changetype) {
        case CHANGE_MODIFY:
            ++modentries;
            for (const deltamod& m : e.mods) {
                if (m.modop == MOD_REPLACE) ++modreplace;
                else if (m.modop == MOD_ADD) ++modadd;
                else if (m.modop == MOD_DELETE) ++moddelete;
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
