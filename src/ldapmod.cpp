#include "ldapmod.h"

#include <memory>

#include "ldapconnect.h"
#include "ldaplog.h"
#include "ldapschema.h"

namespace {

constexpr const char* valline = "                 %s: %s";

// Request structures for one LDAPMod; they point into the change list.
struct modrequest {
    std::vector<berval> bvals;
    std::vector<berval*> bptrs;
    LDAPMod mod{};

    modrequest(int op, const std::string& attr, const valuerange* values)
    {
        mod.mod_op = op | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char*>(attr.c_str());
        if (values != nullptr) {
            bvals.reserve(values->size());
            for (std::string_view v : *values) {
                berval bv;
                bv.bv_len = v.size();
                bv.bv_val = const_cast<char*>(v.data());
                bvals.push_back(bv);
            }
            for (auto& bv : bvals) bptrs.push_back(&bv);
            bptrs.push_back(nullptr);
            mod.mod_bvalues = bptrs.data();
        }
    }
    modrequest(const modrequest&) = delete;
    modrequest& operator=(const modrequest&) = delete;
};

}  // namespace

int ldifonlinemodify(LDAP* ld, const std::string& dn, const std::string& attr,
                     const valuerange* values, int op, const char* opname)
{
    modrequest req(op, attr, values);
    LDAPMod* mods[] = {&req.mod, nullptr};
    int rc = ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
    ldiflogtimeout(ld, rc, "modification");
    if (rc != LDAP_SUCCESS) {
        ldiflog(1, "error: onlinemodify of %s", dn.c_str());
        if (values != nullptr)
            for (std::string_view v : *values)
                ldiflogval(1, valline, attr.c_str(), v.data(), v.size());
        ldiflog(1, "ldap_err2string(): %s", ldap_err2string(rc));
        return 1;
    }
    ldiflog(2, "success: %-7s %s", opname, dn.c_str());
    if (values != nullptr)
        for (std::string_view v : *values) ldiflogval(2, valline, attr.c_str(), v.data(), v.size());
    else
        ldiflog(2, "                 %s: [no deletion value]", attr.c_str());
    return 0;
}

int ldifonlineupdate(LDAP* ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, bool errfatal)
{
    int failed = 0;
    for (const deltaentry& e : changes.entries) {
        switch (e.changetype) {
            case CHANGE_ADD: {
                std::vector<std::unique_ptr<modrequest>> reqs;
                std::vector<LDAPMod*> mods;
                for (const deltamod& m : e.mods) {
                    reqs.push_back(std::make_unique<modrequest>(LDAP_MOD_ADD, m.attr, &m.values));
                    mods.push_back(&reqs.back()->mod);
                }
                mods.push_back(nullptr);
                int rc = ldap_add_ext_s(ld, e.dn.c_str(), mods.data(), nullptr, nullptr);
                ldiflogtimeout(ld, rc, "addition");
                if (rc != LDAP_SUCCESS) {
                    ldiflog(1, "error:   onlineadd    of %s", e.dn.c_str());
                    ldiflog(1, "ldap_err2string(): %s", ldap_err2string(rc));
                    ++failed;
                } else {
                    ldiflog(2, "success: add     %s", e.dn.c_str());
                }
                break;
            }
            case CHANGE_MODIFY:
                for (const deltamod& m : e.mods) {
                    switch (m.modop) {
                        case MOD_ADD:
                            failed +=
                                ldifonlinemodify(ld, e.dn, m.attr, &m.values, LDAP_MOD_ADD, "add");
                            break;
                        case MOD_REPLACE:
                            failed += ldifonlinemodify(ld, e.dn, m.attr, &m.values,
                                                       LDAP_MOD_REPLACE, "replace");
                            break;
                        case MOD_DELETE: {
                            bool withvalues = ldifschemahasequality(schema, rules, m.attr);
                            failed +=
                                ldifonlinemodify(ld, e.dn, m.attr, withvalues ? &m.values : nullptr,
                                                 LDAP_MOD_DELETE, "delete");
                            break;
                        }
                        default:
                            break;
                    }
                }
                break;
            case CHANGE_DELETE: {
                int rc = ldap_delete_ext_s(ld, e.dn.c_str(), nullptr, nullptr);
                ldiflogtimeout(ld, rc, "deletion");
                if (rc != LDAP_SUCCESS) {
                    ldiflog(1, "error: onlinedelete of %s", e.dn.c_str());
                    ldiflog(1, "ldap_err2string(): %s", ldap_err2string(rc));
                    ++failed;
                } else {
                    ldiflog(2, "success: delete  %s", e.dn.c_str());
                }
                break;
            }
            default:
                break;
        }
    }
    ldiflog(1, "write:  %10d online transactions failed", failed);
    if (failed == 0) return 0;
    if (errfatal) ldiffatal();
    return 1;
}
