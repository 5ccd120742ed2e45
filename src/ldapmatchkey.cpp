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
    static const struct {
        const char* name;
        const char* oid;
        matchkey kind;
    } rules[] = {
        {"caseIgnoreMatch", "2.5.13.2", matchkey::caseignore},
        {"caseIgnoreIA5Match", "1.3.6.1.4.1.1466.109.114.2", matchkey::caseignore},
        {"caseExactMatch", "2.5.13.5", matchkey::caseexact},
        {"caseExactIA5Match", "1.3.6.1.4.1.1466.109.114.1", matchkey::caseexact},
        {"octetStringMatch", "2.5.13.17", matchkey::octets},
    };
    for (const auto& r : rules)
        if (asciiequal(rule, r.name) || rule == r.oid) return r.kind;
    return matchkey::none;
}

std::optional<std::string> ldifvaluekey(matchkey kind, std::string_view value)
{
    switch (kind) {
        case matchkey::octets:
            return std::string(value);
        case matchkey::caseignore:
        case matchkey::caseexact: {
            // Outside printable ASCII, Unicode folding and normalisation may make
            // different bytes equal: nothing can be said locally.
            if (!printableascii(value)) return std::nullopt;
            std::string key;
            key.reserve(value.size());
            for (char c : value)
                if (c != ' ') key += kind == matchkey::caseignore ? asciilower(c) : c;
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
    if (!schema.enabled || filter.find(';') != std::string::npos) return;
    const auto* record = schema.findname(filter);
    if (record == nullptr) return;
    const std::string* rule = schema.effequality(schema.records[record->first]);
    if (rule == nullptr) return;
    kind_ = ldifmatchkey(*rule);
    if (kind_ == matchkey::none) return;

    // The filter attribute's values include those of its subtypes.
    filterrecord_ = record->first;
    family_.assign(schema.records.size(), false);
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
        const auto* rec = schema_.findname(std::string_view(desc).substr(0, desc.find(';')));
        kind = rec == nullptr                                         ? namekind::unknown
               : rec->first >= family_.size() || !family_[rec->first] ? namekind::other
               : rec->first == filterrecord_ && desc.find(';') == std::string::npos
                   ? namekind::self
                   : namekind::family;
    }
    return kind;
}
