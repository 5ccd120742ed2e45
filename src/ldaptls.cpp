#include "ldaptls.h"

#include <cstring>
#include <optional>
#include <string>

#include "ldaphandle.h"
#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldaptls";

// The library states why a certificate was refused ("peer cert untrusted
// or revoked", "hostname does not match") only in its trace output, not in
// the session's diagnostic message: while TLS is set up, its "TLS: " trace
// lines are collected here instead of being printed.
std::string* tlsnotes = nullptr;

void collecttls(const char* line)
{
    // The first line names the cause; later ones only say that it failed.
    if (tlsnotes == nullptr || !tlsnotes->empty() || std::strncmp(line, "TLS: ", 5) != 0) return;
    std::string note(line + 5);
    while (!note.empty() && (note.back() == '\n' || note.back() == '.')) note.pop_back();
    *tlsnotes = note;
}

class tlstrace {
public:
    explicit tlstrace(std::string& notes)
    {
        ber_get_option(nullptr, LBER_OPT_LOG_PRINT_FN, &oldprint_);
        ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &oldlevel_);
        tlsnotes = &notes;
        ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void*>(&collecttls));
        int level = 0x0001;  // the library's trace level, LDAP_DEBUG_TRACE
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    }
    ~tlstrace()
    {
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &oldlevel_);
        ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void*>(oldprint_));
        tlsnotes = nullptr;
    }
    tlstrace(const tlstrace&) = delete;
    tlstrace& operator=(const tlstrace&) = delete;

private:
    BER_LOG_PRINT_FN oldprint_ = nullptr;
    int oldlevel_ = 0;
};

// The reason of a failure: the collected TLS lines, else the library's
// result text and diagnostic message.
std::string tlsreason(LDAP* ld, int rc, const std::string& notes)
{
    if (!notes.empty()) return notes;
    char* raw = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &raw);
    ldapstring diag(raw);
    std::string reason = ldap_err2string(rc);
    if (diag && *diag.get() != '\0') reason += std::string(": ") + diag.get();
    return reason;
}

[[noreturn]] void tlsfailed(LDAP* ld, const connectconf& conf, int rc, const std::string& notes)
{
    const std::string reason = tlsreason(ld, rc, notes);
    if (!conf.uri.empty())
        ldiflog(0, "error: TLS connection to %s failed: %s", conf.uri.c_str(), reason.c_str());
    else
        ldiflog(0, "error: TLS connection to %s://%s:%d failed: %s", ldiftlsscheme(conf),
                conf.host.c_str(), conf.port, reason.c_str());
    ldiffatal();
}

}  // namespace

const char* ldiftlsscheme(const connectconf& conf)
{
    return conf.tls == tlsmode::ldaps ? "ldaps" : "ldap";
}

namespace {

// Sets the session's TLS options and makes the handshake; the library's
// notes on it go to notes when given. Gives nothing when an option cannot
// be set, else the handshake's result.
std::optional<int> tlsbegin(LDAP* ld, const connectconf& conf, std::string* notes)
{
    // Options on the session, then a new TLS context so that they apply to
    // it rather than to the library's defaults.
    int demand = LDAP_OPT_X_TLS_DEMAND;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        (!conf.tlscacert.empty() && ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE,
                                                    conf.tlscacert.c_str()) != LDAP_OPT_SUCCESS))
        return std::nullopt;
    // The client certificate, for a server that asks for one (and for a
    // SASL EXTERNAL bind, whose identity it is).
    if (!conf.tlscert.empty() &&
        (ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, conf.tlscert.c_str()) != LDAP_OPT_SUCCESS ||
         ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, conf.tlskey.c_str()) != LDAP_OPT_SUCCESS))
        return std::nullopt;

    // StartTLS must succeed: there is no falling back to plain text.
    // With ldaps the handshake would otherwise happen inside the bind and
    // show only as an unreachable server.
    std::optional<tlstrace> trace;
    if (notes != nullptr) trace.emplace(*notes);
    // A CA file that cannot be used shows here.
    int server = 0;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server) != LDAP_OPT_SUCCESS)
        return LDAP_LOCAL_ERROR;
    return conf.tls == tlsmode::starttls ? ldap_start_tls_s(ld, nullptr, nullptr)
                                         : ldap_connect(ld);
}

}  // namespace

void ldiftlsstart(LDAP* ld, const connectconf& conf)
{
    if (conf.tls == tlsmode::none) return;
    std::string notes;
    const std::optional<int> rc = tlsbegin(ld, conf, &notes);
    if (!rc) ldiffailcall("ldap_set_option", unit);
    if (*rc != LDAP_SUCCESS) tlsfailed(ld, conf, *rc, notes);
}

bool ldiftlstry(LDAP* ld, const connectconf& conf)
{
    return conf.tls == tlsmode::none || tlsbegin(ld, conf, nullptr) == LDAP_SUCCESS;
}
