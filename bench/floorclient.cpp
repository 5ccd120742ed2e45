// The floor for a tool that looks each LDIF entry up: one search per entry, by
// the value of one attribute, and nothing else.
//
//   floorclient [-n INFLIGHT] URL BINDDN PASSWORDFILE BASE GROUP ATTR LDIFFILE
//
// Binds with a simple bind (PASSWORDFILE holds the password, no newline), then
// for every entry of LDIFFILE that has ATTR searches BASE (subtree) with
// (&(GROUP)(ATTR=value)) for all user attributes, counts the entries found and
// frees the result. Without -n (or with -n 1) each search is synchronous; with
// -n N up to N searches are in flight at once (ldap_search_ext, then
// ldap_result for whichever request is complete). Prints the number of
// searches and of entries found.
#include <ldap.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace {

struct unbinder {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct msgfreer {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using ldapptr = std::unique_ptr<LDAP, unbinder>;
using messageptr = std::unique_ptr<LDAPMessage, msgfreer>;

bool startsnocase(const std::string& line, const std::string& prefix)
{
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = line[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::string escape(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (c < 0x20 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x7f) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The search filters of an LDIF file, one per line "ATTR: value" (folded
// lines joined), in file order, read as they are needed.
class filters {
public:
    filters(std::ifstream& in, std::string group, std::string attr)
        : in_(in), group_(std::move(group)), attr_(std::move(attr)), prefix_(attr_ + ":")
    {
    }

    bool next(std::string& filter)
    {
        std::string line;
        while (!done_) {
            if (!std::getline(in_, line)) {
                done_ = true;
                line.clear();
            } else {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && line[0] == ' ') {
                    logical_.append(line, 1, std::string::npos);
                    continue;
                }
            }
            std::string complete = std::move(logical_);
            logical_ = std::move(line);
            if (make(complete, filter)) return true;
        }
        return false;
    }

private:
    bool make(const std::string& l, std::string& filter) const
    {
        if (!startsnocase(l, prefix_) || l.compare(prefix_.size(), 1, ":") == 0) return false;
        std::size_t pos = l.find_first_not_of(' ', prefix_.size());
        if (pos == std::string::npos) return false;
        filter = "(&(" + group_ + ")(" + attr_ + "=" + escape(l.substr(pos)) + "))";
        return true;
    }

    std::ifstream& in_;
    const std::string group_, attr_, prefix_;
    std::string logical_;
    bool done_ = false;
};

constexpr int sizelimit = 2147483647;

}  // namespace

int main(int argc, char** argv)
{
    int inflight = 1;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "-n") {
        inflight = std::atoi(argv[2]);
        first = 3;
    }
    if (argc - first != 7 || inflight < 1) {
        std::fprintf(stderr,
                     "usage: %s [-n INFLIGHT] URL BINDDN PASSWORDFILE BASE GROUP ATTR LDIFFILE\n",
                     argv[0]);
        return 2;
    }
    const std::string url = argv[first], binddn = argv[first + 1], base = argv[first + 3];
    std::string password;
    {
        std::ifstream pw(argv[first + 2], std::ios::binary);
        std::stringstream ss;
        ss << pw.rdbuf();
        password = ss.str();
    }
    std::ifstream in(argv[first + 6], std::ios::binary);
    if (!in) {
        std::perror(argv[first + 6]);
        return 2;
    }
    filters next(in, argv[first + 4], argv[first + 5]);

    LDAP* raw = nullptr;
    if (ldap_initialize(&raw, url.c_str()) != LDAP_SUCCESS) {
        std::fprintf(stderr, "ldap_initialize failed\n");
        return 1;
    }
    ldapptr ld(raw);
    int version = LDAP_VERSION3;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    berval cred;
    cred.bv_val = password.data();
    cred.bv_len = password.size();
    int rc = ldap_sasl_bind_s(ld.get(), binddn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                              nullptr);
    if (rc != LDAP_SUCCESS) {
        std::fprintf(stderr, "bind: %s\n", ldap_err2string(rc));
        return 1;
    }

    long searches = 0, found = 0;
    std::string filter;
    if (inflight == 1) {
        while (next.next(filter)) {
            LDAPMessage* res = nullptr;
            int r = ldap_search_ext_s(ld.get(), base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                      nullptr, 0, nullptr, nullptr, nullptr, sizelimit, &res);
            messageptr result(res);
            if (r != LDAP_SUCCESS) {
                std::fprintf(stderr, "search %s: %s\n", filter.c_str(), ldap_err2string(r));
                return 1;
            }
            ++searches;
            found += ldap_count_entries(ld.get(), result.get());
        }
    } else {
        int outstanding = 0;
        bool more = true;
        for (;;) {
            while (more && outstanding < inflight) {
                if (!next.next(filter)) {
                    more = false;
                    break;
                }
                int msgid = 0;
                int r = ldap_search_ext(ld.get(), base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                        nullptr, 0, nullptr, nullptr, nullptr, sizelimit, &msgid);
                if (r != LDAP_SUCCESS) {
                    std::fprintf(stderr, "search %s: %s\n", filter.c_str(), ldap_err2string(r));
                    return 1;
                }
                ++outstanding;
                ++searches;
            }
            if (outstanding == 0) break;
            // Whichever request has its whole answer (entries and result) first.
            LDAPMessage* res = nullptr;
            int type = ldap_result(ld.get(), LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &res);
            messageptr result(res);
            if (type <= 0) {
                int err = LDAP_OTHER;
                ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &err);
                std::fprintf(stderr, "ldap_result: %s\n", ldap_err2string(err));
                return 1;
            }
            int err = LDAP_SUCCESS;
            int r = ldap_parse_result(ld.get(), result.get(), &err, nullptr, nullptr, nullptr,
                                      nullptr, 0);
            if (r != LDAP_SUCCESS || err != LDAP_SUCCESS) {
                std::fprintf(stderr, "search: %s\n", ldap_err2string(r != LDAP_SUCCESS ? r : err));
                return 1;
            }
            found += ldap_count_entries(ld.get(), result.get());
            --outstanding;
        }
    }
    std::printf("searches=%ld found=%ld\n", searches, found);
    return 0;
}
