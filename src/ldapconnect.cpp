#include "ldapconnect.h"

#include <sasl/sasl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "ldapkrb5.h"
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
        // One log line per line of the text.
        for (std::size_t start = 0; start < plain.size();) {
            const std::size_t end = std::min(plain.find('\n', start), plain.size());
            ldiflog(level, "%s", plain.substr(start, end - start).c_str());
            start = end + 1;
        }
        if (fatal) ldiffatal();
    }
    // A failure with no result code, told in lines of its own.
    void operator()(const char* call, const std::string& line, const std::string& more,
                    std::source_location where = std::source_location::current())
    {
        failed = true;
        if (quiet) return;
        const unsigned level = fatal ? 0 : 1;
        ldiflog(
            level,
            fatal ? "%s() failed: file: %s, line: %d" : "error: %s() failed: file: %s, line: %d",
            call, unit, static_cast<int>(where.line()));
        ldiflog(level, "%s", line.c_str());
        ldiflog(level, "%s", more.c_str());
        if (fatal) ldiffatal();
    }
};

// Answers the SASL library's questions with their defaults: EXTERNAL and
// GSSAPI ask at most for an authorization identity, and none means the one
// the connection or the ticket carries.
int saslanswers(LDAP*, unsigned, void*, void* questions)
{
    for (auto* q = static_cast<sasl_interact_t*>(questions); q->id != SASL_CB_LIST_END; ++q) {
        q->result = q->defresult != nullptr ? q->defresult : "";
        q->len = static_cast<unsigned>(std::strlen(static_cast<const char*>(q->result)));
    }
    return LDAP_SUCCESS;
}

// What Kerberos said in a SASL GSSAPI diagnostic: the words in the
// parentheses of "... Minor code may provide more information (Server not
// found in Kerberos database)", or nothing.
std::string gsswords(const std::string& diagnostic)
{
    const std::string minor = "more information (";
    const std::size_t start = diagnostic.rfind(minor);
    const std::size_t end = diagnostic.rfind(')');
    if (start == std::string::npos || end == std::string::npos || end < start + minor.size())
        return {};
    return diagnostic.substr(start + minor.size(), end - start - minor.size());
}

// Session options of a GSSAPI bind; false when one cannot be set.
bool gssapioptions(LDAP* ld, const connectconf& conf)
{
    // The service principal is ldap/ and the URL's host as written: the
    // library would otherwise look the peer's address up and ask for the
    // name that comes back (localhost for 127.0.0.1).
    if (ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON) != LDAP_OPT_SUCCESS) return false;
    // Inside TLS the connection is already protected: no security layer of
    // GSSAPI's own (servers refuse signing and sealing there). On a plain
    // connection GSSAPI signs and seals it.
    if (conf.tls != tlsmode::none) {
        char none[] = "maxssf=0";
        if (ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, none) != LDAP_OPT_SUCCESS) return false;
    }
    return true;
}

// The SASL bind with the mechanism of the configuration.
int saslbind(LDAP* ld, const connectconf& conf)
{
    return ldap_sasl_interactive_bind_s(ld, nullptr, conf.saslmech.c_str(), nullptr, nullptr,
                                        LDAP_SASL_QUIET, saslanswers, nullptr);
}

// The bind: simple with rootdn and rootpw, or SASL.
int bind(LDAP* ld, const connectconf& conf)
{
    if (!conf.saslmech.empty()) return saslbind(ld, conf);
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

    // A GSSAPI bind needs the run's Kerberos ticket first; without one
    // nothing is sent.
    std::optional<krb5bindticket> ticket;
    if (conf.saslmech == "GSSAPI") {
        if (!gssapioptions(ld.get(), conf)) {
            fail("ldap_set_option");
            return nullptr;
        }
        ticket.emplace(conf);
        if (!ticket->ok()) {
            // Two lines, so that neither is cut: who and where, then what
            // Kerberos said.
            fail(ticket->call(),
                 "Kerberos: no ticket for [" +
                     (ticket->principal().empty() ? "the caller" : ticket->principal()) +
                     "] to bind to [" + url.get() + "]",
                 "Kerberos: " + ticket->why());
            return nullptr;
        }
    }
    rc = bind(ld.get(), conf);
    const std::string gssprincipal = ticket ? ticket->principal() : "";
    ticket.reset();
    if (rc != LDAP_SUCCESS) {
        if (!fail.quiet) ldiflogtimeout(ld.get(), rc, "bind");
        const std::string why = ldap_err2string(rc);
        // What Kerberos said (an unknown service principal, a clock skew)
        // comes back as the last words of the session's diagnostic.
        std::string kerberos;
        if (!gssprincipal.empty()) kerberos = gsswords(ldifdiagnostic(ld.get()));
        if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT)
            fail.plain = "cannot reach " + std::string(url.get()) + ": " + why;
        else if (conf.saslmech.empty())
            fail.plain = "bind as [" + conf.rootdn + "] to [" + url.get() + "] refused: " + why;
        else if (!gssprincipal.empty())
            fail.plain = "SASL GSSAPI bind as [" + gssprincipal + "] to [" + url.get() +
                         "] refused: " + why + (kerberos.empty() ? "" : "\nKerberos: " + kerberos);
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

ldapsession ldifsecondconnect(const connectconf& conf)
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
