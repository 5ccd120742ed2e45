#include "ldapconf.h"

#include <fcntl.h>
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "ldapfile.h"
#include "ldaplog.h"
#include "ldaptext.h"

constexpr paramrow paramtable[P_ALLCOUNT] = {
    {globalparam, P_LDAPHOST, "ldaphost"},
    {globalparam, P_LDAPPORT, "ldapport"},
    {globalparam, P_ROOTDN, "rootdn"},
    {globalparam, P_ROOTPW, "rootpw"},
    {globalparam, P_MODFILE, "modfile"},
    {globalparam, P_ADDFILE, "addfile"},
    {globalparam, P_ONLINEUPDATE, "onlineupdate"},
    {globalparam, P_OFFLINEUPDATE, "offlineupdate"},
    {globalparam, P_ONLINEERRFATAL, "onlineerrfatal"},
    {globalparam, P_ICONV, "iconv"},
    {globalparam, P_LDIFCHARSET, "ldifcharset"},
    {globalparam, P_LDAPCHARSET, "ldapcharset"},
    {globalparam, P_SCHEMACHECK, "schemacheck"},
    {globalparam, P_SCHEMABASE, "schemabase"},
    {globalparam, P_SCHEMAFILTER, "schemafilter"},
    {globalparam, P_SCHEMAATTRIBUTE, "schemaattribute"},
    {globalparam, P_MANAGEDSAIT, "managedsait"},
    {profileparam, P_BASEDN, "basedn"},
    {profileparam, P_FILTER, "filter"},
    {profileparam, P_SCOPE, "scope"},
    {profileparam, P_GROUP, "group"},
    {profileparam, P_IGNORE, "ignore"},
    {profileparam, P_IGNOREVAL, "ignoreval"},
    {profileparam, P_NOEQUALITY, "noequality"},
    {profileparam, P_MAPALIAS, "mapalias"},
    {profileparam, P_DELETEENTRY, "deleteentry"},
    {profileparam, P_DELETEATTRIBUTE, "deleteattribute"},
    {profileparam, P_MODIFYBYDELADD, "modifybydeladd"},
    {profileparam, P_ADDENTRY, "addentry"},
    {globalparam, P_LDAPTLS, "ldaptls"},
    {globalparam, P_TLSCACERT, "tlscacert"},
    {globalparam, P_ROOTPWFILE, "rootpwfile"},
    {globalparam, P_LDAPTIMEOUT, "ldaptimeout"},
    {profileparam, P_MAXDELETE, "maxdelete"},
    {globalparam, P_JOURNAL, "journal"},
    {profileparam, P_ADDONLY, "addonly"},
    {globalparam, P_FILEURLBASE, "fileurlbase"},
    {globalparam, P_LDAPURI, "ldapuri"},
    {globalparam, P_SASLMECH, "saslmech"},
    {globalparam, P_TLSCERT, "tlscert"},
    {globalparam, P_TLSKEY, "tlskey"},
    {profileparam, P_MOVEENTRY, "moveentry"},
    {globalparam, P_WRITESINFLIGHT, "writesinflight"},
    {globalparam, P_LOGWIDTH, "logwidth"},
    {globalparam, P_KRB5KEYTAB, "krb5keytab"},
    {globalparam, P_KRB5PRINCIPAL, "krb5principal"},
    {profileparam, P_MODIFYBYVALUE, "modifybyvalue"},
    {globalparam, P_HASHTHREADS, "hashthreads"},
};

namespace {

constexpr bool rowsinorder()
{
    for (std::uint32_t i = 0; i < P_ALLCOUNT; ++i)
        if (paramtable[i].index != i || paramtable[i].key == nullptr) return false;
    return true;
}
static_assert(rowsinorder(), "paramtable: row n must hold parameter number n");

constexpr const char* unit = "ldapconf";
// More requests in flight than this gain nothing and only hold memory.
constexpr long maxwritesinflight = 1024;
// More password-checking threads than this are a typo.
constexpr long maxhashthreads = 1024;
// A log line wider than this is a typo (0 stands for no cut at all).
constexpr long maxlogwidth = 1000000;
constexpr const char* pwmask = "********";
// The certificates and keys the TLS library reads whole.
constexpr off_t tlsfilecap = 16 * 1024 * 1024;
const std::string globalname = "global";

int keyrow(const std::string& key)
{
    static const std::unordered_map<std::string, int> rows = [] {
        std::unordered_map<std::string, int> m;
        for (int i = 0; i < static_cast<int>(P_ALLCOUNT); ++i) m.emplace(paramtable[i].key, i);
        return m;
    }();
    auto it = rows.find(key);
    return it == rows.end() ? -1 : it->second;
}

// The value of a configuration line as logged: secrets masked.
const char* shownvalue(const std::string& key, const std::string& value)
{
    return ldifsecretkey(key) ? pwmask : value.c_str();
}

const char* keyname(std::uint32_t index)
{
    return index < P_ALLCOUNT ? paramtable[index].key : "unknown";
}

tlsmode parsetls(const std::string& value)
{
    if (value == "no") return tlsmode::none;
    if (value == "starttls") return tlsmode::starttls;
    if (value == "ldaps") return tlsmode::ldaps;
    ldiflog(0, "config error: ldaptls should be no, starttls or ldaps : %s", value.c_str());
    ldiffatal();
}

// A password file or a CA file: a regular file of at most a size. Anything
// else (a FIFO would block, /dev/zero would never end) is a configuration
// error. Gives the open file.
fileptr opensmallfile(const char* key, const std::string& path, off_t cap)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const char* why = nullptr;
    if (fd < 0 || fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file";
    else if (st.st_size > cap)
        why = "file too large";
    fileptr f(why == nullptr ? fdopen(fd, "r") : nullptr);
    if (why == nullptr && !f) why = std::strerror(errno);
    if (why != nullptr) {
        if (fd >= 0 && !f) close(fd);
        ldiflog(0, "config error: %s %s cannot be read: %s", key, path.c_str(), why);
        ldiffatal();
    }
    return f;
}

// A port is a whole number from 1 to 65535: "5o761" is a typo, not port 5.
int parseport(const std::string& value)
{
    long port = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || port > 65535) port = -1;
        if (port < 0) break;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        ldiflog(0, "config error: parameter [%s] ldapport: invalid value [%s] (1 to 65535)",
                globalname.c_str(), value.c_str());
        ldiffatal();
    }
    return static_cast<int>(port);
}

struct urlfree {
    void operator()(LDAPURLDesc* d) const { ldap_free_urldesc(d); }
};

// The scheme of a server URL: one ldap://, ldaps:// or ldapi:// URL that
// names a server and nothing else (no DN, attributes, filter or extensions).
std::string parseuri(const std::string& value)
{
    LDAPURLDesc* raw = nullptr;
    const bool parsed = value.find_first_of(" \t,") == std::string::npos &&
                        ldap_url_parse(value.c_str(), &raw) == LDAP_URL_SUCCESS;
    const std::unique_ptr<LDAPURLDesc, urlfree> desc(raw);
    bool badvalue = false;
    if (!parsed || desc->lud_scheme == nullptr || (desc->lud_dn != nullptr && *desc->lud_dn) ||
        desc->lud_attrs != nullptr || desc->lud_filter != nullptr || desc->lud_exts != nullptr)
        badvalue = true;
    const std::string scheme = badvalue ? "" : asciilower(desc->lud_scheme);
    if (scheme != "ldap" && scheme != "ldaps" && scheme != "ldapi") {
        ldiflog(0, "config error: parameter [%s] ldapuri: not one ldap, ldaps or ldapi URL: [%s]",
                globalname.c_str(), value.c_str());
        ldiffatal();
    }
    return scheme;
}

// The bind password is the first line of the file, without its line end,
// byte for byte: blanks and "#" are part of it.
// A file that holds a secret (what: "the bind password"): a regular file of
// at most cap bytes, no system file (the kernel's files report as regular:
// /proc/self/environ would send the environment's first line as the
// password), and, like the configuration file, for its owner alone (else a
// warning).
fileptr opensecretfile(const char* key, const std::string& path, std::size_t cap, const char* what)
{
    fileptr f = opensmallfile(key, path, cap);
    if (ldifsystemfile(fileno(f.get()))) {
        ldiflog(0, "config error: %s %s cannot be read: a system file", key, path.c_str());
        ldiffatal();
    }
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        ldiflog(0, "warning: %s [%s] can be read by others, but it holds %s (chmod 600)", key,
                path.c_str(), what);
    return f;
}

std::string readpwfile(const std::string& path)
{
    fileptr f = opensecretfile("rootpwfile", path, 64 * 1024, "the bind password");
    std::string pw;
    int c;
    while ((c = std::getc(f.get())) != EOF && c != '\n') pw += static_cast<char>(c);
    if (std::ferror(f.get())) {
        ldiflog(0, "config error: rootpwfile %s cannot be read: %s", path.c_str(),
                std::strerror(errno));
        ldiffatal();
    }
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    // As with rootpw, an empty password (an unauthenticated bind) is refused.
    if (pw.empty()) {
        ldiflog(0, "config error: rootpwfile %s holds no password", path.c_str());
        ldiffatal();
    }
    return pw;
}

// Whether a server URL names a host (ldap:/// does not).
bool urlhashost(const std::string& uri)
{
    LDAPURLDesc* raw = nullptr;
    if (ldap_url_parse(uri.c_str(), &raw) != LDAP_URL_SUCCESS) return false;
    const std::unique_ptr<LDAPURLDesc, urlfree> desc(raw);
    return desc->lud_host != nullptr && *desc->lud_host != '\0';
}

// The client keytab holds the service account's keys: a regular file, no
// system file, and for its owner alone (else a warning, as for the password
// file). Its content is read by Kerberos at the bind, never here.
void checkkeytab(const std::string& path)
{
    opensecretfile("krb5keytab", path, 1024 * 1024, "the account's keys");
}

}  // namespace

bool isyes(const std::string& value)
{
    return value == "yes";
}

void ldifcheckswitch(const std::string& section, std::uint32_t index, const std::string& value)
{
    if (value != "yes" && value != "no")
        ldiflog(0, "config warning: [%s] %s: %s is neither yes nor no: read as no", section.c_str(),
                keyname(index), value.c_str());
}

bool ldifsecretkey(std::string_view key)
{
    const std::string lower = asciilower(key);
    return lower.find("pw") != std::string::npos || lower.find("pass") != std::string::npos;
}

int ldifsplitparam(const std::string& line, std::string& key, std::string& value)
{
    auto colon = line.find(':');
    if (colon == std::string::npos) return -1;
    key = line.substr(0, colon);
    value = line.substr(colon + 1);
    trimblanks(key);
    trimblanks(value);
    return key.empty() || value.empty() ? -1 : 0;
}

// ---- the configuration ----

config::sectioninfo::sectioninfo()
{
    std::fill(std::begin(first), std::end(first), -1);
}

const config::sectioninfo* config::find(const std::string& section) const
{
    auto it = sections_.find(section);
    return it == sections_.end() ? nullptr : &it->second;
}

const std::string& config::value(const std::string& section, std::uint32_t index) const
{
    const sectioninfo* info = find(section);
    if (info != nullptr && index < P_ALLCOUNT && info->first[index] >= 0)
        return table_[static_cast<std::size_t>(info->first[index])].value;
    ldiflog(0, "error: requested variable [%s]:%s not found", section.c_str(), keyname(index));
    if (info == nullptr && section != globalname) {
        // Most often a typo on the command line: say which profiles there are.
        std::string names;
        std::unordered_map<std::string, bool> seen;
        for (const confparam& p : table_)
            if (p.section != globalname && seen.emplace(p.section, true).second)
                names += (names.empty() ? "" : ", ") + p.section;
        ldiflog(0, "no profile [%s] in %s (profiles: %s)", section.c_str(),
                path_.empty() ? "the configuration" : path_.c_str(),
                names.empty() ? "none" : names.c_str());
    }
    ldiffatal();
}

const std::string* config::optvalue(const std::string& section, std::uint32_t index) const
{
    const sectioninfo* info = find(section);
    if (info != nullptr && index < P_ALLCOUNT && info->first[index] >= 0)
        return &table_[static_cast<std::size_t>(info->first[index])].value;
    return nullptr;
}

const globalconf& config::global() const
{
    // A [global] section that was read holds every global parameter; one
    // that was not fails on the first of them, the server's host.
    if (!global_) value(globalname, P_LDAPHOST);
    return *global_;
}

profileconf config::profile(const std::string& name) const
{
    return profileconf(shared_from_this(), name);
}

profileconf::profileconf(std::shared_ptr<const config> cfg, std::string name)
    : cfg_(std::move(cfg)), name_(std::move(name))
{
}

const std::string& profileconf::get(std::uint32_t index) const
{
    return cfg_->value(name_, index);
}

const std::string* profileconf::find(std::uint32_t index) const
{
    return cfg_->optvalue(name_, index);
}

outputconf ldifprofileoutput(const outputconf& global, const profileconf& profile)
{
    outputconf out = global;
    if (const std::string* m = profile.find(P_MODFILE)) out.modfile = *m;
    if (const std::string* a = profile.find(P_ADDFILE)) out.addfile = *a;
    if (const std::string* j = profile.find(P_JOURNAL)) out.journal = *j;
    return out;
}

// ---- the reader ----

// Takes the lines of a configuration one at a time and builds the table,
// checking every section when the next one starts and at the end.
class confreader {
public:
    // With a profile name, only that profile's sections are checked: a
    // run of one profile is not stopped, nor its errors hidden, by another
    // profile of the file that is being edited or left unfinished.
    explicit confreader(std::optional<std::string> only = std::nullopt)
        : cfg_(std::make_shared<config>()), only_(std::move(only))
    {
    }

    void line(std::string text)
    {
        ++lineno_;
        auto cut = text.find_first_of(std::string("\n\r#\0", 4));
        if (cut != std::string::npos) text.resize(cut);
        if (text.empty()) return;

        auto open = text.find('[');
        auto close = text.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open + 1) {
            if (insection_) checksection(current_);
            current_ = text.substr(open + 1, close - open - 1);
            insection_ = true;
            ldiflog(2, "config: processing section   [%s]", current_.c_str());
            return;
        }
        std::string key, value;
        if (ldifsplitparam(text, key, value) != 0) {
            ldiflog(0, "config error: parse error in line %d: [%s]", lineno_,
                    maskedline(text).c_str());
            ldiffatal();
        }
        if (!insection_) return;
        int row = keyrow(key);
        if (row < 0) {
            // A misspelt key may be a password's ("rootwp"): its value stays
            // out of the log.
            ldiflog(0, "config error: unknown parameter [%s] %s: %s", current_.c_str(), key.c_str(),
                    pwmask);
            ldiffatal();
        }
        ldiflog(2, "config: processing parameter [%s] %s: %s", current_.c_str(), key.c_str(),
                shownvalue(key, value));
        if (paramtable[row].index == P_ROOTPW) holdspassword_ = true;
        confparam p;
        p.section = current_;
        p.kind = paramtable[row].kind;
        p.index = paramtable[row].index;
        p.key = std::move(key);
        p.value = std::move(value);
        cfg_->table_.push_back(std::move(p));
        config::sectioninfo& info = cfg_->sections_[current_];
        info.entries.push_back(cfg_->table_.size() - 1);
        if (info.first[row] < 0) info.first[row] = static_cast<int>(cfg_->table_.size() - 1);
    }

    // Whether a rootpw line has been read, in any section.
    bool holdspassword() const { return holdspassword_; }

    configptr finish(std::string path = {})
    {
        cfg_->path_ = std::move(path);
        if (insection_) checksection(current_);
        if (cfg_->find(globalname) != nullptr) cfg_->global_ = makeglobal(*cfg_);
        return cfg_;
    }

private:
    // A line that could not be split, as logged: what follows its first
    // word is masked, since it may be a password line with a typo
    // ("rootpw=secret"). A line of one word has no value to hide.
    static std::string maskedline(const std::string& text)
    {
        auto start = text.find_first_not_of(" \t");
        if (start == std::string::npos) return text;
        auto end = text.find_first_of(" \t:=", start);
        if (end == std::string::npos) return text;
        return text.substr(0, text[end] == ':' ? end + 1 : end) + " " + pwmask;
    }

    void checksection(const std::string& name) const
    {
        static const config::sectioninfo none;
        const config::sectioninfo* found = cfg_->find(name);
        const config::sectioninfo& info = found ? *found : none;
        const std::uint32_t kind = name == globalname ? globalparam : profileparam;
        if (kind == profileparam && only_ && name != *only_) return;
        const auto& table = cfg_->table_;

        // Presence, in table order, by the exact key as written.
        std::unordered_map<std::string, std::size_t> last;
        for (std::size_t pos : info.entries) last[table[pos].key] = pos;
        auto has = [&last](const char* key) { return last.find(key) != last.end(); };
        // The password may come from a file instead; not from both.
        const bool pwfile = kind == globalparam && has("rootpwfile");
        // A server URL stands for host and port; a SASL bind needs neither
        // bind DN nor password.
        const bool uri = kind == globalparam && has("ldapuri");
        const bool sasl = kind == globalparam && has("saslmech");
        for (int i = 0; i < static_cast<int>(P_COUNT); ++i) {
            if (paramtable[i].kind != kind) continue;
            const std::uint32_t index = paramtable[i].index;
            if (uri && (index == P_LDAPHOST || index == P_LDAPPORT)) {
                if (!has(paramtable[i].key)) continue;
                ldiflog(0, "config error: parameters [%s] ldapuri and %s both given", name.c_str(),
                        paramtable[i].key);
                ldiffatal();
            }
            if (sasl && (index == P_ROOTDN || index == P_ROOTPW) && !has(paramtable[i].key))
                continue;
            // The lists of names and values may be left out: none.
            if (index == P_IGNORE || index == P_IGNOREVAL || index == P_NOEQUALITY ||
                index == P_MAPALIAS)
                continue;
            if (pwfile && index == P_ROOTPW) {
                if (last.find(paramtable[i].key) == last.end()) continue;
                ldiflog(0, "config error: parameters [%s] rootpw and rootpwfile both given",
                        name.c_str());
                ldiffatal();
            }
            if (last.find(paramtable[i].key) == last.end()) {
                ldiflog(0, "config error: parameter [%s] %s missing", name.c_str(),
                        paramtable[i].key);
                ldiffatal();
            }
        }
        // Uniqueness: the first entry that has an equal key later on.
        for (std::size_t pos : info.entries) {
            if (last[table[pos].key] != pos) {
                ldiflog(0, "config error: parameter [%s] %s already defined", name.c_str(),
                        table[pos].key.c_str());
                ldiffatal();
            }
        }
    }

    // The server, the transport and the bind. Settings that would be
    // silently unused (a CA file without TLS) are errors: the run would
    // otherwise go on in a way the administrator did not ask for.
    static void makeconnect(const config& cfg, connectconf& c)
    {
        auto opt = [&cfg](std::uint32_t index) { return cfg.optvalue(globalname, index); };
        std::string scheme = "ldap";
        if (const std::string* uri = opt(P_LDAPURI)) {
            scheme = parseuri(*uri);
            c.uri = *uri;
        } else {
            c.host = cfg.value(globalname, P_LDAPHOST);
            c.port = parseport(cfg.value(globalname, P_LDAPPORT));
        }
        const std::string* tls = opt(P_LDAPTLS);
        if (tls) c.tls = parsetls(*tls);
        // With a URL, its scheme says whether TLS is there from the start;
        // StartTLS goes with ldap:// only.
        const bool fits = !opt(P_LDAPURI)     ? true
                          : scheme == "ldaps" ? !tls || c.tls == tlsmode::ldaps
                          : scheme == "ldap"  ? c.tls != tlsmode::ldaps
                                              : c.tls == tlsmode::none;
        if (!fits) {
            ldiflog(0, "config error: parameters [%s] ldaptls: %s and ldapuri: %s do not fit",
                    globalname.c_str(), tls->c_str(), c.uri.c_str());
            ldiffatal();
        }
        if (scheme == "ldaps") c.tls = tlsmode::ldaps;
        for (const std::uint32_t index : {P_TLSCACERT, P_TLSCERT, P_TLSKEY}) {
            if (opt(index) == nullptr || c.tls != tlsmode::none) continue;
            ldiflog(0,
                    "config error: parameter [%s] %s needs TLS (ldaptls, or an ldaps:// ldapuri)",
                    globalname.c_str(), keyname(index));
            ldiffatal();
        }
        if (const std::string* ca = opt(P_TLSCACERT)) {
            // The TLS library reads it whole: a regular file of a sane size.
            opensmallfile("tlscacert", *ca, tlsfilecap);
            c.tlscacert = *ca;
        }
        if ((opt(P_TLSCERT) == nullptr) != (opt(P_TLSKEY) == nullptr)) {
            ldiflog(0, "config error: parameters [%s] tlscert and tlskey go together",
                    globalname.c_str());
            ldiffatal();
        }
        if (opt(P_TLSCERT) != nullptr) {
            // Read whole by the TLS library too, the key among them.
            opensmallfile("tlscert", *opt(P_TLSCERT), tlsfilecap);
            opensmallfile("tlskey", *opt(P_TLSKEY), tlsfilecap);
            c.tlscert = *opt(P_TLSCERT);
            c.tlskey = *opt(P_TLSKEY);
        }

        const std::string* mech = opt(P_SASLMECH);
        const bool gssapi = mech != nullptr && asciiequal(*mech, "GSSAPI");
        // The Kerberos settings serve the GSSAPI bind alone.
        for (const std::uint32_t index : {P_KRB5KEYTAB, P_KRB5PRINCIPAL}) {
            if (opt(index) == nullptr || gssapi) continue;
            ldiflog(0, "config error: parameter [%s] %s needs saslmech: GSSAPI", globalname.c_str(),
                    keyname(index));
            ldiffatal();
        }
        if (mech == nullptr) {
            c.rootdn = cfg.value(globalname, P_ROOTDN);
            const std::string* pwfile = opt(P_ROOTPWFILE);
            c.rootpw = pwfile ? readpwfile(*pwfile) : cfg.value(globalname, P_ROOTPW);
            return;
        }
        // Mechanisms that need no secret in any file: the connection's own
        // identity, or a Kerberos ticket.
        if (!asciiequal(*mech, "EXTERNAL") && !gssapi) {
            ldiflog(0,
                    "config error: parameter [%s] saslmech: only EXTERNAL and GSSAPI are "
                    "supported : %s",
                    globalname.c_str(), mech->c_str());
            ldiffatal();
        }
        c.saslmech = gssapi ? "GSSAPI" : "EXTERNAL";
        if (gssapi) {
            // The service principal is named after the server's host name.
            if (scheme == "ldapi" || (!c.uri.empty() && !urlhashost(c.uri))) {
                ldiflog(0,
                        "config error: parameter [%s] saslmech: GSSAPI needs a server host name "
                        "(ldaphost, or ldapuri with one)",
                        globalname.c_str());
                ldiffatal();
            }
            if (opt(P_KRB5PRINCIPAL) != nullptr && opt(P_KRB5KEYTAB) == nullptr) {
                ldiflog(0, "config error: parameter [%s] krb5principal needs krb5keytab",
                        globalname.c_str());
                ldiffatal();
            }
            if (const std::string* keytab = opt(P_KRB5KEYTAB)) {
                checkkeytab(*keytab);
                c.krb5keytab = *keytab;
            }
            if (const std::string* principal = opt(P_KRB5PRINCIPAL)) c.krb5principal = *principal;
        } else if (scheme != "ldapi" && c.tlscert.empty()) {
            ldiflog(0,
                    "config error: parameter [%s] saslmech: EXTERNAL needs an ldapi:// ldapuri "
                    "or a client certificate (tlscert)",
                    globalname.c_str());
            ldiffatal();
        }
        for (const std::uint32_t index : {P_ROOTDN, P_ROOTPW, P_ROOTPWFILE})
            if (opt(index) != nullptr)
                ldiflog(0, "config warning: [%s] %s is not used with saslmech: %s",
                        globalname.c_str(), keyname(index), c.saslmech.c_str());
    }

    // A whole number of [global] between low and high, when it is given;
    // anything else ends the run with the configuration's message.
    static std::optional<long> globalnumber(const config& cfg, std::uint32_t index, long low,
                                            long high)
    {
        const std::string* text = cfg.optvalue(globalname, index);
        if (text == nullptr) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(text->c_str(), &end, 10);
        if (errno != 0 || end == text->c_str() || *end != '\0' || n < low || n > high) {
            ldiflog(0, "config error: parameter [%s] %s: invalid value [%s]", globalname.c_str(),
                    keyname(index), text->c_str());
            ldiffatal();
        }
        return n;
    }

    static globalconf makeglobal(const config& cfg)
    {
        auto get = [&cfg](std::uint32_t index) -> const std::string& {
            return cfg.value(globalname, index);
        };
        // A switch is on only with "yes"; anything but "no" is most likely a
        // mistake, so say how it was read.
        for (std::uint32_t index : {P_ONLINEUPDATE, P_OFFLINEUPDATE, P_ONLINEERRFATAL, P_ICONV,
                                    P_SCHEMACHECK, P_MANAGEDSAIT})
            ldifcheckswitch(globalname, index, get(index));
        globalconf g;
        makeconnect(cfg, g.connect);
        // Files that hold a secret are never read through a file URL.
        for (const std::uint32_t index : {P_ROOTPWFILE, P_TLSKEY, P_KRB5KEYTAB})
            if (const std::string* secret = cfg.optvalue(globalname, index))
                g.fileurls.secretfiles.push_back(*secret);
        if (const std::string* base = cfg.optvalue(globalname, P_FILEURLBASE))
            g.fileurls.base = *base;
        g.connect.managedsait = isyes(get(P_MANAGEDSAIT));
        g.charsets.iconv = isyes(get(P_ICONV));
        g.charsets.ldifcharset = get(P_LDIFCHARSET);
        g.charsets.ldapcharset = get(P_LDAPCHARSET);
        g.schema.check = isyes(get(P_SCHEMACHECK));
        g.schema.base = get(P_SCHEMABASE);
        g.schema.filter = get(P_SCHEMAFILTER);
        g.schema.attribute = get(P_SCHEMAATTRIBUTE);
        g.output.onlineupdate = isyes(get(P_ONLINEUPDATE));
        g.output.offlineupdate = isyes(get(P_OFFLINEUPDATE));
        g.output.onlineerrfatal = isyes(get(P_ONLINEERRFATAL));
        g.output.modfile = get(P_MODFILE);
        g.output.addfile = get(P_ADDFILE);
        if (const std::string* j = cfg.optvalue(globalname, P_JOURNAL)) g.output.journal = *j;
        if (const auto seconds = globalnumber(cfg, P_LDAPTIMEOUT, 1, 86400L * 365))
            g.connect.timeout = static_cast<int>(*seconds);
        if (const auto n = globalnumber(cfg, P_WRITESINFLIGHT, 1, maxwritesinflight))
            g.output.writesinflight = static_cast<unsigned>(*n);
        if (const auto n = globalnumber(cfg, P_LOGWIDTH, 0, maxlogwidth))
            g.logwidth = static_cast<std::size_t>(*n);
        if (const auto n = globalnumber(cfg, P_HASHTHREADS, 1, maxhashthreads))
            g.hashthreads = static_cast<unsigned>(*n);
        return g;
    }

    std::shared_ptr<config> cfg_;
    std::string current_;
    std::optional<std::string> only_;
    bool insection_ = false;
    bool holdspassword_ = false;
    int lineno_ = 0;
};

namespace {

// Reads one line, whatever its length, without its line end. Returns false
// at the end of the input.
bool readline(std::FILE* f, std::string& line, bool& failed)
{
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    failed = std::ferror(f) != 0;
    return !line.empty();
}

}  // namespace

configptr ldifparseconf(std::string_view text)
{
    confreader reader;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        reader.line(std::string(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return reader.finish();
}

configptr ldifreadconf(const std::string& path, std::optional<std::string> profile)
{
    ldiflog(1, "config file:       [%s]", path.c_str());

    fileptr f(std::fopen(path.c_str(), "r"));
    if (!f) ldiffailopen(path, unit, errno);
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) ldiffailopen(path, unit, EISDIR);
    confreader reader(std::move(profile));
    std::string line;
    bool failed = false;
    while (readline(f.get(), line, failed)) reader.line(std::move(line));
    if (failed) {
        ldiflog(0, "fgets() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
        ldiffatal();
    }
    // Said once the lines are read, before [global]'s values are made; the
    // password is named only when the file holds it (not with rootpwfile or
    // a SASL bind).
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        if (reader.holdspassword())
            ldiflog(0,
                    "warning: config file [%s] can be read by others, but it holds the bind "
                    "password (chmod 600)",
                    path.c_str());
        else
            ldiflog(0, "warning: config file [%s] can be read by others (chmod 600)", path.c_str());
    }
    return reader.finish(path);
}

unsigned ldifhashthreads(const globalconf& global)
{
    if (global.hashthreads) return *global.hashthreads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}
