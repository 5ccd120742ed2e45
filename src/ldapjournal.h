// The journal: what each run changed, or would have changed, appended to
// one file that is never truncated, with every deleted entry as it stood
// before, so that a deletion can be undone with ldapadd.
#pragma once

#include <ldap.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ldapcmp.h"
#include "ldaplog.h"
#include "ldapmod.h"
#include "ldapprofile.h"
#include "ldapstat.h"

class schemalist;

// What the header of a run says.
struct journalstart {
    std::time_t start = 0;
    std::string profile;
    std::optional<std::string> input;  // none: standard input
    std::string config;
    std::string mode;  // whether the changes go online, in words
};

class runjournal {
public:
    // Opens path for appending, creating it with mode 0600 (it holds the
    // values of the changes, passwords among them), and locks it for the
    // whole run, waiting up to lockwait seconds for another run's lock. Only
    // a regular file is taken (no link, FIFO or device); a failure is fatal.
    runjournal(const std::string& path, unsigned lockwait);

    void header(const journalstart& start);
    // The change record of e, made just before it goes online. For a
    // deletion, the entry as it stands (all user attributes, read on ld)
    // comes first, as a commented-out add record, and the entries of the
    // scope that name it in a DN-valued attribute (its groups), as
    // commented-out modify records that put it back; for a replace, the
    // values before it, as comments. A change that is only computed (a dry
    // run) marks its entry before deletion apart, so that the restore recipe
    // only ever finds the run that deleted. Values that are not valid UTF-8
    // are written in base64, and every record begins with "dn".
    std::string record(LDAP* ld, const deltaentry& e, const schemalist& schema,
                       const profilerules& rules, bool computed = false);
    // Writes the record of a change sent online (record() of e) as far as
    // the server applied it, and the comment that says what became of it.
    // What the server did not apply is commented out ("# not applied: "
    // before each line), so that the uncommented records replay with
    // ldapmodify from the state before the run to the state after it: a
    // partly applied modification keeps its applied attribute changes, and
    // an entry a failed replacement added back is recorded as added.
    void change(const deltaentry& e, const std::string& record, const changeoutcome& outcome,
                const schemalist& schema, const profilerules& rules);
    // Writes the change record of e (see record()).
    void change(LDAP* ld, const deltaentry& e, const schemalist& schema, const profilerules& rules,
                bool computed = false);
    // Every change of a run that sends none, each with the same outcome.
    void computed(LDAP* ld, const changelist& changes, const schemalist& schema,
                  const profilerules& rules, const std::string& why);
    // The comment after a change record that says what became of it.
    void outcome(const changeoutcome& outcome);
    void outcome(const std::string& text);
    // One comment line.
    void note(const std::string& text);
    // The end of the run: the delta counts (none when the run ended before
    // it made them) and the exit status. Written out to disk; a file that
    // could not be written whole is reported at level 0.
    void footer(std::time_t end, const std::optional<deltacounts>& counts, int status);

private:
    // The change record of e alone.
    static std::string text(const deltaentry& e, const schemalist& schema,
                            const profilerules& rules);
    // The entry at dn as it stands, as a commented-out add record, to out;
    // in a run that deletes nothing, commented out with "#n " instead.
    static void preimage(std::FILE* out, LDAP* ld, const std::string& dn, bool computed);
    // The entries in scope that name dn, as commented-out modify records.
    void groups(std::FILE* out, LDAP* ld, const std::string& dn, const schemalist& schema,
                const profilerules& rules);
    // The values of the attributes e replaces, as they stand, as comments.
    static void oldvalues(std::FILE* out, LDAP* ld, const deltaentry& e);
    // The DN-valued user attribute types of the schema, one name each, and
    // how their values compare; worked out at the first deletion.
    std::optional<std::vector<std::pair<std::string, valuecompare>>> dntypes_;
    std::string path_;
    fileptr f_;
};
