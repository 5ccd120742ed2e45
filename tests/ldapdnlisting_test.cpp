// The keys by which the listing of the scope's DNs is matched against LDIF
// DNs: DNs a server takes for one entry always share a key, and only DNs
// whose refusal the server could not have found otherwise are judged.
#include "ldapdnlisting.h"

#include "ldapschema.h"
#include "testutil.h"

namespace {

schemalist smallschema(bool enabled = true)
{
    schemalist s;
    for (const char* d : {
             "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch "
             "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )",
             "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
             "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )",
             "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )",
             "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) EQUALITY caseIgnoreMatch "
             "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )",
             "( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) EQUALITY "
             "caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )",
             "( 2.5.4.20 NAME 'telephoneNumber' EQUALITY telephoneNumberMatch "
             "SYNTAX 1.3.6.1.4.1.1466.115.121.1.50{32} )",
         })
        ldifschemaparse(s, d);
    ldifschemaresolve(s);
    s.enabled = enabled;
    return s;
}

std::string joined(const dnkey& k)
{
    std::string out;
    for (const std::string& r : k.rdns) out += r + "|";
    return out;
}

struct keypair {
    const char* a;
    const char* b;
    bool same;
};

TEST(DnKeys, DnsTheServerTakesForOneShareAKey)
{
    const schemalist schema = smallschema();
    dnkeys keys(schema);
    for (const keypair& p : {
             // Letter case and runs of blanks.
             keypair{"cn=Anna Maria,ou=People,dc=example", "CN=anna  maria,OU=people,DC=EXAMPLE",
                     true},
             // A name, an alias and the OID of one type.
             keypair{"cn=anna,dc=x", "commonName=ANNA,dc=x", true},
             keypair{"cn=anna,dc=x", "2.5.4.3=anna,dc=x", true},
             // The values of a multi-valued RDN in either order.
             keypair{"cn=a+uid=b,dc=x", "uid=B+cn=A,dc=x", true},
             // Escapes decoded.
             keypair{"cn=a\\,b,dc=x", "cn=A\\2Cb,dc=x", true},
             keypair{"cn=\\ anna,dc=x", "cn=anna,dc=x", true},
             // Values outside ASCII are one and the same, whatever their case
             // or composition.
             keypair{"cn=J\xc3\xb6rg,dc=x", "cn=J\xc3\x96RG,dc=x", true},
             keypair{"cn=Jo\xcc\x88rg,dc=x", "cn=J\xc3\xb6rg,dc=x", true},
             // Hyphens go as telephone numbers ignore them.
             keypair{"telephoneNumber=\\+1 555-0100,dc=x", "telephoneNumber=\\+15550100,dc=x",
                     true},
             // Different names, types, parents, depths.
             keypair{"cn=anna,dc=x", "cn=anne,dc=x", false},
             keypair{"cn=anna,dc=x", "sn=anna,dc=x", false},
             keypair{"cn=a,dc=x", "cn=a,dc=y", false},
             keypair{"cn=a+sn=b,dc=x", "cn=a,dc=x", false},
             keypair{"cn=a,cn=b,dc=x", "cn=a\\,cn\\=b,dc=x", false},
             keypair{"cn=a,dc=x", "dc=x", false},
         }) {
        SCOPED_TRACE(std::string(p.a) + " / " + p.b);
        const std::optional<dnkey> a = keys.key(p.a), b = keys.key(p.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(joined(*a) == joined(*b), p.same) << joined(*a) << " " << joined(*b);
        EXPECT_EQ(dnkeys::hash(*a) == dnkeys::hash(*b), p.same);
    }
    EXPECT_FALSE(keys.key("no dn at all"));
}

TEST(DnKeys, OnlyDnsOfKnownStringTypesAreJudged)
{
    const schemalist schema = smallschema();
    dnkeys keys(schema);
    std::string deep = "dc=x", longvalue = "cn=" + std::string(1200, 'a') + ",dc=x";
    for (int i = 0; i < 40; ++i) deep = "ou=o" + std::to_string(i) + "," + deep;
    struct judgedcase {
        std::string dn;
        bool judged;
    };
    for (const judgedcase& c : {
             judgedcase{"uid=a,ou=people,dc=x", true},
             judgedcase{"cn=Anna Maria+sn=M,ou=people,dc=x", true},
             judgedcase{"cn=J\xc3\xb6rg,dc=x", true},
             judgedcase{"commonName=a,dc=x", true},
             // A type the schema does not know, or not of a string syntax.
             judgedcase{"x-unknown=a,dc=x", false},
             judgedcase{"telephoneNumber=1,dc=x", false},
             // A binary value, a control character.
             judgedcase{"cn=#04024869,dc=x", false},
             judgedcase{"cn=a\\0Ab,dc=x", false},
             // Very deep or long.
             judgedcase{deep, false},
             judgedcase{longvalue, false},
         }) {
        SCOPED_TRACE(c.dn.substr(0, 80));
        const std::optional<dnkey> k = keys.key(c.dn);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->judged, c.judged);
    }
    // Without the directory's schema, nothing is.
    const schemalist off = smallschema(false);
    dnkeys unknown(off);
    EXPECT_FALSE(unknown.key("uid=a,ou=people,dc=x")->judged);
}

}  // namespace
