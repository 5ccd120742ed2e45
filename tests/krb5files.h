// Kerberos files for the tests of the GSSAPI bind: a keytab with a random
// key for any principal (one the KDC does not know, or a known one whose key
// it is not), a caller's ticket cache filled from a keytab, and a client
// configuration for a realm and its KDC.
#pragma once

#include <krb5.h>
#include <profile.h>

#include <stdexcept>
#include <string>

namespace krb5files {

// A krb5.conf for the realm whose KDC is at kdc (host or host:port): no DNS
// lookups, the host names as written.
inline std::string krb5conf(const std::string& realm, const std::string& kdc)
{
    return "[libdefaults]\ndefault_realm = " + realm +
           "\ndns_lookup_kdc = false\ndns_lookup_realm = false\n"
           "dns_canonicalize_hostname = false\nrdns = false\n[realms]\n" +
           realm + " = {\nkdc = " + kdc + "\n}\n";
}

// A krb5 context that reads the configuration at path.
class context {
public:
    explicit context(const std::string& conf)
    {
        profile_t prof = nullptr;
        const char* files[] = {conf.c_str(), nullptr};
        const bool made =
            profile_init(files, &prof) == 0 && krb5_init_context_profile(prof, 0, &ctx_) == 0;
        if (prof != nullptr) profile_release(prof);
        if (!made) throw std::runtime_error("krb5 context for " + conf);
    }
    ~context() { krb5_free_context(ctx_); }
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    krb5_context get() const { return ctx_; }

    void check(krb5_error_code code, const char* what) const
    {
        if (code == 0) return;
        const char* msg = krb5_get_error_message(ctx_, code);
        const std::string text = std::string(what) + ": " + msg;
        krb5_free_error_message(ctx_, msg);
        throw std::runtime_error(text);
    }

private:
    krb5_context ctx_ = nullptr;
};

// Owners of what the helpers below open, released with the context.
template <typename T, void (*release)(krb5_context, T)>
class held {
public:
    explicit held(const context& k) : ctx_(k.get()) {}
    ~held()
    {
        if (value != nullptr) release(ctx_, value);
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    T value = nullptr;

private:
    krb5_context ctx_;
};
inline void closekeytab(krb5_context c, krb5_keytab k)
{
    krb5_kt_close(c, k);
}
inline void closecache(krb5_context c, krb5_ccache cc)
{
    krb5_cc_close(c, cc);
}
inline void freeprincipal(krb5_context c, krb5_principal p)
{
    krb5_free_principal(c, p);
}

// Writes a keytab at path holding one random AES-256 key for principal
// (key version 1).
inline void randomkeytab(const std::string& conf, const std::string& path,
                         const std::string& principal)
{
    const context k(conf);
    held<krb5_keytab, closekeytab> kt(k);
    k.check(krb5_kt_resolve(k.get(), ("FILE:" + path).c_str(), &kt.value), "krb5_kt_resolve");
    held<krb5_principal, freeprincipal> client(k);
    k.check(krb5_parse_name(k.get(), principal.c_str(), &client.value), "krb5_parse_name");
    krb5_keytab_entry entry{};
    entry.principal = client.value;
    entry.vno = 1;
    k.check(krb5_c_make_random_key(k.get(), ENCTYPE_AES256_CTS_HMAC_SHA1_96, &entry.key),
            "krb5_c_make_random_key");
    const krb5_error_code code = krb5_kt_add_entry(k.get(), kt.value, &entry);
    krb5_free_keyblock_contents(k.get(), &entry.key);
    k.check(code, "krb5_kt_add_entry");
}

// Fills the ticket cache at path (a FILE: cache, made anew) with the
// initial ticket of principal from keytab, as kinit -k would.
inline void callercache(const std::string& conf, const std::string& path, const std::string& keytab,
                        const std::string& principal)
{
    const context k(conf);
    held<krb5_keytab, closekeytab> kt(k);
    k.check(krb5_kt_resolve(k.get(), ("FILE:" + keytab).c_str(), &kt.value), "krb5_kt_resolve");
    held<krb5_principal, freeprincipal> client(k);
    k.check(krb5_parse_name(k.get(), principal.c_str(), &client.value), "krb5_parse_name");
    held<krb5_ccache, closecache> cc(k);
    k.check(krb5_cc_resolve(k.get(), ("FILE:" + path).c_str(), &cc.value), "krb5_cc_resolve");
    krb5_get_init_creds_opt* opt = nullptr;
    k.check(krb5_get_init_creds_opt_alloc(k.get(), &opt), "krb5_get_init_creds_opt_alloc");
    krb5_error_code code = krb5_get_init_creds_opt_set_out_ccache(k.get(), opt, cc.value);
    krb5_creds creds{};
    if (code == 0)
        code = krb5_get_init_creds_keytab(k.get(), &creds, client.value, kt.value, 0, nullptr, opt);
    krb5_get_init_creds_opt_free(k.get(), opt);
    if (code == 0) krb5_free_cred_contents(k.get(), &creds);
    k.check(code, "krb5_get_init_creds_keytab");
}

}  // namespace krb5files
