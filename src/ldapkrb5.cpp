#include "ldapkrb5.h"

#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

// A ticket this close to its end is got anew before a bind: a bind must not
// start with a ticket that runs out while the session is opened.
constexpr krb5_deltat renewmargin = 300;

struct contextfree {
    void operator()(krb5_context c) const { krb5_free_context(c); }
};
struct cachedestroy {
    krb5_context ctx;
    void operator()(krb5_ccache c) const { krb5_cc_destroy(ctx, c); }
};
struct cacheclose {
    krb5_context ctx;
    void operator()(krb5_ccache c) const { krb5_cc_close(ctx, c); }
};
struct keytabclose {
    krb5_context ctx;
    void operator()(krb5_keytab k) const { krb5_kt_close(ctx, k); }
};
struct principalfree {
    krb5_context ctx;
    void operator()(krb5_principal p) const { krb5_free_principal(ctx, p); }
};
struct optionsfree {
    krb5_context ctx;
    void operator()(krb5_get_init_creds_opt* o) const { krb5_get_init_creds_opt_free(ctx, o); }
};

using krb5contextptr = std::unique_ptr<std::remove_pointer_t<krb5_context>, contextfree>;
using krb5memcache = std::unique_ptr<std::remove_pointer_t<krb5_ccache>, cachedestroy>;
using krb5usercache = std::unique_ptr<std::remove_pointer_t<krb5_ccache>, cacheclose>;
using krb5keytabptr = std::unique_ptr<std::remove_pointer_t<krb5_keytab>, keytabclose>;
using krb5principalptr = std::unique_ptr<krb5_principal_data, principalfree>;
using krb5options = std::unique_ptr<krb5_get_init_creds_opt, optionsfree>;

// The credentials copied out of a cache or got from the KDC.
class krb5credsholder {
public:
    explicit krb5credsholder(krb5_context ctx) : ctx_(ctx) {}
    ~krb5credsholder() { krb5_free_cred_contents(ctx_, &creds); }
    krb5credsholder(const krb5credsholder&) = delete;
    krb5credsholder& operator=(const krb5credsholder&) = delete;
    krb5_creds creds{};

private:
    krb5_context ctx_;
};

// The run's ticket: its context, the private cache and what it was got for.
struct runticket {
    krb5contextptr ctx;
    krb5memcache cache{nullptr, {nullptr}};
    std::string cachename;  // "MEMORY:<random>"
    std::string keytab;     // the configuration it was got for
    std::string asked;
    std::string principal;
    krb5_timestamp endtime = 0;
};

runticket& theticket()
{
    static runticket ticket;
    return ticket;
}

// What went wrong: the call and the library's words.
struct krb5failure {
    const char* call = "";
    std::string why;
    explicit operator bool() const { return !why.empty(); }
};

std::string krb5text(krb5_context ctx, krb5_error_code code)
{
    const char* raw = krb5_get_error_message(ctx, code);
    std::string text = raw != nullptr && *raw != '\0' ? raw : "unknown Kerberos error";
    krb5_free_error_message(ctx, raw);
    // A hint where the library's words do not say what to do.
    switch (code) {
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
            text += " (the keytab does not hold the account's current key: export it again)";
            break;
        case KRB5KRB_AP_ERR_SKEW:
            text += " (this machine's clock and the KDC's differ too much)";
            break;
        default:
            break;
    }
    return text;
}

krb5failure failed(krb5_context ctx, const char* call, krb5_error_code code)
{
    return {call, krb5text(ctx, code)};
}

std::string principalname(krb5_context ctx, krb5_const_principal p)
{
    char* raw = nullptr;
    if (krb5_unparse_name(ctx, p, &raw) != 0 || raw == nullptr) return {};
    std::string name = raw;
    krb5_free_unparsed_name(ctx, raw);
    return name;
}

// The first principal of a keytab: the service account it was made for.
krb5failure firstprincipal(krb5_context ctx, krb5_keytab kt, krb5principalptr& out)
{
    krb5_kt_cursor cursor;
    krb5_error_code code = krb5_kt_start_seq_get(ctx, kt, &cursor);
    if (code != 0) return failed(ctx, "krb5_kt_start_seq_get", code);
    krb5_keytab_entry entry{};
    code = krb5_kt_next_entry(ctx, kt, &entry, &cursor);
    krb5_principal copy = nullptr;
    if (code == 0) {
        code = krb5_copy_principal(ctx, entry.principal, &copy);
        krb5_free_keytab_entry_contents(ctx, &entry);
    }
    krb5_kt_end_seq_get(ctx, kt, &cursor);
    if (code == KRB5_KT_END) return {"krb5_kt_next_entry", "the keytab holds no key"};
    if (code != 0) return failed(ctx, "krb5_kt_next_entry", code);
    out = krb5principalptr(copy, {ctx});
    return {};
}

// The initial ticket from the client keytab, stored in the run's cache.
krb5failure fromkeytab(runticket& t, const connectconf& conf)
{
    krb5_context ctx = t.ctx.get();
    krb5_keytab rawkt = nullptr;
    krb5_error_code code = krb5_kt_resolve(ctx, ("FILE:" + conf.krb5keytab).c_str(), &rawkt);
    if (code != 0) return failed(ctx, "krb5_kt_resolve", code);
    const krb5keytabptr kt(rawkt, {ctx});

    krb5principalptr client(nullptr, {ctx});
    if (!conf.krb5principal.empty()) {
        krb5_principal raw = nullptr;
        code = krb5_parse_name(ctx, conf.krb5principal.c_str(), &raw);
        if (code != 0) return failed(ctx, "krb5_parse_name", code);
        client = krb5principalptr(raw, {ctx});
    } else if (krb5failure f = firstprincipal(ctx, kt.get(), client)) {
        return f;
    }
    t.principal = principalname(ctx, client.get());

    krb5_get_init_creds_opt* rawopt = nullptr;
    code = krb5_get_init_creds_opt_alloc(ctx, &rawopt);
    if (code != 0) return failed(ctx, "krb5_get_init_creds_opt_alloc", code);
    const krb5options opt(rawopt, {ctx});
    // The library initialises the cache with the principal and stores the
    // ticket there.
    code = krb5_get_init_creds_opt_set_out_ccache(ctx, opt.get(), t.cache.get());
    if (code != 0) return failed(ctx, "krb5_get_init_creds_opt_set_out_ccache", code);
    krb5credsholder got(ctx);
    code =
        krb5_get_init_creds_keytab(ctx, &got.creds, client.get(), kt.get(), 0, nullptr, opt.get());
    if (code != 0) return failed(ctx, "krb5_get_init_creds_keytab", code);
    t.endtime = got.creds.times.endtime;
    return {};
}

bool istgt(const krb5_creds& c)
{
    if (c.server == nullptr || c.server->length != 2) return false;
    const krb5_data& first = c.server->data[0];
    return std::string_view(first.data, first.length) == "krbtgt";
}

// The caller's tickets copied into the run's cache: the caller's cache is
// only read.
krb5failure fromcaller(runticket& t)
{
    krb5_context ctx = t.ctx.get();
    krb5_ccache rawcache = nullptr;
    krb5_error_code code = krb5_cc_default(ctx, &rawcache);
    if (code != 0) return failed(ctx, "krb5_cc_default", code);
    const krb5usercache caller(rawcache, {ctx});
    krb5_principal rawp = nullptr;
    code = krb5_cc_get_principal(ctx, caller.get(), &rawp);
    if (code != 0) {
        krb5failure f = failed(ctx, "krb5_cc_get_principal", code);
        f.why += " (no ticket: kinit first, or set krb5keytab)";
        return f;
    }
    const krb5principalptr client(rawp, {ctx});
    t.principal = principalname(ctx, client.get());
    code = krb5_cc_initialize(ctx, t.cache.get(), client.get());
    if (code != 0) return failed(ctx, "krb5_cc_initialize", code);
    code = krb5_cc_copy_creds(ctx, caller.get(), t.cache.get());
    if (code != 0) return failed(ctx, "krb5_cc_copy_creds", code);

    // The ticket-granting ticket's end: an expired one is said here, in
    // words, rather than by the bind.
    krb5_cc_cursor cursor;
    code = krb5_cc_start_seq_get(ctx, t.cache.get(), &cursor);
    if (code != 0) return failed(ctx, "krb5_cc_start_seq_get", code);
    t.endtime = 0;
    for (;;) {
        krb5credsholder c(ctx);
        if (krb5_cc_next_cred(ctx, t.cache.get(), &cursor, &c.creds) != 0) break;
        if (istgt(c.creds) && c.creds.times.endtime > t.endtime) t.endtime = c.creds.times.endtime;
    }
    krb5_cc_end_seq_get(ctx, t.cache.get(), &cursor);
    krb5_timestamp now = 0;
    krb5_timeofday(ctx, &now);
    if (t.endtime <= now)
        return {"krb5_cc_next_cred",
                "no valid ticket in the caller's ticket cache (expired or none: kinit again)"};
    return {};
}

// Gets the run's ticket when there is none yet for this configuration, or
// when it is about to expire.
krb5failure ready(runticket& t, const connectconf& conf)
{
    if (!t.ctx) {
        krb5_context raw = nullptr;
        const krb5_error_code code = krb5_init_context(&raw);
        if (code != 0) return {"krb5_init_context", "Kerberos cannot start (its configuration)"};
        t.ctx.reset(raw);
    }
    krb5_context ctx = t.ctx.get();
    krb5_timestamp now = 0;
    krb5_timeofday(ctx, &now);
    const bool same = t.cache && t.keytab == conf.krb5keytab && t.asked == conf.krb5principal;
    if (same && now + renewmargin < t.endtime) return {};

    if (!t.cache) {
        krb5_ccache raw = nullptr;
        const krb5_error_code code = krb5_cc_new_unique(ctx, "MEMORY", nullptr, &raw);
        if (code != 0) return failed(ctx, "krb5_cc_new_unique", code);
        t.cache = krb5memcache(raw, {ctx});
        char* name = nullptr;
        if (krb5_cc_get_full_name(ctx, raw, &name) != 0 || name == nullptr)
            return {"krb5_cc_get_full_name", "the private ticket cache has no name"};
        t.cachename = name;
        krb5_free_string(ctx, name);
    }
    t.keytab = conf.krb5keytab;
    t.asked = conf.krb5principal;
    t.endtime = 0;
    t.principal = conf.krb5principal;
    krb5failure f = conf.krb5keytab.empty() ? fromcaller(t) : fromkeytab(t, conf);
    // A failed attempt leaves no ticket that a later bind could take for
    // this configuration's.
    if (f) t.endtime = 0;
    return f;
}

}  // namespace

krb5bindticket::krb5bindticket(const connectconf& conf)
{
    runticket& t = theticket();
    const krb5failure f = ready(t, conf);
    principal_ = t.principal;
    if (f) {
        call_ = f.call;
        why_ = f.why;
        return;
    }
    OM_uint32 minor = 0;
    const char* old = nullptr;
    if (gss_krb5_ccache_name(&minor, t.cachename.c_str(), &old) != GSS_S_COMPLETE) {
        call_ = "gss_krb5_ccache_name";
        why_ = "the GSSAPI library cannot be given the run's ticket";
        return;
    }
    lent_ = true;
    hadoldcache_ = old != nullptr;
    if (old != nullptr) oldcache_ = old;
}

krb5bindticket::~krb5bindticket()
{
    if (!lent_) return;
    OM_uint32 minor = 0;
    gss_krb5_ccache_name(&minor, hadoldcache_ ? oldcache_.c_str() : nullptr, nullptr);
}
