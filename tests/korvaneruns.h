// Whole korvane runs for the tests against a directory server: one run in a
// folder of its own, the entries the tests build their directories from, and
// the "delta:" lines that say what a run found to change.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace korvaneruns {

inline const std::vector<std::string> nothingleft = {
    "delta:           0 modify    entries",    "delta:           0 - replace attributes",
    "delta:           0 - add     attributes", "delta:           0 - delete  attributes",
    "delta:           0 add       entries",    "delta:           0 - add     attributes",
    "delta:           0 delete    entries",
};

inline std::vector<std::string> deltalines(const std::string& out)
{
    std::vector<std::string> lines;
    for (const std::string& m : testutil::messages(out, testutil::shortline::drop))
        if (m.rfind("delta:", 0) == 0) lines.push_back(m);
    return lines;
}

inline std::string replaceall(std::string text, const std::string& from, const std::string& to)
{
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// One korvane run in a folder of its own: configuration, input and the two
// offline files.
struct korvanerun {
    testutil::tempdir dir;
    std::string modfile = dir.file("mod.ldif");
    std::string addfile = dir.file("add.ldif");

    testutil::runresult operator()(const std::string& ldif,
                                   std::map<std::string, std::string> global,
                                   std::map<std::string, std::string> profile,
                                   const std::string& level = "1",
                                   const std::vector<std::string>& options = {})
    {
        global.emplace("modfile", modfile);
        global.emplace("addfile", addfile);
        const std::string conf = dir.write("conf", testutil::config(global, profile));
        const std::string input = dir.write("input.ldif", ldif);
        std::vector<std::string> args = {"-c", conf, "-p", "test", "-d", level, "-f", input};
        args.insert(args.end(), options.begin(), options.end());
        return testutil::korvane(args);
    }
};

inline const std::map<std::string, std::string> online = {{"onlineupdate", "yes"},
                                                          {"offlineupdate", "no"}};
inline const std::map<std::string, std::string> offline = {{"onlineupdate", "no"},
                                                           {"offlineupdate", "yes"}};

inline std::string ou(const std::string& dn, const std::string& name, const std::string& id)
{
    return "dn: " + dn + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + name +
           "\ndescription: " + id + "\n\n";
}

inline std::string person(const std::string& dn, const std::string& uid,
                          const std::string& rest = "")
{
    return "dn: " + dn + "\n" + testutil::personclasses + "uid: " + uid + "\ncn: " + uid +
           "\nsn: " + uid + "\n" + rest + "\n";
}

}  // namespace korvaneruns
