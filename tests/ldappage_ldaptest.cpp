// Subtree reads in pages against a slapd of the test's own whose limits stop
// plain searches: one bind user may page past its size limit, another may not.
#include <cstdlib>

#include "ldapconnect.h"
#include "ldappage.h"
#include "testutil.h"

namespace {

// Goes into the limits, the bind DNs and the entries alike, so it has to be the suffix of the
// database that the start script sets up.
const std::string suffix = "dc=example,dc=com";

// A slapd with a size limit of 10 for two users: pages may pass it for
// "pager", not for "capped"; 30 entries under ou=t.
class PagedLimits : public ::testing::Test {
protected:
    // Runs once for all tests of the class, since starting and filling a server is slow. The tests
    // therefore share its data and must not change it.
    static void SetUpTestSuite()
    {
        // A pointer, so that TearDownTestSuite decides when the folder goes: the server has to be
        // stopped first.
        dir = new testutil::tempdir();
        const std::string script = std::string(KORVANE_SOURCE_DIR) + "/scripts/slapd-start.sh";
        // Both users get size=10 for a search. prtotal is the total over all pages of a paged
        // search; only pager has it lifted, which is the one difference the tests depend on.
        const auto r =
            testutil::run({"bash", script, dir->file("slapd")}, "",
                          {"SLAPD_DB_EXTRA=olcLimits: dn.exact=\"cn=pager," + suffix +
                           "\" size=10 size.prtotal=unlimited\nolcLimits: dn.exact=\"cn=capped," +
                           suffix + "\" size=10"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        env = testutil::readenvfile(dir->file("slapd/env"));
        // The users are created with the password that bind() sends. ou=t precedes its 30 people,
        // as a parent must exist first; together they are the 31 entries a full read returns.
        std::string ldif;
        for (const char* u : {"pager", "capped"})
            ldif += "dn: cn=" + std::string(u) + "," + suffix +
                    "\nobjectClass: person\ncn: x\nsn: x\nuserPassword: pw\n\n";
        ldif += "dn: ou=t," + suffix + "\nobjectClass: organizationalUnit\nou: t\n\n";
        for (int i = 0; i < 30; ++i)
            ldif += "dn: cn=p" + std::to_string(i) + ",ou=t," + suffix +
                    "\nobjectClass: person\ncn: p" + std::to_string(i) + "\nsn: x\n\n";
        // Loaded as the root DN, with the password read from the file in the server's folder.
        const auto add = testutil::run({"ldapadd", "-x", "-H", env["LDAP_URL"], "-D",
                                        env["LDAP_ROOTDN"], "-y", dir->file("slapd/rootpw")},
                                       ldif);
        ASSERT_EQ(add.status, 0) << add.out << add.err;
    }
    static void TearDownTestSuite()
    {
        testutil::run({"bash", std::string(KORVANE_SOURCE_DIR) + "/scripts/slapd-stop.sh",
                       dir->file("slapd")});
        delete dir;
        dir = nullptr;
    }
    // Opens a new session as cn=user under the suffix. env.at throws when the start script left no
    // such variable, where operator[] would quietly give an empty host.
    ldapsession bind(const std::string& user) const
    {
        connectconf c;
        c.host = env.at("LDAP_HOST");
        c.port = std::atoi(env.at("LDAP_PORT").c_str());
        c.rootdn = "cn=" + user + "," + suffix;
        c.rootpw = "pw";
        return ldifconnect(c);
    }
    // Reads the subtree; the reader stops after stopafter entries when given.
    static searchoutcome read(LDAP* ld, std::size_t pagesize, std::size_t& count,
                              std::size_t stopafter = 0)
    {
        // Cleared here, so one variable can serve several reads in a row.
        count = 0;
        // The reader returns false to stop. count is at least 1 when compared, so a stopafter of 0
        // never matches and everything is read; with 9 the first eight calls return true and the
        // ninth ends the search.
        return ldifsearchpages(
            ld, {"ou=t," + suffix, LDAP_SCOPE_SUBTREE, "(objectClass=*)", true, pagesize},
            [&](LDAPMessage*) { return ++count != stopafter; });
    }

    static testutil::tempdir* dir;
    static std::map<std::string, std::string> env;
    testutil::logreset logreset;
};

testutil::tempdir* PagedLimits::dir = nullptr;
std::map<std::string, std::string> PagedLimits::env;

// All reads share one session, so each also shows that the one before left it usable, whether it
// was cut by the limit or stopped by the reader.
TEST_F(PagedLimits, PagesPassTheLimitWhereTheServerAllowsIt)
{
    ldapsession ld = bind("pager");
    EXPECT_TRUE(ldifpagingsupported(ld.get()));
    std::size_t count = 0;

    // A page size of 0 asks for a plain search. The server hands out the ten entries it allows and
    // then reports the limit.
    searchoutcome plain = read(ld.get(), 0, count);
    EXPECT_EQ(plain.rc, LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_STREQ(ldiflimitname(plain.rc), "size limit");
    EXPECT_EQ(count, 10u);

    // 1000 is more than the 31 entries, so one page holds them all, and it passes the limit of 10.
    searchoutcome paged = read(ld.get(), 1000, count);
    EXPECT_EQ(paged.rc, LDAP_SUCCESS);
    EXPECT_EQ(count, 31u);
    EXPECT_EQ(paged.pages, 1u);

    // Four pages of 7 make 28 entries, and the fifth brings the last 3.
    paged = read(ld.get(), 7, count);
    EXPECT_EQ(paged.rc, LDAP_SUCCESS);
    EXPECT_EQ(count, 31u);
    EXPECT_EQ(paged.pages, 5u);
    EXPECT_FALSE(paged.stopped);

    // A reader that stops within the second page ends the search there; the
    // session answers the next search as usual.
    paged = read(ld.get(), 7, count, 9);
    // The second page holds entries 8 to 14, so stopping at the ninth means two pages were fetched
    // and the other three never asked for.
    EXPECT_TRUE(paged.stopped);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(paged.pages, 2u);
    paged = read(ld.get(), 7, count);
    EXPECT_EQ(paged.rc, LDAP_SUCCESS);
    EXPECT_EQ(count, 31u);
}

TEST_F(PagedLimits, ALimitThatStillCutsTheSearchIsHandedBack)
{
    ldapsession ld = bind("capped");
    std::size_t count = 0;
    // One page size above the limit of 10 and one below it: small pages do not help when the total
    // is limited as well.
    for (std::size_t pagesize : {std::size_t(1000), std::size_t(4)}) {
        const searchoutcome paged = read(ld.get(), pagesize, count);
        EXPECT_EQ(paged.rc, LDAP_SIZELIMIT_EXCEEDED) << pagesize;
        // Only an upper bound, since the number of entries that arrive before the limit is
        // reported may depend on the page size.
        EXPECT_LE(count, 10u);
    }
    EXPECT_EQ(ldiflimitname(LDAP_ADMINLIMIT_EXCEEDED), std::string("administrative limit"));
    // A result that is no limit has no name, so callers can use the null pointer as the test for
    // it.
    EXPECT_EQ(ldiflimitname(LDAP_SUCCESS), nullptr);
}

// Whole runs as an ordinary bind user: the deletion pass reads the subtree
// in pages where the server lets pages pass the limit, and a limit that
// still cuts it ends the run before anything is written or deleted.
TEST_F(PagedLimits, DeletionPassAsAnOrdinaryUser)
{
    testutil::tempdir work;
    std::string input;
    // The input keeps p0 to p4 of the 30 people, which leaves 25 to delete. ou=t is no person and
    // so falls outside the profile's group.
    for (int i = 0; i < 5; ++i)
        input += "dn: cn=p" + std::to_string(i) + ",ou=t," + suffix +
                 "\nobjectClass: person\ncn: p" + std::to_string(i) + "\nsn: x\n\n";
    const std::string ldif = work.write("in.ldif", input);
    for (const std::string user : {"pager", "capped"}) {
        SCOPED_TRACE(user);
        // Both files are written again for each user; otherwise the second run would find the
        // first one's output in place of "old".
        const std::string mod = work.write("mod.ldif", "old\n");
        const std::string add = work.write("add.ldif", "old\n");
        const std::string conf = work.write(
            "k.conf",
            testutil::config(
                {{"ldaphost", env.at("LDAP_HOST")},
                 {"ldapport", env.at("LDAP_PORT")},
                 {"rootdn", "cn=" + user + "," + suffix},
                 {"rootpw", "pw"},
                 {"offlineupdate", "yes"},
                 {"modfile", mod},
                 {"addfile", add}},
                {{"basedn", "ou=t," + suffix}, {"filter", "cn"}, {"group", "objectClass=person"}}));
        const auto r = testutil::korvane({"-c", conf, "-p", "test", "-d", "1", "-f", ldif});
        if (user == "pager") {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(testutil::countmessages(r.out, R"(delta:\s+25 delete    entries)"), 1)
                << r.out;
            const std::string written = testutil::readfile(mod);
            std::size_t deletes = 0;
            // Stepping p past the start of each match keeps find from returning the same one for
            // ever.
            for (std::size_t p = 0;
                 (p = written.find("changetype: delete", p)) != std::string::npos; ++p)
                ++deletes;
            EXPECT_EQ(deletes, 25u);
        } else {
            // The counterpart of the run above: a list cut short must not be taken for the whole,
            // so the run fails, and both files keep their old content.
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(testutil::countmessages(
                          r.out,
                          "error: deletion pass cut short by the server's size limit after "
                          "[0-9]+ entries, nothing deleted"),
                      1)
                << r.out;
            EXPECT_EQ(testutil::countmessages(r.out, R"(ldap_err2string\(\): Size limit exceeded)"),
                      1)
                << r.out;
            EXPECT_EQ(testutil::readfile(mod), "old\n");
            EXPECT_EQ(testutil::readfile(add), "old\n");
        }
    }
}

}  // namespace
