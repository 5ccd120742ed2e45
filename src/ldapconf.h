// Configuration: the one table of the parameters (the required ones, then
// the optional ones), the file reader with its section checks, the typed values
// of [global] and the lookups of a profile's values by number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct confparam {
    std::string section;
    std::uint32_t kind = 0;   // globalparam or profileparam
    std::uint32_t index = 0;  // 0 to P_ALLCOUNT - 1
    std::string key;
    std::string value;
};

// Parameter numbers: the required parameters first, then the optional
// ones. The numbers follow from the order, and the rows of paramtable
// come in the same order (checked when it is compiled).
enum : std::uint32_t {
    P_LDAPHOST,
    P_LDAPPORT,
    P_ROOTDN,
    P_ROOTPW,
    P_MODFILE,
    P_ADDFILE,
    P_ONLINEUPDATE,
    P_OFFLINEUPDATE,
    P_ONLINEERRFATAL,
    P_ICONV,
    P_LDIFCHARSET,
    P_LDAPCHARSET,
    P_SCHEMACHECK,
    P_SCHEMABASE,
    P_SCHEMAFILTER,
    P_SCHEMAATTRIBUTE,
    P_MANAGEDSAIT,
    P_BASEDN,
    P_FILTER,
    P_SCOPE,
    P_GROUP,
    P_IGNORE,
    P_IGNOREVAL,
    P_NOEQUALITY,
    P_MAPALIAS,
    P_DELETEENTRY,
    P_DELETEATTRIBUTE,
    P_MODIFYBYDELADD,
    P_ADDENTRY,
    P_COUNT,  // the number of required parameters
    // Optional parameters: a configuration without them reads as before.
    P_LDAPTLS = P_COUNT,
    P_TLSCACERT,
    P_ROOTPWFILE,
    P_LDAPTIMEOUT,
    P_MAXDELETE,
    P_JOURNAL,
    P_ADDONLY,
    P_FILEURLBASE,
    P_LDAPURI,
    P_SASLMECH,
    P_TLSCERT,
    P_TLSKEY,
    P_MOVEENTRY,
    P_WRITESINFLIGHT,
    P_LOGWIDTH,
    P_KRB5KEYTAB,
    P_KRB5PRINCIPAL,
    P_MODIFYBYVALUE,
    P_HASHTHREADS,
    P_ALLCOUNT
};

// What a parameter belongs to.
constexpr std::uint32_t globalparam = 0;
constexpr std::uint32_t profileparam = 1;

struct paramrow {
    std::uint32_t kind;
    std::uint32_t index;
    const char* key;
};

// Every parameter: row n is parameter number n.
extern const paramrow paramtable[P_ALLCOUNT];

// A switch is on exactly when its whole value is "yes".
bool isyes(const std::string& value);
// Logs at level 0 a switch value that is neither "yes" nor "no".
void ldifcheckswitch(const std::string& section, std::uint32_t index, const std::string& value);

// How the session is protected: not at all, StartTLS on the plain
// connection, or TLS from the start (ldaps).
enum class tlsmode { none, starttls, ldaps };

// The directory server and the bind.
struct connectconf {
    std::string host;
    int port = 0;
    // The server's URL as configured (ldapuri); empty: made of host and port.
    std::string uri;
    std::string rootdn;
    std::string rootpw;  // from rootpw, or the first line of rootpwfile
    // "EXTERNAL": a SASL bind with the identity the connection already
    // carries (the process's user on ldapi://, the client certificate on
    // TLS); "GSSAPI": a Kerberos bind. Either instead of the simple bind
    // with rootdn and rootpw.
    std::string saslmech;
    // GSSAPI: the client keytab that the run's ticket is got from (empty:
    // the caller's ticket cache), and the principal to take from it (empty:
    // the keytab's first).
    std::string krb5keytab;
    std::string krb5principal;
    bool managedsait = false;
    tlsmode tls = tlsmode::none;
    std::string tlscacert;  // empty: the library's default trust store
    std::string tlscert;    // the client certificate and its key, or empty
    std::string tlskey;
    // Seconds allowed for the connection and for each answer of the server.
    int timeout = 120;
};

// Conversion of plain LDIF values.
struct charsetconf {
    bool iconv = false;
    std::string ldifcharset;
    std::string ldapcharset;
};

// Where the attribute types are read from, and whether at all.
struct schemaconf {
    bool check = false;
    std::string base;
    std::string filter;
    std::string attribute;
};

// What becomes of the changes.
struct outputconf {
    bool onlineupdate = false;
    bool offlineupdate = false;
    bool onlineerrfatal = false;
    std::string modfile;
    std::string addfile;
    std::optional<std::string> journal;  // the changes of every run appended here
    // Online changes sent before the answers to the earlier ones (1: each
    // waits for the one before).
    unsigned writesinflight = 64;
};

// What file URLs in the LDIF input may read.
struct fileurlconf {
    std::string base;                      // the folder tree they must lie in; empty: anywhere
    std::vector<std::string> secretfiles;  // never read (the password file, the TLS key)
};

// The values of [global].
struct globalconf {
    connectconf connect;
    charsetconf charsets;
    fileurlconf fileurls;
    schemaconf schema;
    outputconf output;
    // Where log lines are cut (0: never), valid UTF-8 shown as text; none:
    // the 128-character cut with every non-ASCII byte escaped.
    std::optional<std::size_t> logwidth;
    // Threads that check cleartext passwords against slow stored hashes;
    // none set: one per core.
    std::optional<unsigned> hashthreads;
};

// The threads that check passwords against slow stored hashes: hashthreads
// when set, else one per core.
unsigned ldifhashthreads(const globalconf& global);

class config;

// One profile section. Its values are looked up one at a time when first
// needed: a missing parameter is fatal only where it is used.
class profileconf {
public:
    profileconf(std::shared_ptr<const config> cfg, std::string name);
    const std::string& name() const { return name_; }
    // Value of a profile parameter (P_BASEDN to P_ADDENTRY); never empty.
    const std::string& get(std::uint32_t index) const;
    // Value of an optional profile parameter, or nullptr when it is not set.
    const std::string* find(std::uint32_t index) const;

private:
    std::shared_ptr<const config> cfg_;
    std::string name_;
};

// A configuration as read, immutable once made.
class config : public std::enable_shared_from_this<config> {
public:
    // Parameters read, in file order.
    const std::vector<confparam>& table() const { return table_; }
    // The values of [global]; a configuration without [global] is fatal here.
    const globalconf& global() const;
    profileconf profile(const std::string& name) const;
    // Value of a parameter of a section; a missing one is fatal.
    const std::string& value(const std::string& section, std::uint32_t index) const;
    // Value of a parameter of a section, or nullptr when it is not set.
    const std::string* optvalue(const std::string& section, std::uint32_t index) const;

private:
    friend class confreader;
    struct sectioninfo {
        std::vector<std::size_t> entries;
        int first[P_ALLCOUNT];
        sectioninfo();
    };
    std::vector<confparam> table_;
    std::string path_;  // the file read; empty for a text
    std::unordered_map<std::string, sectioninfo> sections_;
    std::optional<globalconf> global_;
    const sectioninfo* find(const std::string& section) const;
};

using configptr = std::shared_ptr<const config>;

// The output of a run of the profile: the global modfile, addfile and
// journal, each replaced by the profile's own where its section sets it, so
// that two profiles need not share (and overwrite) one set of files.
outputconf ldifprofileoutput(const outputconf& global, const profileconf& profile);

// Reads and checks the configuration file; every fault is fatal. With a
// profile name, the profile sections checked are that profile's only.
configptr ldifreadconf(const std::string& path, std::optional<std::string> profile = std::nullopt);
// The same from a text, as if it were the file's content.
configptr ldifparseconf(std::string_view text);

// Whether a configuration key names a secret, whose value is never logged.
bool ldifsecretkey(std::string_view key);

// Splits "key: value"; -1 when there is no colon or either side is empty.
int ldifsplitparam(const std::string& line, std::string& key, std::string& value);
