// Records and helpers: entry lists, blank trimming, DN normalisation and
// the base test, the search scope, and the profile lists.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Kinds of values.
enum : std::uint32_t { VAL_TEXT = 0, VAL_BINARY = 1, VAL_DIRECTORY = 2, VAL_EMPTY = 3 };

// ASCII-only case folding; no locale is ever involved.
inline char asciilower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciilower(std::string_view s);
bool asciiequal(std::string_view a, std::string_view b);

// Finds records by name ignoring ASCII case, first match in list order.
// Small lists are scanned; large ones get a hash index on first use, so a
// lookup never walks every record of a large list.
class nameindex {
public:
    static constexpr std::size_t threshold = 24;

    template <class Vec, class Name>
    std::ptrdiff_t find(const Vec& records, std::string_view name, Name getname) const
    {
        if (records.size() < threshold) {
            for (std::size_t i = 0; i < records.size(); ++i)
                if (asciiequal(getname(records[i]), name)) return static_cast<std::ptrdiff_t>(i);
            return -1;
        }
        if (!map_) {
            map_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            indexed_ = 0;
        }
        for (; indexed_ < records.size(); ++indexed_)
            map_->emplace(asciilower(getname(records[indexed_])), indexed_);
        auto it = map_->find(asciilower(name));
        return it == map_->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }
    void reset() { map_.reset(); }

private:
    mutable std::unique_ptr<std::unordered_map<std::string, std::size_t>> map_;
    mutable std::size_t indexed_ = 0;
};

// A value: exactly its bytes, which may hold NUL.
struct ldifval {
    std::string data;
};

struct ldifattr {
    std::string name;
    std::uint32_t valtype = VAL_TEXT;
    std::vector<ldifval> values;
};

struct ldifentry {
    std::string dnattr;
    std::string dn;
    std::vector<ldifattr> attrs;
    nameindex index;

    // The first attribute whose name equals the given one ignoring case.
    const ldifattr* find(std::string_view name) const;
    ldifattr* find(std::string_view name);
};

// Entries in creation order; references stay valid while entries are added.
using entrylist = std::deque<ldifentry>;

ldifentry& ldifentryadd(entrylist& list, std::string_view dnattr, std::string_view dn);
void ldifentryaddval(ldifentry* entry, std::string_view name, const char* data,
                     std::uint64_t len, std::uint32_t valtype);
void ldifentryfree(entrylist& list);
// Called after attribute names were replaced in place.
void ldifentryreindex(ldifentry& entry);

// Drops leading and trailing blanks and tabs.
void trimblanks(std::string& text);

// DNs.
std::string ldifnormdn(const std::string& dn, bool warn = true);
// Normalises without logging anything; returns false when the DN is invalid.
bool ldiftrynormdn(const std::string& dn, std::string& out);
int ldifinbasedn(const std::string& dn);
int ldifscope();

// Profile lists.
int ldifcheckignore(std::string_view name);
int ldifcheckignoreval(const char* data, std::uint64_t len);
int ldifcheckequality(std::string_view name);
std::string ldifcheckalias(const std::string& name);
// May an attribute absent from the LDIF entry be deleted?
int ldifcheckdelattr(std::string_view name);
