// The lookups of the first pass against the test server: whatever the
// batching, every LDIF entry gets the entries that its own search returns.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "ldapconnect.h"
#include "ldaplookup.h"
#include "ldappage.h"
#include "ldapread.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

// The entries of a subtree as the library reads them attribute by attribute
// (first one, then the next, the values of each looked up by its name), set
// against one walk over each entry.
TEST(EntryDecoding, OneWalkReadsWhatThePerAttributeCallsRead)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree(testutil::uniquename("decode"));
    const std::string photo = "/9j/AAEC/wD+";  // base64 of bytes that include NUL and 0xff
    const auto add = testutil::ldapadd(
        "dn: uid=m," + tree.dn + "\nobjectClass: inetOrgPerson\nuid: m\ncn: one\ncn: two\n" +
        "cn;lang-de: drei\nsn: x\ndescription: caf\xc3\xa9\njpegPhoto:: " + photo + "\n\n" +
        "dn: uid=s," + tree.dn + "\nobjectClass: inetOrgPerson\nuid: s\ncn: s\nsn: s\n");
    ASSERT_EQ(add.status, 0) << add.out << add.err;

    testutil::tempdir dir;
    testutil::logreset logreset;
    const testutil::loadedconfig conf = testutil::loadconfig(dir, 0);
    ldapsession ld = ldifconnect(conf.global().connect);
    LDAPMessage* raw = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld.get(), tree.dn.c_str(), LDAP_SCOPE_SUBTREE,
                                "(objectClass=inetOrgPerson)", nullptr, 0, nullptr, nullptr,
                                nullptr, 0, &raw),
              LDAP_SUCCESS);
    ldapresult result(raw);
    int seen = 0;
    for (LDAPMessage* m = ldap_first_entry(ld.get(), result.get()); m != nullptr;
         m = ldap_next_entry(ld.get(), m), ++seen) {
        std::vector<std::string> want;
        ldapstring dn(ldap_get_dn(ld.get(), m));
        want.push_back(std::string("dn: ") + dn.get());
        BerElement* rawber = nullptr;
        ldapstring attr(ldap_first_attribute(ld.get(), m, &rawber));
        ldapber ber(rawber);
        for (; attr; attr.reset(ldap_next_attribute(ld.get(), m, ber.get()))) {
            ldapvalues values(ldap_get_values_len(ld.get(), m, attr.get()));
            for (berval** v = values.get(); v != nullptr && *v != nullptr; ++v)
                want.push_back(std::string(attr.get()) + ": " +
                               std::string((*v)->bv_val, (*v)->bv_len));
        }

        ldifentry e;
        ASSERT_TRUE(ldifentryfrommessage(ld.get(), m, e));
        std::vector<std::string> got{e.dnattr + ": " + e.dn};
        for (const ldifattr a : e.attrs) {
            EXPECT_EQ(a.valtype, VAL_DIRECTORY);
            for (std::string_view v : a.values) got.push_back(a.name + ": " + std::string(v));
        }
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(seen, 2);
}

struct lookupcase {
    const char* name;
    std::string directory;  // entries under BASE
    std::string input;      // LDIF entries under BASE
    std::map<std::string, std::string> profile;
    bool shared;  // whether some answers must come from shared requests
    int scoped;   // whether the scope read can answer: 1 yes, 0 no, -1 as the server goes
    // Whether the read by value leaves new DNs to be asked, which are then
    // read ahead.
    bool ahead = false;
};

// The DNs each entry gets, lower-cased and sorted, with the result code.
struct answercounts {
    std::size_t scope = 0, shared = 0, own = 0, side = 0;
    std::size_t ahead = 0;  // what stands at a DN, read ahead
    bool byvalue = false;   // the scope read matched by value
    bool listed = false;    // the scope's DNs were listed
};

// Whether a search at dn finds an entry.
bool standing(LDAP* ld, const std::string& dn)
{
    const baseprobe probe = ldifbaseprobe(ld, dn, "(objectClass=*)");
    if (probe.rc == LDAP_NO_SUCH_OBJECT) return false;
    EXPECT_EQ(probe.rc, LDAP_SUCCESS) << dn;
    return ldap_first_entry(ld, probe.result.get()) != nullptr;
}

std::vector<std::string> answers(const testutil::loadedconfig& conf, const entrylist& entries,
                                 lookupoptions options, answercounts* counts = nullptr,
                                 std::function<ldapsession()> session = {}, bool early = false)
{
    // The scope read's search sent first, on a session of its own, and its
    // answers taken in before the lookups start, as a run does while it
    // reads the input.
    std::optional<earlyscope> sent;
    if (early) {
        subtreesearch search;
        search.base = conf.rules.get(P_BASEDN);
        search.scope = conf.rules.scope();
        search.filter = conf.rules.groupfilter();
        search.dnsonly = false;
        sent.emplace(ldifconnect(conf.global().connect), std::move(search));
        sent->pump();
        options.early = &*sent;
    }
    ldapsession ld = ldifconnect(conf.global().connect);
    schemalist schema;
    ldifschemaread(ld.get(), schema, conf.global().schema);
    std::vector<std::string> out;
    entrylookup::scopehooks hooks;
    hooks.session = std::move(session);
    entrylookup lookup(ld.get(), entries, conf.rules, schema, options, std::move(hooks));
    lookup.start();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const entrylookup::answer a = lookup.answerfor(i);
        std::vector<std::string> dns;
        for (const ldifentry* e : a.found) dns.push_back(asciilower(e->dn));
        std::sort(dns.begin(), dns.end());
        std::string line = entries[i].dn + " rc=" + std::to_string(a.rc) + ":";
        for (const auto& d : dns) line += " " + d;
        // What stands at the DN of an entry found nowhere: free when the
        // listing says so, otherwise as the read sent ahead or a search at
        // the DN finds.
        const std::optional<int> ahead = lookup.standing(i);
        if (a.rc == LDAP_SUCCESS && a.count() == 0) {
            if (lookup.knownfree(entries[i].dn)) {
                if (ahead) ldap_abandon_ext(ld.get(), *ahead, nullptr, nullptr);
                line += " free";
            } else if (ahead) {
                ldifentry there;
                const entryread read = ldiftakereadentry(ld.get(), *ahead, there);
                EXPECT_TRUE(read.rc == LDAP_SUCCESS || read.rc == LDAP_NO_SUCH_OBJECT) << read.rc;
                line += read.found ? " taken" : " free";
                if (counts) ++counts->ahead;
            } else {
                line += standing(ld.get(), entries[i].dn) ? " taken" : " free";
            }
        } else {
            // Only the entries the scope read found nothing for are read
            // ahead.
            EXPECT_FALSE(ahead) << entries[i].dn;
        }
        out.push_back(line);
    }
    if (counts) counts->listed = lookup.dnlisted();
    if (counts) counts->byvalue = lookup.road() == lookuproad::scopebyvalue;
    // The first read of the scope takes the search sent early over.
    if (sent) {
        EXPECT_EQ(sent->taken(), options.scoperead);
    }
    if (counts) {
        counts->scope = lookup.scopeanswers();
        counts->shared = lookup.sharedanswers();
        counts->own = lookup.ownanswers();
        counts->side = lookup.secondanswers();
    }
    return out;
}

std::string replacebase(std::string text, const std::string& base)
{
    for (std::size_t p = 0; (p = text.find("BASE", p)) != std::string::npos; p += base.size())
        text.replace(p, 4, base);
    return text;
}

std::string person(const std::string& rdn, const std::string& lines)
{
    return "dn: " + rdn + ",BASE\nobjectClass: inetOrgPerson\n" + lines + "\n";
}

void PrintTo(const lookupcase& c, std::ostream* os)
{
    *os << c.name;
}

class LookupCases : public ::testing::TestWithParam<lookupcase> {};

TEST_P(LookupCases, SharedRequestsAnswerAsOwnSearchesDo)
{
    KORVANE_REQUIRE_LDAP();
    const lookupcase& c = GetParam();
    testutil::ldapsubtree tree(testutil::uniquename(c.name));
    const auto add = testutil::ldapadd(replacebase(c.directory, tree.dn));
    ASSERT_EQ(add.status, 0) << add.out << add.err;

    testutil::tempdir dir;
    testutil::logreset logreset;
    std::map<std::string, std::string> profile = c.profile;
    profile["basedn"] = tree.dn;
    const testutil::loadedconfig conf = testutil::loadconfig(dir, 0, {}, profile);
    entrylist entries;
    ldifreadtext(entries, replacebase(c.input, tree.dn), conf.global().charsets, conf.rules);
    ASSERT_FALSE(entries.empty());

    // One search per entry, and a search at each DN that nothing answers.
    const auto own = answers(conf, entries,
                             {.batchsize = 0,
                              .batchesinflight = 8,
                              .singlesinflight = 32,
                              .scoperead = false,
                              .dnlisting = false});
    // Every road, with what stands at those DNs asked at each DN and read
    // from the listing of the scope's DNs.
    bool asked = false;
    for (const std::string& line : own)
        asked = asked || line.ends_with(" free") || line.ends_with(" taken");
    auto both = [&](lookupoptions options, const std::function<void(const lookupoptions&)>& run) {
        for (const bool listing : {false, true}) {
            SCOPED_TRACE(listing ? "with the listing" : "without the listing");
            options.dnlisting = listing;
            options.dnlistingafter = 0;
            run(options);
        }
    };
    // Small batches, windows and pages, so that the cases cross borders.
    for (const lookupoptions& options :
         {lookupoptions{
              .batchsize = 100, .batchesinflight = 8, .singlesinflight = 32, .scoperead = false},
          lookupoptions{
              .batchsize = 3, .batchesinflight = 2, .singlesinflight = 2, .scoperead = false},
          lookupoptions{
              .batchsize = 2, .batchesinflight = 1, .singlesinflight = 1, .scoperead = false}}) {
        both(options, [&](const lookupoptions& o) {
            answercounts counts;
            EXPECT_EQ(answers(conf, entries, o, &counts), own) << "batch " << o.batchsize;
            EXPECT_EQ(counts.scope, 0u);
            if (c.shared)
                EXPECT_GT(counts.shared, 0u);
            else
                EXPECT_EQ(counts.shared, 0u);
            EXPECT_EQ(counts.listed, o.dnlisting && asked);
        });
    }
    for (const lookupoptions& options :
         {lookupoptions{
              .batchsize = 100, .batchesinflight = 8, .singlesinflight = 32, .scoperead = true},
          lookupoptions{.batchsize = 0,
          .batchesinflight = 1,
          .singlesinflight = 1,
          .scoperead = true,
          .scopeslack = 1000,
          .scopepagesize = 2},
          lookupoptions{.batchsize = 2,
          .batchesinflight = 1,
          .singlesinflight = 1,
          .scoperead = true,
          .scopeslack = 1000,
          .scopepagesize = 0},
          // What stands at the DNs read one entry ahead, and not ahead.
          lookupoptions{.scoperead = true, .standingahead = 1},
          lookupoptions{.scoperead = true, .standingahead = 0}}) {
        both(options, [&](const lookupoptions& o) {
            answercounts counts;
            EXPECT_EQ(answers(conf, entries, o, &counts), own)
                << "scope read, page size " << o.scopepagesize << ", ahead " << o.standingahead;
            // Without the listing, the DNs asked about on this road were
            // read ahead.
            if (c.ahead && counts.byvalue && !o.dnlisting && o.standingahead > 0) {
                EXPECT_GT(counts.ahead, 0u);
            }
            if (o.standingahead == 0) {
                EXPECT_EQ(counts.ahead, 0u);
            }
            if (c.scoped == 1) {
                EXPECT_GT(counts.scope, 0u);
            } else if (c.scoped == 0) {
                EXPECT_EQ(counts.scope, 0u);
            }
            EXPECT_EQ(counts.scope + counts.shared + counts.own, entries.size());
            EXPECT_EQ(counts.listed, o.dnlisting && asked);
        });
    }

    // The scope read's search sent while the input was read: the same
    // answers, from that search.
    for (const lookupoptions& options :
         {lookupoptions{.scoperead = true}, lookupoptions{.scoperead = false}}) {
        both(options, [&](const lookupoptions& o) {
            SCOPED_TRACE(o.scoperead ? "sent early, read" : "sent early, not read");
            EXPECT_EQ(answers(conf, entries, o, nullptr, {}, true), own);
        });
    }

    // Where the server decides every match, a second session takes every
    // second search. One that loses its server (its connection now leads
    // to /dev/null: requests vanish, reads find the end) leaves them to the
    // first session.
    auto second = [&] { return ldifsecondconnect(conf.global().connect); };
    auto lost = [&] {
        ldapsession s = ldifsecondconnect(conf.global().connect);
        int fd = -1;
        if (s && ldap_get_option(s.get(), LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS) {
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            EXPECT_GE(null, 0);
            EXPECT_EQ(dup2(null, fd), fd);
            close(null);
        }
        return s;
    };
    for (const lookupoptions& options :
         {lookupoptions{
              .batchsize = 100, .batchesinflight = 8, .singlesinflight = 32, .scoperead = true},
          lookupoptions{.batchsize = 0,
          .batchesinflight = 1,
          .singlesinflight = 1,
          .scoperead = true,
          .scopeslack = 1000,
          .scopepagesize = 2}}) {
        answercounts counts;
        EXPECT_EQ(answers(conf, entries, options, &counts, second), own)
            << "second session, window " << options.singlesinflight;
        // Only the rule the keys cannot speak for is left to the server
        // for every entry.
        if (c.scoped == 0 && !c.shared) {
            EXPECT_GT(counts.side, 0u);
            EXPECT_LT(counts.side, entries.size());
        } else
            EXPECT_EQ(counts.side, 0u);
        EXPECT_EQ(answers(conf, entries, options, &counts, lost), own)
            << "lost second session, window " << options.singlesinflight;
        EXPECT_EQ(counts.side, 0u);
    }
}

// A scope much larger than the LDIF is left for the requests: the scope read
// stops early and every answer comes from them, the same as ever.
TEST(ScopeRead, AScopeLargerThanTheLdifIsLeftToTheRequests)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree(testutil::uniquename("scopesize"));
    std::string directory;
    for (int i = 0; i < 12; ++i)
        directory +=
            person("uid=s" + std::to_string(i), "uid: s" + std::to_string(i) + "\ncn: x\nsn: x\n");
    const auto add = testutil::ldapadd(replacebase(directory, tree.dn));
    ASSERT_EQ(add.status, 0) << add.out << add.err;

    testutil::tempdir dir;
    testutil::logreset logreset;
    const testutil::loadedconfig conf = testutil::loadconfig(dir, 0, {}, {{"basedn", tree.dn}});
    entrylist entries;
    ldifreadtext(entries,
                 replacebase(person("uid=s3", "uid: s3\n") + person("uid=n", "uid: n\n"), tree.dn),
                 conf.global().charsets, conf.rules);
    const auto own = answers(conf, entries, {0, 8, 32, false});
    answercounts counts;
    EXPECT_EQ(answers(conf, entries, {100, 8, 32, true, 7, 3}, &counts), own);
    EXPECT_EQ(counts.scope, 0u);
    EXPECT_EQ(counts.shared, 2u);
    // With room for the whole scope, it answers.
    EXPECT_EQ(answers(conf, entries, {100, 8, 32, true, 8, 3}, &counts), own);
    EXPECT_EQ(counts.scope, 2u);
}

std::vector<lookupcase> lookupcases()
{
    std::string many, manyinput;
    for (int i = 0; i < 12; ++i) {
        const std::string u = "u" + std::to_string(i);
        many += person("uid=" + u, "uid: " + u + "\ncn: x\nsn: x\n");
        manyinput += person("uid=" + u, "uid: " + u + "\n");
    }
    return {
        {"plain", many, manyinput + person("uid=new", "uid: new\n"), {}, true, 1},
        {"case-and-spaces",
         person("uid=ab", "uid: ab\ncn: x\nsn: x\n") + person("uid=cd", "uid: C d\ncn: x\nsn: x\n"),
         person("uid=ab", "uid: AB\n") + person("uid=x1", "uid: a b\n") +
             person("uid=x2", "uid: ab\n") + person("uid=cd", "uid: cd\n") +
             person("uid=cd2", "uid: C d\n"),
         {},
         true,
         1},
        {"two-entries-answer-one-value",
         person("uid=d1", "uid: dup\ncn: x\nsn: x\n") +
             person("cn=d2", "uid: DUP\ncn: d2\nsn: x\n"),
         person("uid=dup", "uid: dup\n") + person("uid=o", "uid: other\n"),
         {},
         true,
         1},
        // By description (caseIgnoreMatch, as uid), which 389 Directory
        // Server's 7-bit check leaves alone.
        {"non-ascii",
         person("uid=j1", "uid: j1\ndescription: jos\xc3\xa9\ncn: x\nsn: x\n") +
             person("uid=j2", "uid: j2\ndescription: JOSE\ncn: x\nsn: x\n") +
             person("uid=p", "uid: p\ndescription: p\ncn: x\nsn: x\n"),
         person("uid=j1", "description: jos\xc3\xa9\n") + person("uid=j2", "description: jose\n") +
             person("uid=j3", "description: JOS\xc3\x89\n") + person("uid=p", "description: p\n"),
         {{"filter", "description"}},
         true,
         0},
        {"subtypes-and-options",
         person("cn=a", "cn: a\ncn;lang-de: Anna\nsn: a\n") + person("cn=b", "cn: b\nsn: Anna\n") +
             person("cn=c", "cn: c\nsn: c\n"),
         person("cn=a", "name: anna\n") + person("cn=c", "name: c\n") + person("cn=z", "name: z\n"),
         {{"filter", "name"}},
         true,
         // Entries with values of subtypes only: whether (name=*) finds
         // them is up to the server.
         -1},
        {"rule-not-decided-locally",
         person("uid=t1", "uid: t1\ncn: x\nsn: x\ntelephoneNumber: +1 555 0100\n") +
             person("uid=t2", "uid: t2\ncn: x\nsn: x\ntelephoneNumber: +1-555-0101\n"),
         person("uid=t1", "telephoneNumber: +15550100\n") +
             person("uid=t2", "telephoneNumber: +1 555 0101\n") +
             // Found at another DN, and not found.
             person("uid=t9", "telephoneNumber: +1-555-0101\n") +
             person("uid=t0", "telephoneNumber: +1 555 0199\n"),
         {{"filter", "telephoneNumber"}},
         false,
         0},
        {"group-excludes-some",
         person("uid=g1", "uid: g1\ncn: x\nsn: x\n") + person("uid=g2", "uid: g2\ncn: y\nsn: x\n") +
             person("uid=g3", "uid: g3\ncn: x\nsn: x\n"),
         person("uid=g1", "uid: g1\n") + person("uid=g2", "uid: g2\n") +
             person("uid=g3", "uid: g3\n"),
         {{"group", "cn=x"}},
         true,
         1},
        // The entry found for q also holds r under an option.
        {"option-value-of-an-entry-found-for-another",
         person("cn=q", "cn: q\ncn;lang-de: r\nsn: x\n") + person("cn=s", "cn: s\nsn: x\n"),
         person("cn=q", "cn: q\n") + person("cn=r", "cn: r\n") + person("cn=s", "cn: s\n"),
         {{"filter", "cn"}},
         true,
         1},
        // Entries that no value finds, at DNs the server writes otherwise
        // (case, blanks, an alias, an OID, escapes, letters outside ASCII,
        // the values of an RDN in another order), at an entry outside the
        // group, and at free DNs, one below a parent that is not there.
        {"dn-standing",
         person("cn=Anna Maria", "cn: Anna Maria\nsn: x\nuid: am\n") +
             person("cn=a\\,b", "cn: a,b\nsn: x\nuid: ab\n") +
             person("cn=J\xc3\xb6rg", "cn: J\xc3\xb6rg\nsn: x\nuid: jo\n") +
             person("cn=m+sn=n", "cn: m\nsn: n\nuid: mn\n") +
             "dn: cn=dev,BASE\nobjectClass: device\ncn: dev\n\n"
             "dn: ou=sub,BASE\nobjectClass: organizationalUnit\nou: sub\n\n",
         person("cn=anna  maria", "uid: n1\n") + person("commonName=ANNA MARIA", "uid: n2\n") +
             person("2.5.4.3=anna maria", "uid: n3\n") + person("cn=A\\2Cb", "uid: n4\n") +
             person("cn=J\xc3\x96RG", "uid: n5\n") + person("sn=N+cn=M", "uid: n6\n") +
             person("cn=dev", "uid: n7\n") + person("cn=free", "uid: n8\n") +
             person("cn=fr\xc3\xa9"
                    "e",
                    "uid: n9\n") +
             person("uid=n10,ou=sub", "uid: n10\n") + person("uid=n11,ou=none", "uid: n11\n") +
             person("uid=am", "uid: am\n"),
         {{"group", "objectClass=inetOrgPerson"}},
         true,
         -1,
         true},
        {"entries-without-the-attribute",
         person("uid=w1", "uid: w1\ncn: x\nsn: x\n") + person("cn=w2", "cn: w2\nsn: x\n") +
             person("cn=w3", "cn: w3\nsn: x\n"),
         person("uid=w1", "uid: w1\n") + person("cn=w2", "uid: w2\n"),
         {},
         true,
         1},
    };
}

INSTANTIATE_TEST_SUITE_P(Batching, LookupCases, ::testing::ValuesIn(lookupcases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
