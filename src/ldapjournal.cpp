/*
 * Appends a run's record to a journal file that stays valid LDIF: changes are plain records, while
 * facts, outcomes and restore recipes are comment lines. The constructor opens and locks the file,
 * and the header, the changes and the footer then go through the one stream it holds. A change
 * takes either of two roads: its record is built as a string while the directory still holds the
 * old state and is written later with its outcome, or it is written at once and an outcome line
 * follows. Text is first gathered in memory buffers, so that a heading or recipe reaches the file
 * only when there is something to put under it.
 */
#include "ldapjournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ldapfilter.h"
#include "ldaphandle.h"
#include "ldaplock.h"
#include "ldappage.h"
#include "ldapplan.h"
#include "ldapschema.h"
#include "ldaptext.h"
#include "ldapwrite.h"

namespace {

constexpr const char* unit = "ldapjournal";

// Text written into a comment line: one line, whatever the text holds.
std::string oneline(std::string text)
{
    // A line break left in the text would end the comment, and what follows it would be read as
    // LDIF: "a\ndn: b" must become "a dn: b".
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Text written to a memory buffer through a stdio stream.
class memorytext {
public:
    memorytext() : f_(open_memstream(&buf_, &len_)) {}
    ~memorytext()
    {
        // The stream goes before the buffer: closing it flushes, which can still write to the
        // memory that buf_ points to.
        f_.reset();
        std::free(buf_);
    }
    // A copy would hold the same buf_, and the two destructors would free it twice.
    memorytext(const memorytext&) = delete;
    memorytext& operator=(const memorytext&) = delete;

    std::FILE* get() const { return f_.get(); }
    std::string take()
    {
        // Only a flush or close brings buf_ and len_ up to date, so the stream is closed before
        // they are read. Nothing can be written after this; the buffer itself stays until the
        // destructor frees it.
        f_.reset();
        std::string text = buf_ != nullptr ? std::string(buf_, len_) : std::string();
        return text;
    }

private:
    // These two must stay declared before f_: members are initialised in this order, and
    // open_memstream needs both to exist when it is given their addresses.
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    fileptr f_;
};

// A value ldapadd reads back as the same bytes from a plain line: printable
// ASCII only, else base64.
std::uint32_t valuetype(std::string_view v)
{
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        // One such byte decides for the whole value: a tab (0x09) or the first byte of a UTF-8 "é"
        // (0xc3) sends it to base64. An empty value counts as text.
        if (c < 0x20 || c > 0x7e) return VAL_BINARY;
    }
    return VAL_TEXT;
}

}  // namespace

// O_APPEND keeps the records of earlier runs, and a new file is readable by its owner only, as the
// journal holds attribute values.
runjournal::runjournal(const std::string& path, unsigned lockwait) : path_(path)
{
    ldifrefuselink(path);
    // A regular file only: records must be there to restore from, and a FIFO
    // would block the run for ever. Opening does not wait for a reader, nor
    // follow a link that appeared since the check.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st;
    const bool opened = fd >= 0 && fstat(fd, &st) == 0;
    // ENXIO is what a FIFO without a reader gives under O_NONBLOCK, and ELOOP what a link gives
    // under O_NOFOLLOW. Both mean the wrong kind of file, so they fall through to the message
    // below rather than being reported as a failed open.
    if (!opened && fd < 0 && errno != ENXIO && errno != ELOOP) ldiffailopen(path, unit, errno);
    if (!opened || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        ldiflog(0, "error: journal %s is not a regular file", path.c_str());
        ldiffatal();
    }
    // From here the stream owns fd. If fdopen fails it has not taken it, so fd is closed by hand,
    // with errno saved first because close may change it.
    f_.reset(fdopen(fd, "a"));
    if (!f_) {
        const int err = errno;
        ::close(fd);
        ldiffailopen(path, unit, err);
    }
    // One run at a time: the records of two runs would mix, and the latest
    // block of an entry could be another run's.
    ldiftakelock(fd, path, lockwait);
}

void runjournal::header(const journalstart& start)
{
    std::fprintf(f_.get(), "# korvane %s: run started %s\n", KORVANE_VERSION,
                 utctime(start.start).c_str());
    note("profile: " + start.profile);
    note("input file: " + (start.input ? *start.input : std::string("standard input")));
    note("configuration file: " + start.config);
    note("dry run: " + start.mode);
    std::fputs("\n", f_.get());
    std::fflush(f_.get());
}

namespace {

void writenote(std::FILE* out, const std::string& text)
{
    std::fprintf(out, "# %s\n", oneline(text).c_str());
}

}  // namespace

void runjournal::note(const std::string& text)
{
    writenote(f_.get(), text);
}

namespace {

// Every line of text behind "# ", and a last line "#": a block that
// ldapadd or ldapmodify takes once the "# " in front of its lines is gone.
void commentblock(std::FILE* out, const std::string& text, const char* prefix = "# ")
{
    // The closing line is a bare "#", while an empty line within the text becomes "# " with its
    // space, so the end of the block can be told apart. "dn: a\nsn: b\n" gives "# dn: a", "# sn:
    // b", "#".
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::fputs(prefix, out);
        std::fwrite(text.data() + pos, 1, end - pos, out);
        std::fputs("\n", out);
        pos = end + 1;
    }
    std::fputs("#\n", out);
}

// The change as the journal writes it: "dn" for every record, whatever the
// input called it, and a text value that is not valid UTF-8 (a Latin-1 byte
// read with iconv: no) in base64, so that the journal is valid LDIF.
deltaentry journalform(const deltaentry& e)
{
    deltaentry out;
    out.dnattr = "dn";
    out.dn = e.dn;
    out.changetype = e.changetype;
    out.newrdn = e.newrdn;
    out.newsuperior = e.newsuperior;
    out.deleteoldrdn = e.deleteoldrdn;
    out.newdn = e.newdn;
    for (const deltamod& m : e.mods) {
        // The type belongs to the modification, not to one value: a single value with invalid
        // UTF-8 puts all values of that modification in base64.
        std::uint32_t type = m.valtype;
        if (type == VAL_TEXT)
            for (std::string_view v : m.values)
                if (!ldifvalidutf8(v)) type = VAL_BINARY;
        for (std::string_view v : m.values) out.mods.addpart(m.attr, v, type, m.modop, m.byvalue);
    }
    return out;
}

}  // namespace

// Must run before the change is sent, as the helpers read the entry and those that name it as the
// directory holds them now. Their output is comments in front of the change itself. Without a
// buffer the result is a comment line, so the journal still parses.
std::string runjournal::record(LDAP* ld, const deltaentry& e, const schemalist& schema,
                               const profilerules& rules, bool computed)
{
    memorytext text;
    if (text.get() == nullptr)
        return "# change record could not be written: " + std::string(std::strerror(errno)) + "\n";
    if (e.changetype == CHANGE_DELETE) preimage(text.get(), ld, e.dn, computed);
    if (e.changetype == CHANGE_DELETE && !computed) groups(text.get(), ld, e.dn, schema, rules);
    if (e.changetype == CHANGE_MODIFY) oldvalues(text.get(), ld, e);
    ldifwritechange(text.get(), journalform(e), schema, rules);
    return text.take();
}

// Finds the entries that name dn with one search over the DN-valued attributes of the schema, and
// writes, commented out, the modifications that would add dn to them again.
void runjournal::groups(std::FILE* out, LDAP* ld, const std::string& dn, const schemalist& schema,
                        const profilerules& rules)
{
    // The list is built at the first call and kept, so the schema passed to later calls has no
    // effect on it.
    if (!dntypes_) {
        dntypes_.emplace();
        const comparerules cmp = ldifcomparerules(schema);
        attrset seen;
        for (const schemaattr& rec : schema.records) {
            if (rec.names.empty()) continue;
            const std::string& name = rec.names.front();
            const valuecompare kind = cmp.kindof(name);
            if (!ldifdnvalued(kind) || cmp.operational.contains(name)) continue;
            if (seen.insert(name).second) dntypes_->emplace_back(name, kind);
        }
    }
    // Without a type the filter would be "(|)", with no term to match.
    if (dntypes_->empty()) return;
    // A DN may hold characters such as "(" or "*" that mean something in a filter. With the types
    // member and owner, the result is "(|(member=DN)(owner=DN))".
    const std::string escaped = ldiffilterescape(dn.data(), dn.size());
    std::string filter = "(|";
    std::vector<std::string> names;
    for (const auto& [name, kind] : *dntypes_) {
        filter += "(" + name + "=" + escaped + ")";
        names.push_back(name);
    }
    filter += ")";
    std::vector<char*> attrs;
    // The pointers go into the strings of names, which must not grow after this: a reallocation
    // could move the strings and leave the pointers dangling.
    for (std::string& n : names) attrs.push_back(n.data());
    attrs.push_back(nullptr);
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, rules.base().text.c_str(), rules.scope(), filter.c_str(),
                                     attrs.data(), 0, nullptr, nullptr, nullptr, 0, &raw);
    const ldapresult res(raw);
    // A missing search base means that no entry there can name dn, so it passes without a note.
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
        writenote(out, "entries that name it could not be read: " +
                           ldiffailreason(rc, ldifdiagnostic(ld)));
        return;
    }
    memorytext records;
    if (records.get() == nullptr) return;
    bool any = false;
    for (LDAPMessage* m = ldap_first_entry(ld, res.get()); m != nullptr;
         m = ldap_next_entry(ld, m)) {
        const ldapstring mdn(ldap_get_dn(ld, m));
        if (!mdn) continue;
        deltaentry back;
        back.dnattr = "dn";
        back.dn = mdn.get();
        back.changetype = CHANGE_MODIFY;
        for (const auto& [name, kind] : *dntypes_) {
            const ldapvalues values(ldap_get_values_len(ld, m, name.c_str()));
            if (!values) continue;
            // The search returns all values of a matching attribute, so each is compared again: of
            // a group with 500 members only the one equal to dn is written, in the spelling the
            // server holds. The key is made for each attribute because the comparison depends on
            // its kind.
            const std::string key = ldifcomparekey(kind, dn);
            for (berval** v = values.get(); *v != nullptr; ++v) {
                const std::string_view value((*v)->bv_val, (*v)->bv_len);
                if (ldifcomparekey(kind, value) != key) continue;
                back.mods.add(name, value, ldifvalidutf8(value) ? VAL_TEXT : VAL_BINARY, MOD_ADD);
            }
        }
        if (back.mods.empty()) continue;
        // The empty line parts two LDIF records, and is an empty line again once the recipe has
        // removed the "# ".
        if (any) std::fputs("\n", records.get());
        any = true;
        ldifwritechange(records.get(), back, schema, rules);
    }
    if (!any) return;
    std::fprintf(out,
                 "## entries that name %s: remove \"# \" in front of the lines below, up to "
                 "\"#\", and ldapmodify puts it back in them\n",
                 oneline(dn).c_str());
    commentblock(out, records.take());
}

namespace {

// Reads the entry at dn with the attributes named in attrs into entry;
// false after a note in the journal that says why it could not be read.
bool readentry(std::FILE* out, LDAP* ld, const std::string& dn, char** attrs, const char* what,
               ldifentry& entry)
{
    const entryread read = ldifreadentry(ld, dn, attrs, entry);
    if (read.rc == LDAP_SUCCESS && read.found && read.decoded) return true;
    // Picks the code to explain: the search's own error if it failed, "no such object" if it
    // succeeded but found nothing, and the session's last result if the entry came but could not
    // be decoded.
    const int rc = read.rc != LDAP_SUCCESS ? read.rc
                   : !read.found           ? LDAP_NO_SUCH_OBJECT
                                           : ldifresultcode(ld);
    writenote(out, std::string(what) + ": " + ldiffailreason(rc, ldifdiagnostic(ld)));
    return false;
}

}  // namespace

void runjournal::oldvalues(std::FILE* out, LDAP* ld, const deltaentry& e)
{
    std::vector<std::string> names;
    // Only a replace is looked up, as it states the new values and says nothing of those it
    // overwrites.
    for (const deltamod& m : e.mods)
        if (m.modop == MOD_REPLACE) names.push_back(m.attr);
    if (names.empty()) return;
    std::vector<char*> attrs;
    for (std::string& n : names) attrs.push_back(n.data());
    attrs.push_back(nullptr);
    ldifentry entry;
    if (!readentry(out, ld, e.dn, attrs.data(), "values before the change could not be read",
                   entry))
        return;
    memorytext text;
    if (text.get() == nullptr) return;
    for (const std::string& name : names) {
        // An attribute that was asked for but is absent had no value before the change; "(none)"
        // says so, where silence could pass for a failed read.
        const std::optional<ldifattr> values = entry.find(name);
        if (!values) {
            std::fprintf(text.get(), "%s: (none)\n", name.c_str());
            continue;
        }
        for (std::string_view v : values->values) {
            std::fprintf(text.get(), "%s:", name.c_str());
            ldifwriteval(text.get(), v.data(), v.size(), valuetype(v));
        }
    }
    std::fputs("## values before the change:\n", out);
    const std::string before = text.take();
    // Prefixes lines as commentblock does, but without the closing "#", since no recipe has to
    // find the end of these lines.
    std::size_t pos = 0;
    while (pos < before.size()) {
        std::size_t end = before.find('\n', pos);
        if (end == std::string::npos) end = before.size();
        std::fputs("# ", out);
        std::fwrite(before.data() + pos, 1, end - pos, out);
        std::fputs("\n", out);
        pos = end + 1;
    }
}

namespace {

constexpr std::string_view notapplied = "# not applied: ";

// The record with each of its lines that is not a comment commented out as
// not applied; the comments (an entry before its deletion) stay as they are.
std::string commentout(const std::string& record)
{
    std::string out;
    out.reserve(record.size() + record.size() / 4);
    std::size_t pos = 0;
    while (pos < record.size()) {
        std::size_t end = record.find('\n', pos);
        end = end == std::string::npos ? record.size() : end + 1;
        // An empty line gets the prefix too, and a folded line that starts with a space cannot be
        // left behind as live LDIF. "sn: b" becomes "# not applied: sn: b".
        if (record[pos] != '#') out += notapplied;
        out.append(record, pos, end - pos);
        pos = end;
    }
    return out;
}

// The modification e with only the attribute changes whose part in parts
// (one for each modification sent, in order) was applied, or only those
// that were not.
deltaentry modparts(const deltaentry& e, const std::vector<partoutcome>& parts, bool applied)
{
    deltaentry out;
    out.dnattr = e.dnattr;
    out.dn = e.dn;
    out.changetype = e.changetype;
    std::size_t k = 0;
    for (const deltamod& m : e.mods) {
        // k must count only these three kinds, or it would no longer match parts. With an add,
        // some other kind and a replace, parts[0] belongs to the add and parts[1] to the replace.
        // A modification with no part counts as not applied.
        if (m.modop != MOD_ADD && m.modop != MOD_REPLACE && m.modop != MOD_DELETE) continue;
        const bool took = k < parts.size() && parts[k].applied;
        ++k;
        if (took != applied) continue;
        for (std::string_view v : m.values)
            out.mods.addpart(m.attr, v, m.valtype, m.modop, m.byvalue);
    }
    return out;
}

}  // namespace

std::string runjournal::text(const deltaentry& e, const schemalist& schema,
                             const profilerules& rules)
{
    // Unlike record(), this asks nothing of the directory, so it can be used after the change was
    // tried.
    memorytext text;
    if (text.get() == nullptr)
        return "# change record could not be written: " + std::string(std::strerror(errno)) + "\n";
    ldifwritechange(text.get(), journalform(e), schema, rules);
    return text.take();
}

// Takes the text that record() built beforehand and writes it according to the outcome: as it is
// when applied, commented out when not. A partly applied modification is written anew in two
// halves, so that only what took effect stands as live LDIF.
void runjournal::change(const deltaentry& e, const std::string& record,
                        const changeoutcome& outcome, const schemalist& schema,
                        const profilerules& rules)
{
    std::string written;
    if (outcome.applied) {
        written = record;
    } else if (outcome.partial()) {
        written = text(modparts(e, outcome.parts, true), schema, rules) +
                  commentout(text(modparts(e, outcome.parts, false), schema, rules));
    } else {
        written = commentout(record);
    }
    std::fwrite(written.data(), 1, written.size(), f_.get());
    // The parameter hides the methods of the same name, hence this->.
    if (outcome.partial())
        this->outcome("partly applied; not applied: " + outcome.reason);
    else
        this->outcome(outcome);
    // The entry added back is a change of its own, so it gets its own record and outcome after
    // those of the failed addition.
    if (outcome.restored != nullptr) {
        written = text(*outcome.restored, schema, rules);
        std::fwrite(written.data(), 1, written.size(), f_.get());
        this->outcome("the entry the failed addition was to replace, added back as it was read");
    }
}

// Writes and flushes the record with no outcome yet; the caller adds that with outcome(). If the
// run dies in between, the record is already in the file.
void runjournal::change(LDAP* ld, const deltaentry& e, const schemalist& schema,
                        const profilerules& rules, bool computed)
{
    const std::string text = record(ld, e, schema, rules, computed);
    std::fwrite(text.data(), 1, text.size(), f_.get());
    std::fflush(f_.get());
}

// For changes that share one reason as their outcome. Passing true for computed marks deletions'
// old entries with "#n " and leaves out the search for entries that name them.
void runjournal::computed(LDAP* ld, const changelist& changes, const schemalist& schema,
                          const profilerules& rules, const std::string& why)
{
    for (const deltaentry& e : changes.entries) {
        if (!ldifchangesent(e)) continue;
        change(ld, e, schema, rules, true);
        outcome(why);
    }
}

void runjournal::preimage(std::FILE* out, LDAP* ld, const std::string& dn, bool computed)
{
    // "*" asks for all user attributes, so operational ones that the server maintains are not in
    // the record. The array is there because the library takes a non-const char*.
    char all[] = "*";
    char* attrs[] = {all, nullptr};
    ldifentry entry;
    if (!readentry(out, ld, dn, attrs, "entry before deletion could not be read", entry)) return;
    deltaentry before;
    before.dnattr = "dn";
    before.dn = dn;
    before.changetype = CHANGE_ADD;
    for (const ldifattr& a : entry.attrs)
        for (std::string_view v : a.values) before.mods.add(a.name, v, valuetype(v), MOD_ADD);
    // The record is finished in memory first, so that the recipe heading is never written without
    // an entry below it.
    memorytext record;
    if (record.get() == nullptr) {
        writenote(out, "entry before deletion could not be written: " +
                           std::string(std::strerror(errno)));
        return;
    }
    ldifwriteaddition(record.get(), before);
    if (computed) {
        // Marked apart, so that the restore recipe finds the run that
        // deleted the entry, not this one.
        std::fputs(
            "## entry before deletion, in a run that deleted nothing: remove \"#n \" in front of "
            "the lines below, up to \"#\", and ldapadd restores it\n",
            out);
        commentblock(out, record.take(), "#n ");
        return;
    }
    std::fputs(
        "## entry before deletion: remove \"# \" in front of the lines below, up to \"#\","
        " and ldapadd restores it\n",
        out);
    commentblock(out, record.take());
}

void runjournal::outcome(const changeoutcome& outcome)
{
    this->outcome(outcome.applied ? std::string("success") : "failed: " + outcome.reason);
}

void runjournal::outcome(const std::string& text)
{
    note("outcome: " + text);
    // The empty line ends the LDIF record; without it the next "dn:" line would run on into this
    // one. The flush keeps the file current up to the last outcome.
    std::fputs("\n", f_.get());
    std::fflush(f_.get());
}

void runjournal::footer(std::time_t end, const std::optional<deltacounts>& counts, int status)
{
    std::FILE* f = f_.get();
    std::fprintf(f, "# run ended %s\n", utctime(end).c_str());
    if (counts) {
        for (const std::string& line : ldifdeltalines(*counts)) note(line);
    } else {
        note("delta: not computed");
    }
    std::fprintf(f, "# exit status: %d\n\n", status);
    // A device or a FIFO has nothing to put on disk.
    struct stat st;
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    // The order matters: fflush hands the buffered text to the system, ferror also catches a write
    // that failed earlier in the run, and fsync can only put on disk what was handed over.
    const bool written =
        std::fflush(f) == 0 && !std::ferror(f) && (!regular || fsync(fileno(f)) == 0);
    if (!written) {
        // Saved at once, as the first log call may change errno before the second one needs it. A
        // failure here is logged and does not alter the exit status already written.
        const int err = errno;
        ldiflog(0, "fwrite() of %s failed: file: %s, line: %d", path_.c_str(), unit, __LINE__);
        ldiflog(0, "strerror(): %s", std::strerror(err));
    }
}
