#include "ldapvaluediff.h"

#include <string>
#include <unordered_map>

namespace {

// The bytes of an element with content of n bytes, as the request encodes
// it: a tag, a length (one byte up to 127, then one for each byte of the
// number and one more), the content.
std::size_t bersize(std::size_t n)
{
    std::size_t length = 1;
    if (n > 127)
        for (std::size_t rest = n; rest != 0; rest >>= 8) ++length;
    return 1 + length + n;
}

// One modification: the operation, the attribute's name and its set of
// values of content bytes in all.
std::size_t modsize(std::string_view attr, std::size_t content)
{
    return bersize(3 + bersize(bersize(attr.size()) + bersize(content)));
}

std::size_t valuesize(const std::vector<std::string_view>& values)
{
    std::size_t n = 0;
    for (std::string_view v : values) n += bersize(v.size());
    return n;
}

}  // namespace

valuediff ldifvaluediff(std::string_view attr, const std::vector<std::string_view>& ldif,
                        const std::vector<std::string_view>& dir, valuecompare kind,
                        const valuefacts& facts)
{
    valuediff out;
    // A replace where values cannot be named safely, or where one value
    // stands for the whole list anyway.
    if (facts.singlevalue || !facts.equality || facts.password || facts.objectclass) return out;

    // The LDIF's values by key, as many times as each key comes: a value
    // of the directory takes one of its key, or is deleted.
    std::unordered_map<std::string, std::size_t> wanted;
    wanted.reserve(ldif.size());
    for (std::string_view v : ldif) ++wanted[ldifcomparekey(kind, v)];
    for (std::string_view v : dir) {
        auto it = wanted.find(ldifcomparekey(kind, v));
        if (it != wanted.end() && it->second != 0)
            --it->second;
        else
            out.deleted.push_back(v);
    }
    // What is left of each key is added, in the LDIF's order.
    for (std::string_view v : ldif) {
        auto it = wanted.find(ldifcomparekey(kind, v));
        if (it->second == 0) continue;
        --it->second;
        out.added.push_back(v);
    }

    std::size_t byvalue = 0;
    if (!out.deleted.empty()) byvalue += modsize(attr, valuesize(out.deleted));
    if (!out.added.empty()) byvalue += modsize(attr, valuesize(out.added));
    out.byvalue = byvalue <= modsize(attr, valuesize(ldif));
    if (!out.byvalue) {
        out.deleted.clear();
        out.added.clear();
    }
    return out;
}
