// The change list and the attribute comparison, in process: the keys and
// order of the change list, the entry-level changes with their switches, and
// ldifcompare over a table of LDIF and directory entries.
#include "ldapcmp.h"

#include <algorithm>
#include <sstream>

#include "ldapconf.h"
#include "ldaplog.h"
#include "ldapschema.h"
#include "ldapstat.h"
#include "testutil.h"

namespace {

// Both tables are indexed directly with the changetype of an entry and the modop of a
// modification, without a range check. Their order must therefore follow the numeric values of the
// CHANGE_ and MOD_ constants: a constant inserted in the middle would make dump print wrong names
// or read past the end.
const char* const ctname[] = {"add", "modify", "delete", "rename"};
const char* const opname[] = {"add", "replace", "delete"};

// The change list as text: one line per change, one line per modification
// with its valtype and values.
std::string dump(const changelist& changes)
{
    // The text holds dnattr, DN, modop, attribute, valtype and values, in the order of the list.
    // The fields of a rename (newrdn, newsuperior, deleteoldrdn, newdn) and the after link are not
    // printed, so a test about those has to look at the entries themselves.
    std::string out;
    for (const deltaentry& e : changes.entries) {
        out += std::string(ctname[e.changetype]) + " " + e.dnattr + ": " + e.dn + "\n";
        for (const deltamod& m : e.mods) {
            // The valtype appears as its number: in the expectations 0 is VAL_TEXT, 1 is
            // VAL_BINARY and 2 is VAL_DIRECTORY. A deletion therefore ends in (2), as its values
            // come from the directory entry, while additions and replacements carry the type of
            // the LDIF value.
            out += "  " + std::string(opname[m.modop]) + (m.byvalue ? " by value " : " ") + m.attr +
                   " (" + std::to_string(m.valtype) + "):";
            // The first separator is a blank and the later ones are bars. One empty value thus
            // prints as "(0): " with a trailing blank, while a modification without values ends at
            // the colon, so the two can be told apart in an expectation.
            const char* sep = " ";
            for (std::string_view v : m.values) {
                out += sep;
                out += v;
                sep = " | ";
            }
            out += "\n";
        }
    }
    return out;
}

// An entry from lines "name: value" ("name:: value" marks a binary value; the
// text is taken as it is). A first line "dn: ..." or "DN: ..." sets the DN
// attribute and the DN, else they are "dn" and cn=e,dc=x.
ldifentry makeentry(const std::string& text, std::uint32_t valtype)
{
    ldifentry e;
    e.dnattr = "dn";
    e.dn = "cn=e,dc=x";
    std::istringstream in(text);
    std::string line;
    bool first = true;
    // getline yields no extra empty line for a text that ends in a newline, so callers may build
    // entries from pieces that each end in one. An empty line in the middle is not allowed, since
    // it has no colon.
    while (std::getline(in, line)) {
        // Each line needs a colon and one blank after the marker, even before an empty value;
        // otherwise the compare or the substr below throws std::out_of_range. The first colon ends
        // the name, so a value may contain colons and a name may carry options, as in
        // userPassword;x-a.
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::uint32_t type = valtype;
        // The value starts after the colon and one blank. For "cn: a" the colon is at 2 and the
        // value at 4; for "jpegPhoto:: new" the colon is at 9 and the value at 12, because the
        // second colon has to be skipped too.
        std::size_t start = colon + 2;
        if (line.compare(colon, 2, "::") == 0) {
            // The double colon overrides the valtype of the caller for this one value, which lets
            // a test mix text and binary values in an entry. Nothing is decoded from base64.
            type = VAL_BINARY;
            start = colon + 3;
        }
        const std::string value = line.substr(start);
        // Only the first line can set the DN. The spelling is kept in dnattr, so a test can tell
        // which of two entries gave a change its DN by looking for "dn" or "DN" in the dump.
        if (first && (name == "dn" || name == "DN")) {
            e.dnattr = name;
            e.dn = value;
        } else {
            ldifentryaddval(&e, name, value.data(), value.size(), type);
        }
        first = false;
    }
    return e;
}

// A value line of the log: 14 blanks, the name and the value.
std::string val(const std::string& name, const std::string& value)
{
    // The 14 blanks are as wide as log labels such as "replace attr: " and "add    entry: ", which
    // places the name of the attribute under the DN of the line before.
    return "              " + name + ": " + value;
}

// Fixture of all tests here. It keeps one temporary directory per test and a configuration that a
// test may replace as often as it likes; the code under test gets its switches from rules() and
// its output is read back from the log file with log().
class LdapCmp : public ::testing::Test {
protected:
    // Every test starts with an empty profile, so that rules() and log() have a configuration to
    // read even where the test sets nothing itself. Under this profile entries and attributes may
    // be added and deleted, as the expectations show.
    void SetUp() override { configure({}); }
    void configure(const std::map<std::string, std::string>& profile)
    {
        // The new configuration is loaded while the old one still exists, because the argument is
        // evaluated before emplace destroys the old value. Tests that call this for each case
        // compare the whole of log(), so they rely on a log that holds just the lines written
        // since the latest call.
        loaded.emplace(testutil::loadconfig(dir, 2, {}, profile));
    }
    // The reference points into loaded, so the tests ask for it again at each call instead of
    // keeping it across configure.
    const profilerules& rules() const { return loaded->rules; }

    std::vector<std::string> log() const
    {
        // The file is read anew at each call and nothing is consumed. A test that runs several
        // cases under one configuration sees the lines of the earlier cases again and has to skip
        // them itself.
        return testutil::messages(testutil::readfile(loaded->log), testutil::shortline::fail);
    }

    // Members are destroyed in reverse order: loaded goes first, then the directory its files were
    // made in, and logreset last. Moving loaded above dir would remove the directory while the
    // configuration is still alive.
    testutil::logreset logreset;
    testutil::tempdir dir;
    std::optional<testutil::loadedconfig> loaded;
};

// ---- the change list ----

TEST_F(LdapCmp, OneModificationPerAttributeFirstRecordWins)
{
    changelist c;
    ldifdeltaadd(c, {"dn", "cn=a,dc=x", CHANGE_MODIFY}, {"mail", "m1", VAL_TEXT, MOD_REPLACE});
    // This record differs from the first in the spelling of dnattr and attribute, in valtype and
    // in modop, yet it joins the first one. Neither dnattr nor the case of an attribute name
    // belongs to the key, and the first record fixes what is printed: "dn", "mail", valtype 0 and
    // replace.
    ldifdeltaadd(c, {"DN", "cn=a,dc=x", CHANGE_MODIFY}, {"Mail", "m2", VAL_BINARY, MOD_ADD});
    // An empty value is a value. It must not be mistaken for the call without a modification,
    // which makes only the change; the two assertions after the dump check that exactly one empty
    // value was stored.
    ldifdeltaadd(c, {"dn", "cn=a,dc=x", CHANGE_MODIFY}, {"cn", "", VAL_TEXT, MOD_ADD});
    ldifdeltaadd(c, {"dn", "cn=a,dc=x", CHANGE_MODIFY}, {"MAIL", "m3", VAL_DIRECTORY, MOD_DELETE});
    EXPECT_EQ(dump(c),
              "modify dn: cn=a,dc=x\n"
              "  replace mail (0): m1 | m2 | m3\n"
              "  add cn (0): \n");
    ASSERT_EQ(c.entries[0].mods[1].values.size(), 1u);
    EXPECT_TRUE(c.entries[0].mods[1].values.front().empty());
    // ldifdeltaadd itself writes no log line. The lines that the other tests expect come from the
    // functions above it, such as ldifdeltaaddentry and ldifcompare.
    EXPECT_TRUE(log().empty());
}

TEST_F(LdapCmp, ChangesAreKeyedByExactDnAndChangetype)
{
    changelist c;
    // Four calls make three changes. cn=A and cn=a stay apart because DNs are compared exactly,
    // and the addition of cn=A stays apart from its modification because the changetype is part of
    // the key. The fourth call finds the first change again and adds cn to it.
    ldifdeltaadd(c, {"dn", "cn=A,dc=x", CHANGE_MODIFY}, {"sn", "1", VAL_TEXT, MOD_REPLACE});
    ldifdeltaadd(c, {"dn", "cn=a,dc=x", CHANGE_MODIFY}, {"sn", "2", VAL_TEXT, MOD_REPLACE});
    ldifdeltaadd(c, {"dn", "cn=A,dc=x", CHANGE_ADD}, {"sn", "3", VAL_TEXT, MOD_ADD});
    ldifdeltaadd(c, {"dn", "cn=A,dc=x", CHANGE_MODIFY}, {"cn", "4", VAL_TEXT, MOD_ADD});
    // Without a value only the change itself is made.
    ldifdeltaadd(c, {"dn", "cn=b,dc=x", CHANGE_MODIFY});
    // A repeated call without a value finds the existing change, so cn=b appears once in the list,
    // with no modification under it.
    ldifdeltaadd(c, {"dn", "cn=b,dc=x", CHANGE_MODIFY});
    EXPECT_EQ(dump(c),
              "modify dn: cn=A,dc=x\n"
              "  replace sn (0): 1\n"
              "  add cn (0): 4\n"
              "modify dn: cn=a,dc=x\n"
              "  replace sn (0): 2\n"
              "add dn: cn=A,dc=x\n"
              "  add sn (0): 3\n"
              "modify dn: cn=b,dc=x\n");

    // Thousands of changes later (short and long DNs), the early changes are
    // still found and still take values.
    for (int i = 0; i < 3000; ++i) {
        // Odd numbers give short DNs such as c=1, even ones long DNs such as uid=2,ou=people,dc=x.
        // A std::string usually keeps a short text inside the object and a long one on the heap,
        // so a lookup holding views into the DNs would fail for the short ones once entries move.
        // Both lengths are needed to notice that.
        const std::string dn =
            i % 2 ? "c=" + std::to_string(i) : "uid=" + std::to_string(i) + ",ou=people,dc=x";
        ldifdeltaadd(c, {"dn", dn, CHANGE_MODIFY}, {"sn", "s", VAL_TEXT, MOD_ADD});
    }
    ldifdeltaadd(c, {"dn", "cn=A,dc=x", CHANGE_MODIFY}, {"sn", "5", VAL_TEXT, MOD_ADD});
    ldifdeltaadd(c, {"dn", "c=1", CHANGE_MODIFY}, {"sn", "t", VAL_TEXT, MOD_ADD});
    ldifdeltaadd(c, {"dn", "uid=2998,ou=people,dc=x", CHANGE_ADD}, {"cn", "u", VAL_TEXT, MOD_ADD});
    // Of the three calls after the loop two find existing changes. The third names a DN the loop
    // has used, but with CHANGE_ADD instead of CHANGE_MODIFY, so it makes the one extra change: 4
    // + 3000 + 1 = 3005.
    ASSERT_EQ(c.entries.size(), 4u + 3000u + 1u);
    const std::string first =
        "modify dn: cn=A,dc=x\n"
        "  replace sn (0): 1 | 5\n"
        "  add cn (0): 4\n"
        "modify dn: cn=a,dc=x\n";
    EXPECT_EQ(dump(c).substr(0, first.size()), first);
    // Four changes fill the indexes 0 to 3, i = 0 takes 4 and i = 1, whose DN is c=1, takes 5.
    // Comparing addresses shows that find returns the element of the list itself and not a copy.
    EXPECT_EQ(c.find("c=1", CHANGE_MODIFY), &c.entries[5]);
    ASSERT_EQ(c.entries[5].mods.size(), 1u);
    EXPECT_EQ(c.entries[5].mods[0].values.size(), 2u);
    EXPECT_EQ(c.find("uid=2998,ou=people,dc=x", CHANGE_ADD), &c.entries.back());
    // 2 is even, so the loop made uid=2,ou=people,dc=x and never c=2. A key that is absent gives a
    // null pointer.
    EXPECT_EQ(c.find("c=2", CHANGE_MODIFY), nullptr);
}

TEST_F(LdapCmp, DeleteThenAddKeepsTheirOrder)
{
    const ldifentry e = makeentry("DN: cn=n,dc=x\ncn: n\njpegPhoto:: \x01\x02\nsn: s", VAL_TEXT);
    changelist c;
    // The deletion is asked for twice. The list keeps one change for it, while the log gets a line
    // for each call, so the number of log lines is not the number of changes.
    ldifdeltadelentry("dn", e.dn, c, rules());
    ldifdeltadelentry("dn", e.dn, c, rules());
    // The addition has the same DN as the deletion but another changetype, so it becomes a change
    // of its own behind it. The order matters: the entry has to be gone before it can be added
    // again.
    ldifdeltaaddentry(e, c, rules());
    EXPECT_EQ(dump(c),
              "delete dn: cn=n,dc=x\n"
              "add DN: cn=n,dc=x\n"
              "  add cn (0): n\n"
              "  add jpegPhoto (1): \x01\x02\n"
              "  add sn (0): s\n");
    // In an addition each value has its own header line with the DN in front of it. The two bytes
    // of the binary value appear as [001] and [002] here, whereas the change list holds them
    // unaltered.
    EXPECT_EQ(log(),
              (std::vector<std::string>{"del    entry: cn=n,dc=x", "del    entry: cn=n,dc=x",
                                        "add    entry: cn=n,dc=x", val("cn", "n"),
                                        "add    entry: cn=n,dc=x", val("jpegPhoto", "[001][002]"),
                                        "add    entry: cn=n,dc=x", val("sn", "s")}));
}

TEST_F(LdapCmp, DeleteEntryOnlyForExactYes)
{
    // None of these values is exactly "yes", so none allows a deletion. The two with capitals are
    // also reported as neither yes nor no, which the plain "no" is not.
    for (const char* value : {"Yes", "YES", "no"}) {
        SCOPED_TRACE(value);
        configure({{"deleteentry", value}});
        changelist c;
        ldifdeltadelentry("dn", "cn=a,dc=x", c, rules());
        EXPECT_TRUE(c.empty());
        std::vector<std::string> want{"deletion disabled: cn=a,dc=x"};
        // A value that is neither yes nor no is reported once, where it is
        // first read.
        if (std::string(value) != "no")
            want.insert(want.begin(), "config warning: [test] deleteentry: " + std::string(value) +
                                          " is neither yes nor no: read as no");
        // The second call adds only the line about the disabled deletion. Had the setting been
        // reported again, the log would hold one line more than want, so this call is what checks
        // that the warning comes once.
        ldifdeltadelentry("dn", "cn=a,dc=x", c, rules());
        want.push_back("deletion disabled: cn=a,dc=x");
        EXPECT_EQ(log(), want);
    }
}

TEST_F(LdapCmp, AddEntrySwitchAndIgnoreList)
{
    const ldifentry e =
        makeentry("cn: e\ndescription: d1\ndescription: d2\nsn: s\nmail: m", VAL_TEXT);
    // Both settings apply at once, which shows their order: description is reported as ignored
    // with its two values, and not as disabled. The line about the disabled addition appears once
    // each for cn, sn and mail.
    configure({{"addentry", "Yes"}, {"ignore", "description"}});
    changelist c;
    ldifdeltaaddentry(e, c, rules());
    EXPECT_TRUE(c.empty());
    const std::string off = "addition disabled: cn=e,dc=x";
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "config warning: [test] addentry: Yes is neither yes nor no: read as no",
                         off, "ignore  attr: cn=e,dc=x", val("description", "d1"),
                         val("description", "d2"), off, off}));

    // The ignore list takes names separated by a comma and a blank and matches them without regard
    // to case, so SN covers sn. The list c is used again, which is fine because the disabled
    // addition left it empty.
    configure({{"ignore", "description, SN"}});
    ldifdeltaaddentry(e, c, rules());
    EXPECT_EQ(dump(c), "add dn: cn=e,dc=x\n  add cn (0): e\n  add mail (0): m\n");
}

// ---- the attribute comparison ----

struct cmpcase {
    const char* name;
    // Settings given to configure for this case; an empty map keeps the defaults of the fixture.
    std::map<std::string, std::string> profile;
    std::string ldif;  // the LDIF entry (values of valtype 0)
    std::string dir;   // the directory entry (values of valtype 2)
    // The expected dump of the change list, empty if the comparison should find nothing to change.
    std::string changes;
    // The complete expected log. An empty list means that no line may be written, not that the log
    // goes unchecked.
    std::vector<std::string> log;
};

// The DN makeentry gives an entry without a DN line. The expected change lists spell it out as
// cn=e,dc=x, so the three places have to be changed together.
const std::string D = "cn=e,dc=x";

std::vector<cmpcase> comparecases()
{
    const std::string rep = "replace attr: " + D;
    const std::string addl = "add     attr: " + D;
    const std::string del = "delete  attr: " + D;
    // The end of the log when a modification is turned into a deletion and an addition: the LDIF
    // entry is then logged in full, unchanged attributes such as cn included, because the addition
    // has to carry the whole entry.
    const std::vector<std::string> deladdtail{"add    entry: " + D, val("cn", "e"),
                                              "add    entry: " + D, val("sn", "new")};
    // The first list is taken by value, so appending to it leaves the original alone and the
    // shared deladdtail can serve several cases.
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A replacement sends the full LDIF list, since values left out would be lost. With x ignored,
    // "a, x" against "b, x" compares a with b, yet sends a | x. Against "x, a" nothing differs and
    // nothing is sent. With modifybydeladd the single modifications are still logged but are
    // absent from the list, which holds the deletion, if allowed, and the addition. In the last
    // case modifications from the LDIF use the DN of the LDIF and deletions that of the directory,
    // hence two changes.
    return {
        {"values in another order",
         {},
         "cn: a\ncn: b\nobjectClass: person",
         "objectClass: person\ncn: b\ncn: a",
         "",
         {}},
        {"replace on count",
         {},
         "cn: a\ncn: b",
         "cn: a",
         "modify dn: cn=e,dc=x\n  replace cn (0): a | b\n",
         {rep, val("cn", "a") + " ->", val("cn", "a"), val("cn", "b")}},
        {"replace on content",
         {},
         "sn: x",
         "sn: y",
         "modify dn: cn=e,dc=x\n  replace sn (0): x\n",
         {rep, val("sn", "y") + " ->", val("sn", "x")}},
        {"replace carries the valtype",
         {},
         "jpegPhoto:: new",
         "jpegPhoto: old",
         "modify dn: cn=e,dc=x\n  replace jpegPhoto (1): new\n",
         {rep, val("jpegPhoto", "old") + " ->", val("jpegPhoto", "new")}},
        {"objectClass ignores case, cn does not",
         {},
         "objectClass: top\nobjectClass: Person\ncn: A",
         "OBJECTCLASS: TOP\nOBJECTCLASS: person\ncn: a",
         "modify dn: cn=e,dc=x\n  replace cn (0): A\n",
         {rep, val("cn", "a") + " ->", val("cn", "A")}},
        {"objectClass of another length",
         {},
         "objectClass: top",
         "objectClass: tops",
         "modify dn: cn=e,dc=x\n  replace objectClass (0): top\n",
         {rep, val("objectClass", "tops") + " ->", val("objectClass", "top")}},
        {"add logs every value",
         {},
         "cn: e\nmail: m1\nmail: m2\nmail: m3",
         "cn: e",
         "modify dn: cn=e,dc=x\n  add mail (0): m1 | m2 | m3\n",
         {addl, val("mail", "m1"), addl, val("mail", "m2"), addl, val("mail", "m3")}},
        {"delete allowed by yes",
         {},
         "cn: e",
         "cn: e\ndescription: d1\ndescription: d2",
         "modify dn: cn=e,dc=x\n  delete description (2): d1 | d2\n",
         {del, val("description", "d1"), del, val("description", "d2")}},
        {"delete disabled",
         {{"deleteattribute", "no"}},
         "cn: e",
         "cn: e\ndescription: d",
         "",
         {"deletion disabled: " + D}},
        {"deleteattribute: a name is not a substring",
         {{"deleteattribute", "mail"}},
         "cn: e",
         "cn: e\nl: Paris",
         "",
         {"deletion disabled: " + D}},
        {"deleteattribute: o is not in description",
         {{"deleteattribute", "description"}},
         "cn: e",
         "cn: e\no: org\nc: FR",
         "",
         {"deletion disabled: " + D, "deletion disabled: " + D}},
        {"deleteattribute: names ignore case",
         {{"deleteattribute", "mail,description"}},
         "cn: e",
         "cn: e\nMail: m",
         "modify dn: cn=e,dc=x\n  delete Mail (2): m\n",
         {del, val("Mail", "m")}},
        {"deleteattribute: blanks and tabs separate",
         {{"deleteattribute", "mail description\ttitle"}},
         "cn: e",
         "cn: e\ntitle: t\nl: x",
         "modify dn: cn=e,dc=x\n  delete title (2): t\n",
         {del, val("title", "t"), "deletion disabled: " + D}},
        {"deleteattribute: Yes is a name",
         {{"deleteattribute", "Yes"}},
         "cn: e",
         "cn: e\nl: x",
         "",
         {"deletion disabled: " + D}},
        {"ignore on both sides",
         {{"ignore", "description"}, {"deleteattribute", "no"}},
         "cn: e\ndescription: x",
         "cn: e\ndescription: y",
         "",
         {"ignore  attr: " + D, val("description", "x"), "ignore  attr: " + D,
          val("description", "y")}},
        {"ignoreval: ignored LDIF value",
         {{"ignoreval", "x"}},
         "description: a\ndescription: x",
         "description: a",
         "",
         {"ignore ldif attrval: " + D, "ignore ldif attrval: x"}},
        {"ignoreval: ignored on both sides",
         {{"ignoreval", "x"}},
         "description: a\ndescription: x",
         "description: x\ndescription: a",
         "",
         {"ignore ldif attrval: " + D, "ignore ldif attrval: x", "ignore ldap attrval: " + D,
          "ignore ldap attrval: x"}},
        {"ignoreval: replace carries the ignored value",
         {{"ignoreval", "x"}},
         "description: a\ndescription: x",
         "description: b\ndescription: x",
         "modify dn: cn=e,dc=x\n  replace description (0): a | x\n",
         {"ignore ldif attrval: " + D, "ignore ldif attrval: x", "ignore ldap attrval: " + D,
          "ignore ldap attrval: x", rep, val("description", "b") + " ->",
          val("description", "x") + " ->", val("description", "a"), val("description", "x")}},
        {"modifybydeladd with deleteentry",
         {{"modifybydeladd", "yes"}},
         "cn: e\nsn: new",
         "cn: e\nsn: old",
         "delete dn: cn=e,dc=x\nadd dn: cn=e,dc=x\n  add cn (0): e\n  add sn (0): new\n",
         concat({rep, val("sn", "old") + " ->", val("sn", "new"), "delete & add: " + D,
                 "del    entry: " + D},
                deladdtail)},
        {"modifybydeladd without deleteentry",
         {{"modifybydeladd", "yes"}, {"deleteentry", "no"}},
         "cn: e\nsn: new",
         "cn: e\nsn: old",
         "add dn: cn=e,dc=x\n  add cn (0): e\n  add sn (0): new\n",
         concat({rep, val("sn", "old") + " ->", val("sn", "new"), "delete & add: " + D,
                 "deletion disabled: " + D},
                deladdtail)},
        {"modifybydeladd after a deletion only",
         {{"modifybydeladd", "yes"}},
         "cn: e\nsn: new",
         "cn: e\nsn: new\nl: x",
         "delete dn: cn=e,dc=x\nadd dn: cn=e,dc=x\n  add cn (0): e\n  add sn (0): new\n",
         concat({del, val("l", "x"), "delete & add: " + D, "del    entry: " + D}, deladdtail)},
        {"modifybydeladd on an unchanged entry",
         {{"modifybydeladd", "yes"}},
         "cn: e\nsn: new",
         "sn: new\ncn: e",
         "",
         {}},
        {"DNs that differ in case give two changes",
         {},
         "DN: cn=Foo,dc=x\nsn: new",
         "dn: cn=foo,dc=x\nsn: old\ndescription: d",
         "modify DN: cn=Foo,dc=x\n  replace sn (0): new\n"
         "modify dn: cn=foo,dc=x\n  delete description (2): d\n",
         {"replace attr: cn=Foo,dc=x", val("sn", "old") + " ->", val("sn", "new"),
          "delete  attr: cn=foo,dc=x", val("description", "d")}},
    };
}

TEST_F(LdapCmp, CompareTable)
{
    for (const auto& c : comparecases()) {
        SCOPED_TRACE(c.name);
        // The configuration comes before the comparison both for the switches of the case and for
        // a log without the lines of the case before.
        configure(c.profile);
        const ldifentry l = makeentry(c.ldif, VAL_TEXT);
        const ldifentry d = makeentry(c.dir, VAL_DIRECTORY);
        changelist changes;
        // Called without comparerules, so no schema takes part: values compare byte for byte and
        // in any order, except that those of objectClass ignore case.
        ldifcompare(l, d, changes, rules());
        EXPECT_EQ(dump(changes), c.changes);
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(LdapCmp, CompareAddsToExistingChanges)
{
    // Earlier changes of the same DN receive the new modifications; the
    // first recorded modop of an attribute stays.
    changelist changes;
    ldifdeltaadd(changes, {"dn", D, CHANGE_MODIFY}, {"sn", "first", VAL_TEXT, MOD_ADD});
    // By itself the comparison would replace sn, as new differs from old. Since the list already
    // has an addition of sn for this DN, the value joins it and the result reads add with first |
    // new. mail has no earlier record and gets its own addition.
    ldifcompare(makeentry("sn: new\nmail: m", VAL_TEXT), makeentry("sn: old", VAL_DIRECTORY),
                changes, rules());
    EXPECT_EQ(dump(changes),
              "modify dn: cn=e,dc=x\n"
              "  add sn (0): first | new\n"
              "  add mail (0): m\n");
}

}  // namespace

// ---- values compared as the schema says ----

namespace {

// A schema of DN-valued, operational and ordinary types and of a chain of
// object classes (with a loop of two classes that must not hang).
schemalist valueschema()
{
    schemalist s;
    // The types reach their equality rule in different ways: member inherits it from a superior
    // given by name, seeAlso from one given by OID, and ownerByOid names the rule itself by OID.
    // oneValue and noRule each lack one thing that changing a list value by value needs, and the
    // types with a USAGE or NO-USER-MODIFICATION are those the comparison leaves out.
    for (const char* at : {
             "( 2.5.4.49 NAME 'distinguishedName' EQUALITY distinguishedNameMatch )",
             "( 2.5.4.31 NAME 'member' SUP distinguishedName )",
             "( 2.5.4.34 NAME 'seeAlso' SUP 2.5.4.49 )",
             "( 2.5.4.50 NAME 'uniqueMember' EQUALITY uniqueMemberMatch )",
             "( 9.9.1 NAME 'ownerByOid' EQUALITY 2.5.13.1 )",
             "( 2.5.4.4 NAME ( 'sn' 'surname' ) EQUALITY caseIgnoreMatch )",
             "( 1.3.6.1.1.16.4 NAME 'entryUUID' EQUALITY UUIDMatch SINGLE-VALUE "
             "NO-USER-MODIFICATION USAGE directoryOperation )",
             "( 2.5.18.2 NAME 'modifyTimestamp' NO-USER-MODIFICATION USAGE directoryOperation )",
             "( 9.9.2 NAME 'dsaThing' USAGE dSAOperation )",
             "( 9.9.3 NAME 'sharedThing' USAGE distributedOperation )",
             "( 9.9.4 NAME 'oneValue' EQUALITY caseIgnoreMatch SINGLE-VALUE )",
             "( 9.9.5 NAME 'noRule' )",
         })
        ldifschemaparse(s, at);
    // loopA names loopB as its superior and loopB names loopA and top, so following superiors from
    // either one gives loopA, loopB and top and must stop there. extra reaches top by OID and has
    // an alias, which covers the ways an object class can be referred to.
    for (const char* oc : {
             "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
             "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) )",
             "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL )",
             "( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' SUP organizationalPerson )",
             "( 9.9.9.1 NAME 'loopA' SUP loopB AUXILIARY )",
             "( 9.9.9.2 NAME 'loopB' SUP ( loopA $ top ) AUXILIARY )",
             "( 9.9.9.3 NAME ( 'extra' 'extraAlias' ) SUP 2.5.6.0 AUXILIARY )",
         })
        ldifschemaparseclass(s, oc);
    // Superiors are resolved after all definitions are parsed because a definition may name one
    // that follows it, as loopA does with loopB. Without this step the links from member to
    // distinguishedName and from person to top would not be followed.
    ldifschemaresolve(s);
    return s;
}

}  // namespace

TEST_F(LdapCmp, ValuesCompareAsTheSchemaSays)
{
    const schemalist schema = valueschema();
    // Values are paired one to one. For "cn=a, CN=A" against "cn=a, cn=b" both lists have two
    // values and each LDIF value has an equal in the directory, but cn=b is left over, so the list
    // is replaced. Object classes are compared as sets with their superiors added: person against
    // person and top is equal, while extra in the directory is a real difference. Whatever is sent
    // keeps the spelling of the LDIF.
    const struct {
        const char* name;
        const char* ldif;
        const char* dir;
        const char* changes;  // "" when the entries are equal
    } cases[] = {
        {"DNs differing in case and spaces are equal",
         "member: CN=Nina Leclerc, OU=People, DC=example, DC=com\nmember: cn=b,dc=x",
         "member: cn=b,dc=x\nmember: cn=Nina Leclerc,ou=People,dc=example,dc=com", ""},
        {"a subtype, and a rule given by OID", "seeAlso: CN=A , DC=X\nownerByOid: uid=Q,DC=x",
         "seeAlso: cn=a,dc=x\nownerByOid: UID=q,dc=x", ""},
        {"a changed DN list is sent as the LDIF writes it", "member: CN=A, DC=X\nmember: cn=c,dc=x",
         "member: cn=a,dc=x\nmember: cn=b,dc=x",
         "modify dn: cn=e,dc=x\n  replace member (0): CN=A, DC=X | cn=c,dc=x\n"},
        {"one DN more", "member: cn=a,dc=x\nmember: cn=a,dc=y", "member: CN=A,DC=X",
         "modify dn: cn=e,dc=x\n  replace member (0): cn=a,dc=x | cn=a,dc=y\n"},
        {"a value equal to two is not two values", "member: cn=a,dc=x\nmember: CN=A,dc=x",
         "member: cn=a,dc=x\nmember: cn=b,dc=x",
         "modify dn: cn=e,dc=x\n  replace member (0): cn=a,dc=x | CN=A,dc=x\n"},
        {"a text that is no DN compares as it is", "member: not a dn", "member: NOT A DN",
         "modify dn: cn=e,dc=x\n  replace member (0): not a dn\n"},
        {"unique members: the DN part normalised, the identifier as written",
         "uniqueMember: CN=A, DC=X#'0101'B\nuniqueMember: cn=B,dc=x",
         "uniqueMember: cn=a,dc=x#'0101'B\nuniqueMember: cn=b, dc=x", ""},
        {"unique members: another identifier is another value", "uniqueMember: cn=a,dc=x#'0101'B",
         "uniqueMember: cn=a,dc=x#'0111'B",
         "modify dn: cn=e,dc=x\n  replace uniqueMember (0): cn=a,dc=x#'0101'B\n"},
        {"unique members: a '#' that ends no identifier stays in the DN",
         "uniqueMember: cn=a\\#'1'B,dc=x", "uniqueMember: CN=a\\#'1'B,dc=x", ""},
        {"other types still compare byte for byte", "sn: Leclerc", "sn: leclerc",
         "modify dn: cn=e,dc=x\n  replace sn (0): Leclerc\n"},
        {"object classes with their superiors are equal", "objectClass: inetOrgPerson",
         "objectClass: top\nobjectClass: person\n"
         "objectClass: organizationalPerson\nobjectClass: inetOrgPerson",
         ""},
        {"a class by alias and by OID", "objectClass: extraAlias\nobjectClass: 2.5.6.6",
         "objectClass: EXTRA\nobjectClass: person\nobjectClass: top", ""},
        {"a superior class loop ends", "objectClass: loopA", "objectClass: loopB\nobjectClass: top",
         ""},
        {"a class more in the directory", "objectClass: person",
         "objectClass: person\nobjectClass: top\nobjectClass: extra",
         "modify dn: cn=e,dc=x\n  replace objectClass (0): person\n"},
        {"a class the schema does not know", "objectClass: person\nobjectClass: mystery",
         "objectClass: person\nobjectClass: top",
         "modify dn: cn=e,dc=x\n  replace objectClass (0): person | mystery\n"},
        {"unknown classes compare ignoring case", "objectClass: Mystery", "objectClass: mystery",
         ""},
        {"operational types take no part", "sn: s\nentryUUID: 1\nmodifyTimestamp: 2\ndsaThing: 3",
         "sn: s\nentryUUID: 9\nsharedThing: 4", ""},
    };
    // The rules of one run compare every entry: the second round finds
    // each list of classes already closed.
    const comparerules cmp = ldifcomparerules(schema);
    for (int round = 1; round <= 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            // All cases use the same DN, so a shared list would merge their modifications; each
            // case needs an empty one.
            changelist changes;
            ldifcompare(makeentry(c.ldif, VAL_TEXT), makeentry(c.dir, VAL_DIRECTORY), changes,
                        rules(), cmp);
            EXPECT_EQ(dump(changes), c.changes);
        }
}

TEST_F(LdapCmp, ChangedListsByValueWhereSafeAndSmaller)
{
    // One configuration serves all cases of this test, so its log grows from case to case.
    configure({{"modifybyvalue", "yes"}});
    const schemalist schema = valueschema();
    const comparerules cmp = ldifcomparerules(schema);
    const std::string del = "delete  attr: " + D, add = "add     attr: " + D;
    // The members both sides have in common. The trailing newline lets a case append another
    // member line, and does no harm where m is the whole entry.
    const std::string m = "member: cn=a,dc=x\nmember: cn=b,dc=x\nmember: cn=c,dc=x\n";
    // The four values a to d, which both sides share; the LDIF side appends e. Adding that one
    // value would be shorter than sending all five, so a replacement in those cases comes from the
    // type and not from the size.
    const std::string five = "a\nb\nc\nd\n";
    // Puts the attribute name in front of each value: "a\nb\n" with noRule gives "noRule:
    // a\nnoRule: b\n". Each value must end in a newline. Without the last one find would return
    // npos, npos + 1 wraps to 0, and the loop would start over without end.
    auto lines = [](const std::string& name, const std::string& values) {
        std::string out;
        for (std::size_t at = 0; at < values.size(); at = values.find('\n', at) + 1)
            out += name + ": " + values.substr(at, values.find('\n', at) - at) + "\n";
        return out;
    };
    // Changing by value pays when it sends less. One member out and one in takes two values
    // against four for a replacement, whereas Leclerc for leclerc would take a deletion and an
    // addition against a single replaced value. Members that differ only in case are equal as DNs
    // and are not sent. A deletion precedes the addition and carries the value as the directory
    // writes it, hence its valtype 2.
    const struct {
        const char* name;
        std::string ldif;
        std::string dir;
        std::string changes;
        // The expected lines of this case. Here an empty list means that the log is not compared,
        // unlike in the table of cmpcase.
        std::vector<std::string> log;
        // The expected modreplace count. An attribute changed by value counts as one replaced
        // attribute, even if it has both a deletion and an addition in the list.
        unsigned replaced;
    } cases[] = {
        {"one member out, one in",
         m + "member: cn=e,dc=x",
         m + "member: cn=d,dc=x",
         "modify dn: cn=e,dc=x\n  delete by value member (2): cn=d,dc=x\n"
         "  add by value member (0): cn=e,dc=x\n",
         {del, val("member", "cn=d,dc=x"), add, val("member", "cn=e,dc=x")},
         1},
        {"members in capitals left alone",
         "member: CN=A,DC=X\nmember: cn=b,dc=x\nmember: CN=C,dc=x\n"
         "member: cn=d,dc=x",
         m,
         "modify dn: cn=e,dc=x\n  add by value member (0): cn=d,dc=x\n",
         {add, val("member", "cn=d,dc=x")},
         1},
        {"one member out",
         "member: cn=a,dc=x\nmember: cn=b,dc=x",
         m,
         "modify dn: cn=e,dc=x\n  delete by value member (2): cn=c,dc=x\n",
         {del, val("member", "cn=c,dc=x")},
         1},
        {"one value for another: replace",
         "sn: Leclerc",
         "sn: leclerc",
         "modify dn: cn=e,dc=x\n  replace sn (0): Leclerc\n",
         {"replace attr: " + D, val("sn", "leclerc") + " ->", val("sn", "Leclerc")},
         1},
        {"single-valued: replace",
         lines("oneValue", five + "e\n"),
         lines("oneValue", five),
         "modify dn: cn=e,dc=x\n  replace oneValue (0): a | b | c | d | e\n",
         {},
         1},
        {"no EQUALITY rule: replace",
         lines("noRule", five + "e\n"),
         lines("noRule", five),
         "modify dn: cn=e,dc=x\n  replace noRule (0): a | b | c | d | e\n",
         {},
         1},
        {"objectClass: replace",
         "objectClass: person\nobjectClass: extra\nobjectClass: loopA\nobjectClass: mystery",
         "objectClass: person\nobjectClass: extra\nobjectClass: loopA",
         "modify dn: cn=e,dc=x\n  replace objectClass (0): person | extra | loopA | mystery\n",
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changelist changes;
        // The number of lines written by the earlier cases; what follows them in the log belongs
        // to this case.
        const std::size_t before = log().size();
        ldifcompare(makeentry(c.ldif, VAL_TEXT), makeentry(c.dir, VAL_DIRECTORY), changes, rules(),
                    cmp);
        EXPECT_EQ(dump(changes), c.changes);
        // The log is read once into a variable because each call of log() returns a new vector,
        // and the two iterators below have to come from the same one.
        const std::vector<std::string> all = log();
        if (!c.log.empty()) {
            EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                               all.end()),
                      c.log);
        }
        const deltacounts n = ldifdeltacount(changes);
        EXPECT_EQ(n.modentries, 1u);
        EXPECT_EQ(n.modreplace, c.replaced);
        // Deletions and additions by value must not show up in these two counters, or the
        // attribute would be counted twice.
        EXPECT_EQ(n.modadd + n.moddelete, 0u);
    }
}

TEST_F(LdapCmp, OperationalTypesAreLeftOutAndNamedOncePerRun)
{
    const schemalist schema = valueschema();
    const comparerules cmp = ldifcomparerules(schema);
    changelist changes;
    const ldifentry e = makeentry(
        "dn: cn=n,dc=x\nsn: s\nentryUUID: 1\nmodifyTimestamp: 2\ndsaThing: 3\nsharedThing: 4",
        VAL_TEXT);
    // The same entry is added twice with the same rules. The second call finds the first change,
    // so sn ends up with s | s, and it meets all four operational attributes again, which must
    // give no further warning.
    ldifdeltaaddentry(e, changes, rules(), cmp);
    ldifdeltaaddentry(e, changes, rules(), cmp);
    // entryUUID is missing in the directory entry, so it would be added if it took part. The dump
    // has no change for cn=e,dc=x, and the warning given by the earlier calls is not repeated here
    // either.
    ldifcompare(makeentry("entryUUID: 1\nsn: s", VAL_TEXT), makeentry("sn: s", VAL_DIRECTORY),
                changes, rules(), cmp);
    EXPECT_EQ(dump(changes), "add dn: cn=n,dc=x\n  add sn (0): s | s\n");
    std::vector<std::string> warnings;
    // Only lines that start with "warning:" are kept, since the additions are logged too. The
    // result also shows which reason is given when both apply: entryUUID has a USAGE as well, but
    // NO-USER-MODIFICATION is named.
    for (const std::string& line : log())
        if (line.rfind("warning:", 0) == 0) warnings.push_back(line);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "warning: ignoring attribute [entryUUID]: the schema marks it "
                  "NO-USER-MODIFICATION",
                  "warning: ignoring attribute [modifyTimestamp]: the schema marks it "
                  "NO-USER-MODIFICATION",
                  "warning: ignoring attribute [dsaThing]: the schema gives it USAGE dSAOperation",
                  "warning: ignoring attribute [sharedThing]: the schema gives it USAGE "
                  "distributedOperation",
              }));
}

// deleteattribute: yes leaves the password types alone (an export seldom
// carries passwords); a list that names one deletes it.
TEST_F(LdapCmp, PasswordTypesAreDeletedOnlyWhenNamed)
{
    // With the schema switched off, the protection of the password types cannot come from a schema
    // definition; it has to work by the names of the attributes.
    schemalist off;
    off.enabled = false;
    const comparerules cmp = ldifcomparerules(off);
    const std::string del = "delete  attr: " + D;
    // A plain yes covers description but neither userPassword nor authPassword;x-a, so an option
    // does not change the type. In the list "yes, userPassword" the yes covers ordinary attributes
    // and the name adds just userPassword; authPassword stays. The log masks a deleted password
    // with asterisks, while the change list carries the real value.
    const cmpcase cases[] = {
        {"deleteattribute yes keeps the password types",
         {},
         "cn: e",
         "cn: e\nuserPassword: p\nauthPassword;x-a: q\ndescription: d",
         "modify dn: cn=e,dc=x\n  delete description (2): d\n",
         {"deletion disabled: " + D, "deletion disabled: " + D, del, val("description", "d")}},
        {"deleteattribute: a list that names userPassword deletes it",
         {{"deleteattribute", "userpassword"}},
         "cn: e",
         "cn: e\nuserPassword: p\ndescription: d",
         "modify dn: cn=e,dc=x\n  delete userPassword (2): p\n",
         {del, val("userPassword", "********"), "deletion disabled: " + D}},
        {"deleteattribute: yes and a password type in one list",
         {{"deleteattribute", "yes, userPassword"}},
         "cn: e",
         "cn: e\nuserPassword: p\nauthPassword: q\ndescription: d",
         "modify dn: cn=e,dc=x\n  delete userPassword (2): p\n  delete description (2): d\n",
         {del, val("userPassword", "********"), "deletion disabled: " + D, del,
          val("description", "d")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.profile);
        changelist changes;
        ldifcompare(makeentry(c.ldif, VAL_TEXT), makeentry(c.dir, VAL_DIRECTORY), changes, rules(),
                    cmp);
        EXPECT_EQ(dump(changes), c.changes);
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(LdapCmp, WithoutSchemaValuesCompareAsBefore)
{
    schemalist off;
    off.enabled = false;
    const comparerules cmp = ldifcomparerules(off);
    changelist changes;
    // Without a schema the DNs compare as bytes, so CN=A,DC=X replaces cn=a,dc=x, and entryUUID is
    // an attribute like others and is added. objectClass gives no change, because ignoring its
    // case does not depend on the schema.
    ldifcompare(makeentry("member: CN=A,DC=X\nobjectClass: inetOrgPerson\nentryUUID: 1", VAL_TEXT),
                makeentry("member: cn=a,dc=x\nobjectClass: INETORGPERSON", VAL_DIRECTORY), changes,
                rules(), cmp);
    EXPECT_EQ(dump(changes),
              "modify dn: cn=e,dc=x\n  replace member (0): CN=A,DC=X\n  add entryUUID (0): 1\n");
}

TEST_F(LdapCmp, AddonlyAttributesGoOnlyIntoNewEntries)
{
    // The names are matched without regard to case, so ROOMNUMBER covers roomNumber, and they may
    // be separated by a comma and a blank.
    configure({{"addonly", "userPassword, ROOMNUMBER"}});
    changelist changes;
    ldifdeltaaddentry(
        makeentry("dn: cn=n,dc=x\nsn: s\nuserPassword: initial\nroomNumber: 1", VAL_TEXT), changes,
        rules());
    // Changed, missing and new values of existing entries are left alone,
    // an option included; other attributes still compare.
    ldifcompare(
        makeentry("sn: new\nuserPassword: changed\nroomNumber: 2", VAL_TEXT),
        makeentry("sn: old\nuserPassword;x-a: kept\nroomNumber: 1\nroomNumber: 3", VAL_DIRECTORY),
        changes, rules());
    // Apart from the listed attribute the entries are equal, so cn=f,dc=x must not appear in the
    // list at all, not even as a change without modifications.
    ldifcompare(makeentry("dn: cn=f,dc=x\nsn: s\nuserPassword: first", VAL_TEXT),
                makeentry("dn: cn=f,dc=x\nsn: s", VAL_DIRECTORY), changes, rules());
    EXPECT_EQ(dump(changes),
              "add dn: cn=n,dc=x\n  add sn (0): s\n  add userPassword (0): initial\n"
              "  add roomNumber (0): 1\n"
              "modify dn: cn=e,dc=x\n  replace sn (0): new\n");
}

TEST_F(LdapCmp, CleartextPasswordsAgainstStoredHashes)
{
    const schemalist schema = valueschema();
    const comparerules cmp = ldifcomparerules(schema);
    const std::string ssha = "{SSHA}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0";  // of "s3cret pw"
    // A cleartext counts as equal to a stored hash that verifies it, so nothing is sent. An LDIF
    // value that is written as a hash itself is not verified. Pairing stays one to one: two equal
    // cleartexts would both match the single hash, but the second needs a partner of its own and
    // "other" is none, so the list is replaced. A hash whose scheme cannot be checked counts as
    // different.
    const struct {
        const char* name;
        std::string ldif;
        std::string dir;
        const char* changes;
    } cases[] = {
        {"the cleartext of the hash", "userPassword: s3cret pw", "userPassword: " + ssha, ""},
        {"a subtype with options", "userPassword;x-a: s3cret pw", "userPassword;x-a: " + ssha, ""},
        {"another cleartext", "userPassword: new pw", "userPassword: " + ssha,
         "modify dn: cn=e,dc=x\n  replace userPassword (0): new pw\n"},
        {"a hash in the LDIF compares as bytes", "userPassword: {SSHA}s3cret pw",
         "userPassword: " + ssha,
         "modify dn: cn=e,dc=x\n  replace userPassword (0): {SSHA}s3cret pw\n"},
        {"one hash cannot stand for two values", "userPassword: s3cret pw\nuserPassword: s3cret pw",
         "userPassword: " + ssha + "\nuserPassword: other",
         "modify dn: cn=e,dc=x\n  replace userPassword (0): s3cret pw | s3cret pw\n"},
        {"a scheme not known here", "userPassword: s3cret pw",
         "userPassword: {MD5}Xr4ilOzQ4PCOq3aQ0qbuaQ==",
         "modify dn: cn=e,dc=x\n  replace userPassword (0): s3cret pw\n"},
        {"other types never verify", "description: s3cret pw", "description: " + ssha,
         "modify dn: cn=e,dc=x\n  replace description (0): s3cret pw\n"},
        // (description is no secret: its values are logged.)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changelist changes;
        ldifcompare(makeentry(c.ldif, VAL_TEXT), makeentry(c.dir, VAL_DIRECTORY), changes, rules(),
                    cmp);
        EXPECT_EQ(dump(changes), c.changes);
    }
    // The unknown scheme is named, no value is shown.
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "password: scheme {MD5} not checked here, replaced: cn=e,dc=x"),
              lines.end());
    // Lines about description are skipped because that type is logged in the open. In all others
    // neither a cleartext nor the start of the stored MD5 hash may appear; the failing line is
    // printed with the message.
    for (const std::string& line : lines) {
        if (line.find("description") != std::string::npos) continue;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("new pw"), std::string::npos) << line;
        EXPECT_EQ(line.find("Xr4il"), std::string::npos) << line;
    }
}

// The slow checks pass 1 plans ahead for a comparison are the ones the
// comparison then asks for, in its order: planned, every one is taken from
// the plan (none is left, none is made besides); where the results decide
// which are asked for, none outside them is.
TEST_F(LdapCmp, PasswordPairsAreTheSlowChecksTheComparisonAsksFor)
{
    const schemalist schema = valueschema();
    const std::string pbkdf2 =  // of "s3cret pw", 1,000 rounds
        "{PBKDF2-SHA512}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8.$xeCzoe3oR/ldhoOsg.zdlBfkUqMD8n2Q151q"
        "i1y4fcSI.eUuToxU7qbg1fg3i09IohmzFCAjiifFvl1azrnM/w";
    const std::string shacrypt = "{CRYPT}$5$abcdefgh$pp0lvXHqsIYpxnPbRMNj2PZM/.Dmn9EDXLaxA9Vv3z.";
    const std::string ssha = "{SSHA}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0";
    // A hash with 200,000 rounds, more than is checked. Its digest is filler, because it should
    // never be computed; 86 characters is the length of a 64-byte digest in base64 without
    // padding.
    const std::string costly =
        "{PBKDF2-SHA512}200000$MDEyMzQ1Njc4OWFiY2RlZg$" + std::string(86, 'A');
    const struct {
        const char* name;
        std::map<std::string, std::string> profile;
        std::string ldif;
        std::string dir;
        // The number of slow checks expected in the plan. It is 0 wherever the comparison is
        // settled without one: lists of different lengths, equal bytes, an ignored or added-only
        // attribute, or a digest that is quick to compute.
        std::size_t pairs;
        // True if the comparison will ask for all of the pairs whatever their results. With two
        // cleartexts and two hashes there are 2 x 2 = 4 possible pairs, but a match can make
        // others needless, so the plan is not certain.
        bool certain;
    } cases[] = {
        {"a cleartext against a PBKDF2 hash",
         {},
         "userPassword: s3cret pw",
         "userPassword: " + pbkdf2,
         1,
         true},
        {"another cleartext", {}, "userPassword: other", "userPassword: " + pbkdf2, 1, true},
        {"a crypt(3) hash", {}, "userPassword: s3cret pw", "userPassword: " + shacrypt, 1, true},
        {"with attribute options",
         {},
         "userPassword;x-a: s3cret pw",
         "userPassword;x-a: " + pbkdf2,
         1,
         true},
        {"two password attributes",
         {},
         "userPassword: s3cret pw\nuserPassword;x-a: other",
         "userPassword: " + pbkdf2 + "\nuserPassword;x-a: " + shacrypt,
         2,
         true},
        {"a quick digest is checked where asked",
         {},
         "userPassword: s3cret pw",
         "userPassword: " + ssha,
         0,
         true},
        {"a hash over the cap is not checked",
         {},
         "userPassword: s3cret pw",
         "userPassword: " + costly,
         0,
         true},
        {"a hash in the LDIF compares as bytes",
         {},
         "userPassword: {SSHA}x",
         "userPassword: " + pbkdf2,
         0,
         true},
        {"the same bytes", {}, "userPassword: " + pbkdf2, "userPassword: " + pbkdf2, 0, true},
        {"ignored",
         {{"ignore", "userPassword"}},
         "userPassword: s3cret pw",
         "userPassword: " + pbkdf2,
         0,
         true},
        {"added only",
         {{"addonly", "userPassword"}},
         "userPassword: s3cret pw",
         "userPassword: " + pbkdf2,
         0,
         true},
        {"an ignored value leaves lists of different lengths",
         {{"ignoreval", "initial"}},
         "userPassword: initial",
         "userPassword: " + pbkdf2,
         0,
         true},
        {"lists of different lengths",
         {},
         "userPassword: s3cret pw",
         "userPassword: " + pbkdf2 + "\nuserPassword: " + shacrypt,
         0,
         true},
        {"absent from the directory entry", {}, "userPassword: s3cret pw", "sn: x", 0, true},
        {"no password type", {}, "description: s3cret pw", "description: " + pbkdf2, 0, true},
        {"two values each: the results decide",
         {},
         "userPassword: s3cret pw\nuserPassword: other",
         "userPassword: " + shacrypt + "\nuserPassword: " + pbkdf2,
         4,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.profile);
        comparerules cmp = ldifcomparerules(schema);
        // Each case gets its own checks, so that the counters for planned, computed and spent
        // start at zero and can be compared with the numbers of this case alone.
        cmp.hashes = std::make_unique<passwordchecks>(2);
        const ldifentry ldif = makeentry(c.ldif, VAL_TEXT);
        const ldifentry dir = makeentry(c.dir, VAL_DIRECTORY);
        const passwordpairs p = ldifpasswordpairs(ldif, dir, rules(), cmp);
        EXPECT_EQ(p.pairs.size(), c.pairs);
        EXPECT_EQ(p.certain, c.certain);
        std::uint64_t work = 0;
        for (const passwordpair& pair : p.pairs) {
            // Each pair must have a cost; the assertion also guards the dereference below. The sum
            // is the work that would be spent if all pairs were checked once.
            const std::optional<std::uint64_t> cost = ldifpasswordcost(pair.stored, pair.cleartext);
            ASSERT_TRUE(cost);
            work += *cost;
            // Only a certain plan is handed over. Planning uncertain pairs could leave some that
            // the comparison never asks for, and the check for zero planned pairs below would
            // fail.
            if (p.certain) cmp.hashes->plan(0, pair.stored, pair.cleartext);
        }
        // The number is the one used in plan above. It has to be set before ldifcompare so that
        // the comparison takes its results from the pairs planned under it.
        cmp.hashes->comparing(0);
        changelist changes;
        ldifcompare(ldif, dir, changes, rules(), cmp);
        // Nothing may be left over: a remaining pair would be work planned for a check that the
        // comparison did not need.
        EXPECT_EQ(cmp.hashes->planned(), 0u);
        if (p.certain) {
            // An equal number of computed checks rules out any made besides the plan, and the
            // equal cost below confirms that they were the same checks and not merely as many.
            EXPECT_EQ(cmp.hashes->pool().computed(), p.pairs.size());
            EXPECT_EQ(cmp.hashes->pool().spent(), work);
        } else {
            // Without a plan the checks are made on demand. Some are needed, so the cost is above
            // zero, but the results spare at least one pair, so it stays below the cost of all
            // four.
            EXPECT_GT(cmp.hashes->pool().spent(), 0u);
            EXPECT_LT(cmp.hashes->pool().spent(), work);
        }
    }
}

namespace {

// ---- renames ----

struct renamecase {
    const char* name;
    std::string dir;   // the directory entry, "dn: ..." first
    std::string ldif;  // the LDIF entry
    std::string newrdn;
    // The new parent, or empty if the entry stays under the same one. Parents are compared as DNs,
    // so "OU=a, dc=x" is the same as "ou=a,dc=x".
    std::string newsuperior;
    // True if a value of the old RDN is no longer wanted. It is false when the RDN does not
    // change, or when the LDIF still lists the old values.
    bool deleteoldrdn;
    // The values of cn and uid once the rename is done.
    std::vector<std::string> cn;
    std::vector<std::string> uid;
};

// The third case keeps the old value because the LDIF lists it, though in another case, and the
// entry retains the directory's spelling Dora Lind with Dora Berg behind it. When uid takes over
// the naming, cn=Dora is absent from the LDIF and goes, while the other cn value D stays. The last
// case shows that an RDN keeps its escape, cn=Lind\, Dora, whereas the attribute receives the
// plain value Lind, Dora.
const renamecase renamecases[] = {
    {"new cn, same parent: the old value goes",
     "dn: cn=Dora Lind,ou=a,dc=x\ncn: Dora Lind\nuid: dora",
     "dn: cn=Dora Berg,ou=a,dc=x\ncn: Dora Berg\nuid: dora",
     "cn=Dora Berg",
     "",
     true,
     {"Dora Berg"},
     {"dora"}},
    {"same RDN, another parent: the value stays",
     "dn: cn=Dora Lind,ou=a,dc=x\ncn: Dora Lind\nuid: dora",
     "dn: cn=Dora Lind,ou=b,dc=x\ncn: Dora Lind\nuid: dora",
     "cn=Dora Lind",
     "ou=b,dc=x",
     false,
     {"Dora Lind"},
     {"dora"}},
    {"the LDIF still lists the old value, in another case",
     "dn: cn=Dora Lind,ou=a,dc=x\ncn: Dora Lind\nuid: dora",
     "dn: cn=Dora Berg,ou=a,dc=x\ncn: dora lind\ncn: Dora Berg\nuid: dora",
     "cn=Dora Berg",
     "",
     false,
     {"Dora Lind", "Dora Berg"},
     {"dora"}},
    {"a parent written otherwise is the same parent",
     "dn: cn=Dora Lind,ou=a,dc=x\ncn: Dora Lind\nuid: dora",
     "dn: cn=Dora Berg,OU=a, dc=x\ncn: Dora Berg\nuid: dora",
     "cn=Dora Berg",
     "",
     true,
     {"Dora Berg"},
     {"dora"}},
    {"a multi-valued RDN whose values the LDIF lists",
     "dn: cn=Dora+uid=dora,dc=x\ncn: Dora\nuid: dora",
     "dn: uid=dora,ou=b,dc=x\ncn: Dora\nuid: dora",
     "uid=dora",
     "ou=b,dc=x",
     false,
     {"Dora"},
     {"dora"}},
    {"another naming attribute: the old value goes, the new one is there",
     "dn: cn=Dora,dc=x\ncn: Dora\ncn: D\nuid: dora",
     "dn: uid=dora,dc=x\ncn: D\nuid: dora",
     "uid=dora",
     "",
     true,
     {"D"},
     {"dora"}},
    {"an escaped comma in the new RDN",
     "dn: cn=Dora Lind,ou=a,dc=x\ncn: Dora Lind\nuid: dora",
     "dn: cn=Lind\\, Dora,ou=a,dc=x\nuid: dora",
     "cn=Lind\\, Dora",
     "",
     true,
     {"Lind, Dora"},
     {"dora"}},
};

TEST_F(LdapCmp, RenamePlanAndTheEntryItLeaves)
{
    for (const renamecase& c : renamecases) {
        SCOPED_TRACE(c.name);
        const ldifentry dir = makeentry(c.dir, VAL_DIRECTORY);
        const ldifentry ldif = makeentry(c.ldif, VAL_TEXT);
        // The third argument is the DN the entry has at the time of the rename. Here that is the
        // DN in the directory; it differs once the rename of a parent has already moved the entry.
        const renameplan plan = ldifrenameplan(ldif, dir, dir.dn);
        EXPECT_EQ(plan.newrdn, c.newrdn);
        EXPECT_EQ(plan.newsuperior, c.newsuperior);
        EXPECT_EQ(plan.deleteoldrdn, c.deleteoldrdn);
        // Works out the entry as the rename will leave it, without a server. Later comparisons
        // need this state, otherwise they would send the naming values a second time.
        const ldifentry after = ldifrenamedentry(ldif, dir, plan);
        // The DN is taken over as the LDIF writes it, even where the parent differs only in case
        // and spaces.
        EXPECT_EQ(after.dn, ldif.dn);
        // An attribute that is absent gives an empty list, so a wrong result shows up as a failed
        // comparison and not as access through an empty find result.
        auto values = [&](const char* name) {
            std::vector<std::string> out;
            if (const auto a = after.find(name))
                for (std::string_view v : a->values) out.emplace_back(v);
            return out;
        };
        EXPECT_EQ(values("cn"), c.cn);
        EXPECT_EQ(values("uid"), c.uid);
    }
}

// The rename comes first, then the modification at the new DN, which waits
// for it; an entry its parent's rename brought to the LDIF DN gets only the
// modification, which waits for that rename.
TEST_F(LdapCmp, RenameThenTheChangesAtTheNewDn)
{
    configure({{"deleteattribute", "no"}});
    const ldifentry dir =
        makeentry("dn: cn=Dora Lind,ou=a,dc=x\ncn: Dora Lind\nsn: Lind\nuid: dora", VAL_DIRECTORY);
    const ldifentry ldif =
        makeentry("dn: cn=Dora Berg,ou=b,dc=x\ncn: Dora Berg\nsn: Berg\nuid: dora", VAL_TEXT);
    changelist c;
    // An unrelated change comes first, so that the rename gets index 1. A link to it can then be
    // told apart from a default of 0.
    ldifdeltaadd(c, {"dn", "ou=b,dc=x", CHANGE_ADD}, {"ou", "b", VAL_TEXT, MOD_ADD});
    // nochange says that there is no earlier change to wait for. The call appends the rename at
    // index 1 and then the modification at index 2. The modification replaces sn only: cn is
    // compared after the rename has been applied to it, and is already Dora Berg.
    ldifdeltarename(ldif, dir, dir.dn, nochange, c, rules());
    EXPECT_EQ(dump(c),
              "add dn: ou=b,dc=x\n"
              "  add ou (0): b\n"
              "rename dn: cn=Dora Lind,ou=a,dc=x\n"
              "modify dn: cn=Dora Berg,ou=b,dc=x\n"
              "  replace sn (0): Berg\n");
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[1].newrdn, "cn=Dora Berg");
    EXPECT_EQ(c.entries[1].newsuperior, "ou=b,dc=x");
    EXPECT_TRUE(c.entries[1].deleteoldrdn);
    EXPECT_EQ(c.entries[1].newdn, ldif.dn);
    // The rename keeps the nochange handed in by the caller, while the modification behind it
    // points to the rename at index 1, because its DN does not exist until that is done.
    EXPECT_EQ(c.entries[1].after, nochange);
    EXPECT_EQ(c.entries[2].after, 1u);

    const ldifentry kid = makeentry("dn: cn=Kid,cn=Boss,dc=x\ncn: Kid\nsn: K", VAL_DIRECTORY);
    const ldifentry newkid = makeentry("dn: cn=Kid,cn=Chief,dc=x\ncn: Kid\nsn: Kid", VAL_TEXT);
    // The current DN given here already equals the DN in the LDIF, although the directory entry
    // was read under cn=Boss. No rename is made, and the only new change replaces sn. The 1 stands
    // for the parent's rename and becomes the after link of the modification.
    ldifdeltarename(newkid, kid, "cn=Kid,cn=Chief,dc=x", 1, c, rules());
    ASSERT_EQ(c.entries.size(), 4u);
    EXPECT_EQ(c.entries[3].changetype, CHANGE_MODIFY);
    EXPECT_EQ(c.entries[3].dn, "cn=Kid,cn=Chief,dc=x");
    EXPECT_EQ(c.entries[3].after, 1u);
}

}  // namespace

namespace {

// A schema without EQUALITY rules, as Active Directory publishes it: DN
// values compare by their syntax, the types the server owns take no part,
// and objectClass, which it marks NO-USER-MODIFICATION too, still goes into
// additions.
TEST_F(LdapCmp, ASchemaWithoutRulesComparesBySyntax)
{
    schemalist schema;
    // None of these types has an EQUALITY rule, so the SYNTAX alone decides how values compare. sn
    // and caseExactCode are both strings but differ in syntax, which is why one ignores case and
    // the other does not.
    for (const char* at : {
             "( 2.5.4.0 NAME 'objectClass' SYNTAX '1.3.6.1.4.1.1466.115.121.1.38' "
             "NO-USER-MODIFICATION )",
             "( 1.2.840.113556.1.4.2 NAME 'objectGUID' SYNTAX '1.3.6.1.4.1.1466.115.121.1.40' "
             "SINGLE-VALUE NO-USER-MODIFICATION )",
             "( 2.5.4.31 NAME 'member' SYNTAX '1.3.6.1.4.1.1466.115.121.1.12' )",
             "( 2.5.4.4 NAME 'sn' SYNTAX '1.3.6.1.4.1.1466.115.121.1.15' SINGLE-VALUE )",
             "( 0.9.2342.19200300.100.1.3 NAME 'mail' SYNTAX '1.3.6.1.4.1.1466.115.121.1.26' )",
             "( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' "
             "SYNTAX '1.3.6.1.4.1.1466.115.121.1.15' SINGLE-VALUE )",
             "( 1.2.840.113556.1.4.8 NAME 'userAccountControl' "
             "SYNTAX '1.3.6.1.4.1.1466.115.121.1.27' SINGLE-VALUE )",
             "( 1.2.840.113556.1.4.159 NAME 'accountExpires' SYNTAX '1.2.840.113556.1.4.906' "
             "SINGLE-VALUE )",
             "( 9.9.9.20 NAME 'msExchHideFromAddressLists' "
             "SYNTAX '1.3.6.1.4.1.1466.115.121.1.7' SINGLE-VALUE )",
             "( 9.9.9.21 NAME 'hireDate' SYNTAX '1.3.6.1.4.1.1466.115.121.1.24' SINGLE-VALUE )",
             "( 9.9.9.22 NAME 'caseExactCode' SYNTAX '1.2.840.113556.1.4.1362' )",
         })
        ldifschemaparse(schema, at);
    // Needed before the rules are made, as in valueschema, although no type here has a superior.
    ldifschemaresolve(schema);
    const comparerules cmp = ldifcomparerules(schema);

    changelist added;
    // objectGUID and objectClass carry the same NO-USER-MODIFICATION mark, but only objectGUID is
    // left out. An entry cannot be created without its object classes, so those have to be sent.
    ldifdeltaaddentry(makeentry("dn: cn=n,dc=x\nobjectClass: user\nobjectGUID: g\nsn: s", VAL_TEXT),
                      added, rules(), cmp);
    EXPECT_EQ(dump(added), "add dn: cn=n,dc=x\n  add objectClass (0): user\n  add sn (0): s\n");

    // Integers compare by value: +0512 equals 512 and 00 equals 0, but -1 is not 1. A time with
    // the fraction .0 equals the one without, while .5 is another time. The bytes FF and DF differ
    // by 20 hexadecimal, just as ASCII letters of the two cases do; since neither is valid UTF-8,
    // no folding may make them equal.
    const struct {
        const char* name;
        // In the KELVIN SIGN case the literal is split before "elvin" because a hexadecimal escape
        // takes in all hex digits that follow, so the e would become part of the last byte.
        const char* ldif;
        const char* dir;
        const char* changes;
    } cases[] = {
        {"DNs in another case and spacing are equal", "member: cn=a, ou=x,dc=x",
         "member: CN=a,OU=x,DC=x", ""},
        {"another DN is replaced", "member: cn=b,ou=x,dc=x", "member: CN=a,OU=x,DC=x",
         "modify dn: cn=e,dc=x\n  replace member (0): cn=b,ou=x,dc=x\n"},
        {"the server's own types take no part", "sn: s\nobjectGUID: new", "sn: s\nobjectGUID: old",
         ""},
        // Strings compare as the server does, without regard to case, in
        // every script; a real change is still one.
        {"a string in another case is equal", "sn: MCDONALD\nsAMAccountName: JDoe",
         "sn: McDonald\nsAMAccountName: jdoe", ""},
        {"a string with a non-ASCII letter in another case", "sn: \xc3\x96ZT\xc3\x9cRK",
         "sn: \xc3\xb6zt\xc3\xbcrk", ""},
        {"an IA5 string in another case", "mail: J.Doe@Example.COM", "mail: j.doe@example.com", ""},
        {"another string is replaced", "sn: Smith", "sn: Smyth",
         "modify dn: cn=e,dc=x\n  replace sn (0): Smith\n"},
        {"KELVIN SIGN folds to k",
         "sn: \xe2\x84\xaa"
         "elvin",
         "sn: kelvin", ""},
        {"bytes that are no UTF-8 compare as they are", "sn: \xff", "sn: \xdf",
         "modify dn: cn=e,dc=x\n  replace sn (0): \xff\n"},
        {"a case-sensitive string is case-sensitive", "caseExactCode: AB", "caseExactCode: ab",
         "modify dn: cn=e,dc=x\n  replace caseExactCode (0): AB\n"},
        {"integers by value", "userAccountControl: +0512\naccountExpires: 00",
         "userAccountControl: 512\naccountExpires: 0", ""},
        {"another integer is replaced", "userAccountControl: 514", "userAccountControl: 512",
         "modify dn: cn=e,dc=x\n  replace userAccountControl (0): 514\n"},
        {"a negative integer keeps its sign", "accountExpires: -1", "accountExpires: 1",
         "modify dn: cn=e,dc=x\n  replace accountExpires (0): -1\n"},
        {"booleans without regard to case", "msExchHideFromAddressLists: true",
         "msExchHideFromAddressLists: TRUE", ""},
        {"a time with and without a zero fraction", "hireDate: 20240101120000Z",
         "hireDate: 20240101120000.0Z", ""},
        {"another time is replaced", "hireDate: 20240101120000Z", "hireDate: 20240101120000.5Z",
         "modify dn: cn=e,dc=x\n  replace hireDate (0): 20240101120000Z\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each case, as all of them use the DN cn=e,dc=x. The log is not compared
        // here, so the fixture's configuration can serve the whole table.
        changelist changes;
        ldifcompare(makeentry(c.ldif, VAL_TEXT), makeentry(c.dir, VAL_DIRECTORY), changes, rules(),
                    cmp);
        EXPECT_EQ(dump(changes), c.changes);
    }
}

}  // namespace
