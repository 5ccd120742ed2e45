// How the filter attribute's values compare, as far as the lookups can tell
// without the server: the key kinds of the EQUALITY rules decided locally
// (read from the rule facts in ldapschema), the key of a value, the filter
// attribute's family (the type, its subtypes and its options), and the one
// judgement of a directory entry against the LDIF values it may answer,
// which both the read of the whole scope and the shared requests use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldapentry.h"

class schemalist;

// How values compare under the filter attribute's EQUALITY rule, as far as
// the lookup can tell locally.
enum class matchkey {
    none,        // unknown: every LDIF entry gets its own search
    caseignore,  // case-ignore strings: printable ASCII, case and spaces dropped
    caseexact,   // case-exact strings: printable ASCII, spaces dropped
    octets,      // octet strings: the bytes themselves
};

// The key kind for an EQUALITY rule given by name or OID.
matchkey ldifmatchkey(std::string_view rule);
// A key that merges at least every pair of values that the rule merges;
// none when the value is outside what the key can speak for.
std::optional<std::string> ldifvaluekey(matchkey kind, std::string_view value);

// What the judgement says of an LDIF value that a directory entry may answer.
enum class matchverdict : std::uint8_t {
    certain,    // the entry answers it: a byte-equal value of the attribute itself
    uncertain,  // perhaps: equal only under the rule, or a value of a subtype
                // or with options, on which servers differ
};

// What the judgement says of a directory entry as a whole.
struct matchjudgement {
    bool decidable = true;  // false: a name the schema does not know, or a
                            // value outside what the keys can speak for
    bool visible = false;   // the entry shows a value of the attribute itself
    bool answers = false;   // some LDIF value offered shares a value's key
};

class matchjudge {
public:
    // The filter attribute as the profile names it. The kind is none (and
    // nothing can be judged) without a schema, for a filter attribute with
    // options, one the schema does not know, or a rule the keys cannot
    // speak for.
    matchjudge(const schemalist& schema, const std::string& filter);

    matchkey kind() const { return kind_; }
    std::optional<std::string> key(std::string_view value) const
    {
        return ldifvaluekey(kind_, value);
    }

    // What an attribute name of a directory entry says about deciding.
    // self: the filter attribute itself, without options. family: one of
    // its subtypes, or with options; servers differ on whether a filter
    // matches those, so their values never answer for certain.
    enum class namekind : std::uint8_t { unseen, other, self, family, unknown };
    // By attribute name number (see ldifnameid): the schema answers once
    // per spelling.
    namekind kindofname(std::uint32_t id);

    // Judges the directory entry d against LDIF values. For every value of
    // the family that d shows, probe(key, offer) calls offer(token, value)
    // for each LDIF value that may share the key (a probe by hash may offer
    // more: those whose key differs are passed over); heard(token, verdict)
    // then hears each LDIF value that d answers, certainly or perhaps. The
    // judgement stops at the first name or value it cannot judge.
    template <class Probe, class Heard>
    matchjudgement judge(const ldifentry& d, Probe&& probe, Heard&& heard)
    {
        matchjudgement j;
        for (std::size_t k = 0; k < d.attrs.size(); ++k) {
            const namekind name = kindofname(d.attrs.nameid(k));
            if (name == namekind::unknown) {
                j.decidable = false;
                return j;
            }
            if (name != namekind::self && name != namekind::family) continue;
            for (std::string_view w : d.attrs[k].values) {
                j.visible = j.visible || name == namekind::self;
                const std::optional<std::string> wkey = key(w);
                if (!wkey) {
                    j.decidable = false;
                    return j;
                }
                probe(*wkey, [&](auto token, std::string_view v) {
                    if (v == w && name == namekind::self) {
                        j.answers = true;
                        heard(token, matchverdict::certain);
                    } else if (v == w || key(v) == wkey) {
                        j.answers = true;
                        heard(token, matchverdict::uncertain);
                    }
                });
            }
        }
        return j;
    }

private:
    const schemalist& schema_;
    matchkey kind_ = matchkey::none;
    std::size_t filterrecord_ = 0;
    // Schema record numbers of the filter attribute and its subtypes.
    std::vector<bool> family_;
    std::vector<namekind> names_;
};
