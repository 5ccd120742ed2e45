// The floor for a tool that looks each LDIF entry up: one synchronous search
// per entry, by the value of one attribute, and nothing else.
//
//   floorclient URL BINDDN PASSWORDFILE BASE GROUP ATTR LDIFFILE
//
// Binds with a simple bind (PASSWORDFILE holds the password, no newline), then
// for every entry of LDIFFILE that has ATTR searches BASE (subtree) with
// (&(GROUP)(ATTR=value)) for all user attributes, counts the entries found and
// frees the result. Prints the number of searches and of entries found.
#include <ldap.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s URL BINDDN PASSWORDFILE BASE GROUP ATTR LDIFFILE\n",
                     argv[0]);
        return 2;
    }
    const std::string url = argv[1], binddn = argv[2], base = argv[4], group = argv[5];
    const std::string prefix = std::string(argv[6]) + ":";
    std::string password;
    {
        std::ifstream pw(argv[3], std::ios::binary);
        std::stringstream ss;
        ss << pw.rdbuf();
        password = ss.str();
    }
    std::ifstream in(argv[7], std::ios::binary);
    if (!in) {
        std::perror(argv[7]);
        return 2;
    }

    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) {
        std::fprintf(stderr, "ldap_initialize failed\n");
        return 1;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval cred;
    cred.bv_val = password.data();
    cred.bv_len = password.size();
    int rc = ldap_sasl_bind_s(ld, binddn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                              nullptr);
    if (rc != LDAP_SUCCESS) {
        std::fprintf(stderr, "bind: %s\n", ldap_err2string(rc));
        return 1;
    }

    long searches = 0, found = 0;
    std::string line, logical;
    auto lookup = [&](const std::string& l) {
        if (!startsnocase(l, prefix) || l.compare(prefix.size(), 1, ":") == 0) return;
        std::size_t pos = l.find_first_not_of(' ', prefix.size());
        if (pos == std::string::npos) return;
        std::string filter = "(&(" + group + ")(" + argv[6] + "=" + escape(l.substr(pos)) + "))";
        LDAPMessage* res = nullptr;
        int r = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr,
                                  0, nullptr, nullptr, nullptr, 2147483647, &res);
        if (r != LDAP_SUCCESS) {
            std::fprintf(stderr, "search %s: %s\n", filter.c_str(), ldap_err2string(r));
            std::exit(1);
        }
        ++searches;
        found += ldap_count_entries(ld, res);
        ldap_msgfree(res);
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == ' ') {
            logical.append(line, 1, std::string::npos);
            continue;
        }
        lookup(logical);
        logical = line;
    }
    lookup(logical);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    std::printf("searches=%ld found=%ld\n", searches, found);
    return 0;
}
