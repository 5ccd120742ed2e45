// Fuzzes the LDIF reader (unfolding, comments, the entry state machine, the
// base and duplicate checks) and the line parser under it, without and with
// a character-set conversion, reading the input in one piece and in pieces
// of a few bytes. The whole input is also handed to the line parser as one
// line, NUL bytes and all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzutil.h"
#include "ldapconf.h"
#include "ldapdn.h"
#include "ldapentry.h"
#include "ldaplog.h"
#include "ldapparse.h"
#include "ldapprofile.h"
#include "ldapread.h"
#include "ldaptext.h"

namespace {

constexpr std::string_view conftext =
    "[global]\n"
    "ldaphost: 127.0.0.1\n"
    "ldapport: 389\n"
    "rootdn: cn=admin,dc=example,dc=com\n"
    "rootpw: secret\n"
    "modfile: /dev/null\n"
    "addfile: /dev/null\n"
    "onlineupdate: no\n"
    "offlineupdate: no\n"
    "onlineerrfatal: no\n"
    "iconv: no\n"
    "ldifcharset: ISO-8859-1\n"
    "ldapcharset: UTF-8\n"
    "schemacheck: no\n"
    "schemabase: cn=Subschema\n"
    "schemafilter: (objectClass=subschema)\n"
    "schemaattribute: attributeTypes\n"
    "managedsait: no\n"
    "[p]\n"
    "basedn: dc=example,dc=com\n"
    "filter: uid\n"
    "scope: sub\n"
    "group: objectClass=inetOrgPerson\n"
    "ignore: modifyTimestamp\n"
    "ignoreval: none\n"
    "noequality: jpegPhoto\n"
    "mapalias: surname=sn\n"
    "deleteentry: yes\n"
    "deleteattribute: yes\n"
    "modifybydeladd: no\n"
    "addentry: yes\n";

struct fixture {
    configptr cfg;
    profilerules rules;
    // No conversion; one that grows the text (one CP1252 byte can become
    // three UTF-8 bytes); one that fails on bytes that are not UTF-8; and one
    // that grows it further (UTF-7 spells out every non-ASCII byte).
    charsetconf charsets[4];
};

const fixture& setup()
{
    static const fixture f = [] {
        fuzzutil::quietlog();
        configptr cfg = ldifparseconf(conftext);
        profilerules rules(cfg->profile("p"));
        rules.base();
        return fixture{cfg,
                       std::move(rules),
                       {{false, "", ""},
                        {true, "CP1252", "UTF-8"},
                        {true, "UTF-8", "ISO-8859-1"},
                        {true, "ISO-8859-1", "UTF-7"}}};
    }();
    return f;
}

// What the reader promises of the entries it keeps: each DN lies in the
// base, no DN comes twice, every attribute has a name and at least one value.
// (An empty value may be kept: "attr:: " is an empty base64 value, and it
// may join an attribute whose first value was plain.)
void checkentries(const entrylist& entries, const profilerules& rules)
{
    attrset dns;
    for (const ldifentry& e : entries) {
        fuzzutil::check(ldifinbasedn(e.dn, rules.base()), "entry outside the base kept");
        fuzzutil::check(dns.insert(e.dn).second, "duplicate DN kept");
        for (const ldifattr a : e.attrs) {
            fuzzutil::check(!a.name.empty(), "attribute without a name");
            fuzzutil::check(!a.values.empty(), "attribute without values");
        }
    }
}

// The entries as text, for comparing two reads.
std::string render(const entrylist& entries)
{
    std::string s;
    for (const ldifentry& e : entries) {
        s += e.dnattr + ": " + e.dn + "\n";
        for (const ldifattr a : e.attrs)
            for (const std::string_view v : a.values)
                s += a.name + ";" + std::to_string(a.valtype) + ": " + std::string(v) + "\n";
    }
    return s;
}

// One read with its messages held back.
struct outcome {
    entrylist entries;
    readcounts counts;
    logbuffer log;
    bool fatal = false;
};

outcome readwith(std::string_view text, const charsetconf& charsets, const profilerules& rules,
                 const readtuning& tuning)
{
    outcome o;
    const logcapture capture(o.log);
    try {
        o.counts = ldifreadtext(o.entries, text, charsets, rules, nullptr, tuning);
    } catch (const fatalerror&) {
        // A parse error, a bad DN or a failed conversion ends a run.
        o.fatal = true;
    }
    return o;
}

bool samecounts(const readcounts& a, const readcounts& b)
{
    return a.lines == b.lines && a.entries == b.entries && a.attrs == b.attrs &&
           a.empty == b.empty && a.errors == b.errors &&
           a.skippedfiltervalues == b.skippedfiltervalues;
}

void parseline(const std::string& line)
{
    std::string name, value;
    std::uint32_t valtype = 99;
    if (ldifparse(line, name, value, valtype) != 0) return;
    if (valtype == VAL_EMPTY) {
        fuzzutil::check(name.empty() && value.empty(), "empty value with a name or bytes");
        return;
    }
    fuzzutil::check(valtype == VAL_TEXT || valtype == VAL_BINARY, "unknown value kind");
    fuzzutil::check(!name.empty(), "value without a name");
    fuzzutil::check(
        name.front() != ' ' && name.back() != ' ' && name.front() != '\t' && name.back() != '\t',
        "name keeps its blanks");
    fuzzutil::check(valtype != VAL_TEXT || !value.empty(), "empty plain value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // "attr:< file://path" reads a local file: the target must neither read
    // the machine's files nor depend on them. Testing the text for ":<" is
    // not enough, since folding joins "attr:" and " <..." into one line; the
    // marker needs a "<" somewhere, so every input holding one is left out.
    if (text.find('<') != std::string_view::npos) return -1;

    const fixture& f = setup();
    // Every input is read without conversion, and with one conversion
    // picked by its length: opening a converter costs more than reading a
    // small input.
    const charsetconf* modes[] = {&f.charsets[0], &f.charsets[1 + size % 3]};
    // Each read is made again in pieces of a few bytes (their size picked
    // by the input's length): where the input is cut must change nothing.
    readtuning pieces;
    pieces.chunksize = 1 + size % 7;
    for (const charsetconf* charsets : modes) {
        const outcome whole = readwith(text, *charsets, f.rules, {});
        const outcome cut = readwith(text, *charsets, f.rules, pieces);
        fuzzutil::check(cut.fatal == whole.fatal, "pieces end the read differently");
        fuzzutil::check(cut.log == whole.log, "pieces log differently");
        fuzzutil::check(render(cut.entries) == render(whole.entries), "pieces give other entries");
        if (whole.fatal) continue;
        fuzzutil::check(samecounts(cut.counts, whole.counts), "pieces count differently");
        checkentries(whole.entries, f.rules);
    }
    try {
        parseline(std::string(text));
    } catch (const fatalerror&) {
    }
    return 0;
}
