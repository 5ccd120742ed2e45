// Renamed and moved people against 389 Directory Server, in the subtree
// where its referential integrity plug-in follows renames on member and its
// attribute uniqueness plug-in refuses a second entry with one uid.
#include <cstdlib>
#include <string>

#include "renames.h"
#include "reuseddn.h"
#include "testutil.h"

namespace {

class DirsrvRenames : public ::testing::Test {
protected:
    renames::directory dir;
    std::string base;

    void SetUp() override
    {
        if (!testutil::dirsrv()) GTEST_SKIP() << "the test server is not 389 Directory Server";
        const std::string envfile = std::getenv("KORVANE_LDAP_ENV");
        const auto env = testutil::readenvfile(envfile);
        dir.url = env.at("LDAP_URL");
        dir.rootdn = env.at("LDAP_ROOTDN");
        dir.pwfile = envfile.substr(0, envfile.rfind('/') + 1) + "rootpw";
        dir.uuidattr = "nsUniqueId";
        base = env.at("LDAP_RENAMES_BASE");
    }
    void TearDown() override
    {
        if (!base.empty()) dir.tool("ldapdelete", {"-r", base});
    }
};

// One test, as all cases use the one subtree the plug-ins watch. Without
// moveentry, the addition at the new DN is refused (the old entry holds the
// uid): the old entry is not deleted, the person is not lost.
TEST_F(DirsrvRenames, RenamedPeopleKeepTheirIdentityAndARefusedAdditionLosesNobody)
{
    {
        SCOPED_TRACE("moveentry: yes");
        renames::renameseverywhere(dir, base);
    }
    {
        SCOPED_TRACE("moveentry absent");
        renames::addanddelete(dir, base, true);
    }
    // Names that move between people (a newcomer at a leaver's old DN, a
    // chain, a swap, a cycle of three; a swap stopped after its first
    // step): every person keeps their entry with moveentry; without it the
    // server refuses the second entry with one uid, and nobody is lost.
    {
        SCOPED_TRACE("names that move, moveentry: yes");
        reuseddn::withmoveentry(dir, base);
        reuseddn::interruptedswap(dir, base);
    }
    {
        SCOPED_TRACE("names that move, moveentry absent");
        reuseddn::withoutmoveentry(dir, base, true);
    }
}

}  // namespace
