#include "ldapconnect.h"

#include <sasl/sasl.h>

#include <cstring>
#include <string>

#include "ldaplog.h"
#include "ldaptls.h"

namespace {
constexpr const char* unit = "ldapconnect";
}

namespace {

// Reports a failed step: fatal for the run's sessions, a level-1 error when
// a lost session is being reopened (the caller carries on without it).
struct failure {
    bool fatal;
    bool quiet = false;  // a session the run can do without: nothing is logged
    bool failed = false;
    // A line for people after the specified ones (what was refused, by whom).
    std::string plain = {};

    void operator()(const char* call, std::source_location where = std::source_location::current())
    {
        failed = true;
        if (quiet) return;
        if (fatal) ldiffailcall(call, unit, where);
        ldiflog(1, "error: %s() failed: file: %s, line: %d", call, unit,
                static_cast<int>(where.line()));
    }
    // A failure of the connection or the bind also names the server tried.
    void operator()(const char* call, LDAP* ld, int rc, const char* url = nullptr,
                    std::source_location where = std::source_location::current())
    {
        failed = true;
        if (quiet) return;
        const std::string diagnostic = ldifdiagnostic(ld);
        const unsigned level = fatal ? 0 : 1;
        ldiflog(
            level,
            fatal ? "%s() failed: file: %s, line: %d" : "error: %s() failed: file: %s, line: %d",
            call, unit, static_cast<int>(where.line()));
        ldiflogresult(level, rc, diagnostic);
        if (url != nullptr) ldiflog(level, "ldap server: %s", url);
        if (!plain.empty()) ldiflog(level, "%s", plain.c_str());
        if (fatal) ldiffatal();
    }
};

// Answers the SASL library's questions with their defaults: EXTERNAL asks
// at most for an authorization identity, and none means the one the
// connection carries.
int saslanswers(LDAP*, unsigned, void*, void* questions)
{
    for (auto* q = static_cast<sasl_interact_t*>(questions); q->id != SASL_CB_LIST_END; ++q) {
        q->result = q->defresult != nullptr ? q->defresult : "";
        q->len = static_cast<unsigned>(std::strlen(static_cast<const char*>(q->result)));
    }
    return LDAP_SUCCESS;
}

// The bind: simple with rootdn and rootpw, or SASL EXTERNAL.
int bind(LDAP* ld, const connectconf& conf)
{
    if (conf.saslmech == "EXTERNAL")
        return ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr,
                                            LDAP_SASL_QUIET, saslanswers, nullptr);
    berval cred;
    cred.bv_val = const_cast<char*>(conf.rootpw.data());
    cred.bv_len = conf.rootpw.size();
    berval* servercred = nullptr;
    const int rc = ldap_sasl_bind_s(ld, conf.rootdn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                    nullptr, &servercred);
    const ldapbv servercredholder(servercred);
    return rc;
}

ldapsession opensession(const connectconf& conf, failure& fail)
{
    ldapstring url;
    if (conf.uri.empty()) {
        LDAPURLDesc desc{};
        desc.lud_scheme = const_cast<char*>(ldiftlsscheme(conf));
        desc.lud_host = const_cast<char*>(conf.host.c_str());
        desc.lud_port = conf.port;
        desc.lud_scope = LDAP_SCOPE_DEFAULT;
        url.reset(ldap_url_desc2str(&desc));
        if (!url) {
            fail("ldap_url_desc2str");
            return nullptr;
        }
    } else {
        url.reset(ber_strdup(conf.uri.c_str()));
        if (!url) {
            fail("ber_strdup");
            return nullptr;
        }
    }

    LDAP* raw = nullptr;
    int rc = ldap_initialize(&raw, url.get());
    ldapsession ld(raw);
    if (rc != LDAP_SUCCESS) {
        fail("ldap_initialize", nullptr, rc, url.get());
        return nullptr;
    }
    int sizelimit = LDAP_NO_LIMIT;
    if (ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &sizelimit) == LDAP_OPT_ERROR) {
        fail("ldap_set_option");
        return nullptr;
    }
    // A server that accepts the connection and then never answers must not
    // hold the run for ever: the connection and every wait for an answer
    // have a limit.
    timeval limit{};
    limit.tv_sec = conf.timeout;
    if (ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS) {
        fail("ldap_set_option");
        return nullptr;
    }
    int version = LDAP_VERSION3;
    if (ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_ERROR) {
        fail("ldap_set_option");
        return nullptr;
    }
    if (conf.managedsait) {
        char oid[] = LDAP_CONTROL_MANAGEDSAIT;
        LDAPControl control{};
        control.ldctl_oid = oid;
        control.ldctl_value.bv_len = 0;
        control.ldctl_value.bv_val = nullptr;
        control.ldctl_iscritical = 0;
        LDAPControl* controls[] = {&control, nullptr};
        if (ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, controls) != LDAP_OPT_SUCCESS) {
            fail("ldap_set_option");
            return nullptr;
        }
    }
    // Only the run's own sessions end it when TLS fails; a reopened one is
    // given up like a connection that cannot be made.
    if (fail.fatal) {
        ldiftlsstart(ld.get(), conf);
    } else if (!ldiftlstry(ld.get(), conf)) {
        fail(conf.tls == tlsmode::starttls ? "ldap_start_tls_s" : "ldap_connect");
        return nullptr;
    }

    rc = bind(ld.get(), conf);
    if (rc != LDAP_SUCCESS) {
        if (!fail.quiet) ldiflogtimeout(ld.get(), rc, "bind");
        const std::string why = ldap_err2string(rc);
        if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT)
            fail.plain = "cannot reach " + std::string(url.get()) + ": " + why;
        else if (conf.saslmech.empty())
            fail.plain = "bind as [" + conf.rootdn + "] to [" + url.get() + "] refused: " + why;
        else
            fail.plain = "SASL " + conf.saslmech + " bind to [" + url.get() + "] refused: " + why;
        fail(conf.saslmech.empty() ? "ldap_sasl_bind_s" : "ldap_sasl_interactive_bind_s", ld.get(),
             rc, url.get());
        return nullptr;
    }
    return ld;
}

}  // namespace

ldapsession ldifconnect(const connectconf& conf)
{
    failure fatal{true};
    return opensession(conf, fatal);
}

ldapsession ldiftryconnect(const connectconf& conf)
{
    failure logged{false};
    return opensession(conf, logged);
}

ldapsession ldifsideconnect(const connectconf& conf)
{
    failure quiet{false, true};
    return opensession(conf, quiet);
}

void ldiflogtimeout(LDAP* ld, int rc, const char* awaited)
{
    if (rc != LDAP_TIMEOUT) return;
    ldapstring uri;
    char* raw = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_URI, &raw) == LDAP_OPT_SUCCESS) uri.reset(raw);
    timeval* rawlimit = nullptr;
    long seconds = 0;
    if (ldap_get_option(ld, LDAP_OPT_TIMEOUT, &rawlimit) == LDAP_OPT_SUCCESS &&
        rawlimit != nullptr) {
        const ldaptimeval limit(rawlimit);
        seconds = limit->tv_sec;
    }
    ldiflog(0, "timeout: no answer from %s to the %s within %ld seconds",
            uri ? uri.get() : "the server", awaited, seconds);
}

namespace {
// A few hundred directory entries a read.
int readaheadsize = 64 * 1024;
}  // namespace

sessionreadahead::sessionreadahead(LDAP* ld)
{
    Sockbuf* sb = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr) return;
    // Only on a connected session: the layer sits on top of whatever the
    // connection has (TLS included), so it buffers the plain protocol bytes.
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_readahead) == 1) return;
    if (ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_APPLICATION,
                           &readaheadsize) == 0)
        sb_ = sb;
}

sessionreadahead::~sessionreadahead()
{
    if (sb_ != nullptr && ber_sockbuf_ctrl(sb_, LBER_SB_OPT_DATA_READY, nullptr) == 0)
        ber_sockbuf_remove_io(sb_, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_APPLICATION);
}

void ldifdisconnect(ldapsession& ld)
{
    int rc = ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr);
    if (rc != LDAP_OPT_SUCCESS) ldiffailcall("ldap_set_option", unit, rc);
    rc = ldap_unbind_ext_s(ld.release(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_unbind_ext", unit, rc);
}

resultanswer ldifparseresult(LDAP* ld, LDAPMessage* msg, ldapctrls* controls)
{
    resultanswer out;
    char* diag = nullptr;
    LDAPControl** servercontrols = nullptr;
    const int parsed = ldap_parse_result(ld, msg, &out.rc, nullptr, &diag, nullptr,
                                         controls != nullptr ? &servercontrols : nullptr, 0);
    const ldapstring holder(diag);
    if (controls != nullptr) controls->reset(servercontrols);
    if (parsed != LDAP_SUCCESS) out.rc = parsed;
    if (diag != nullptr) out.diag = diag;
    return out;
}
