/*
 * Reduces the filter attribute's EQUALITY rule to a key kind, values to comparable keys, and
 * attribute names to their relation to the filter attribute. The matchjudge constructor settles
 * the kind and marks the family once; kindofname then reads that family and remembers its answer
 * by name number. The judgement in the header joins them: kindofname picks the values to look at,
 * and ldifvaluekey makes them comparable.
 */
#include "ldapmatchkey.h"

#include <algorithm>

#include "ldapschema.h"
#include "ldaptext.h"

namespace {

bool printableascii(std::string_view v)
{
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

matchkey ldifmatchkey(std::string_view rule)
{
    const matchrule* facts = ldifmatchrule(rule);
    if (facts == nullptr) return matchkey::none;
    switch (facts->kind) {
        case rulekind::caseignore:
            return matchkey::caseignore;
        case rulekind::caseexact:
            return matchkey::caseexact;
        case rulekind::octets:
            return matchkey::octets;
        default:
            return matchkey::none;
    }
}

std::optional<std::string> ldifvaluekey(matchkey kind, std::string_view value)
{
    switch (kind) {
        case matchkey::octets:
            return std::string(value);
        case matchkey::caseignore:
        case matchkey::caseexact: {
            // Outside printable ASCII, the server's Unicode folding and
            // normalisation make more values equal than the local folding
            // does (see ldiffoldcase): nothing can be said locally.
            if (!printableascii(value)) return std::nullopt;
            std::string key =
                kind == matchkey::caseignore ? *ldiffoldcase(value) : std::string(value);
            // Dropping every space may merge more than the rule does: "Foo  Bar", "foo bar" and
            // "FooBar" all become "foobar" under caseignore. That is allowed, as equal keys with
            // differing bytes give only an uncertain verdict.
            std::erase(key, ' ');
            return key;
        }
        case matchkey::none:
            break;
    }
    return std::nullopt;
}

matchjudge::matchjudge(const schemalist& schema, const std::string& filter) : schema_(schema)
{
    // A filter attribute with options matches only values with those
    // options, which the keys do not tell apart.
    if (!schema.enabled || ldifhasoptions(filter)) return;
    const auto* record = schema.findname(filter);
    if (record == nullptr) return;
    const std::string* rule = schema.effequality(schema.records[record->first]);
    if (rule == nullptr) return;
    kind_ = ldifmatchkey(*rule);
    if (kind_ == matchkey::none) return;

    // The filter attribute's values include those of its subtypes.
    filterrecord_ = record->first;
    family_.assign(schema.records.size(), false);
    // A record is family when the walk up its supertypes meets the filter attribute: with a filter
    // on name, cn is marked because its supertype is name.
    for (std::size_t r = 0; r < family_.size(); ++r)
        family_[r] =
            schema.walksup(r, [this](std::size_t at) { return at == filterrecord_; }).end ==
            schemalist::supend::found;
}

matchjudge::namekind matchjudge::kindofname(std::uint32_t id)
{
    if (id >= names_.size()) names_.resize(id + 1, namekind::unseen);
    namekind& kind = names_[id];
    if (kind == namekind::unseen) {
        const std::string& desc = ldifname(id);
        const auto* rec = schema_.findname(ldifattrtype(desc));
        // A record number past the end of family_ counts as other, which covers the empty family_
        // left by an early return of the constructor. With a filter on cn, "cn" is self but
        // "cn;lang-en" is family.
        kind = rec == nullptr                                         ? namekind::unknown
               : rec->first >= family_.size() || !family_[rec->first] ? namekind::other
               : rec->first == filterrecord_ && !ldifhasoptions(desc) ? namekind::self
                                                                      : namekind::family;
    }
    return kind;
}
