// Entry storage: the entries of the LDIF input and of the directory, their
// attributes and values, and the interned attribute names.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldaptext.h"

// The attribute type of an attribute description: the part before its
// options, which follow it each after a ";" ("cn;lang-en", "userCertificate;
// binary" and "member;range=0-1499" are of the types cn, userCertificate
// and member). Every question about a description's type asks it here: the
// comparison, the log's masking of secrets, the lookups' judgement, the
// add-only list, the LDIF reader's skipped records, the schema's lookups
// and the statistics' password count.
inline std::string_view ldifattrtype(std::string_view description)
{
    return description.substr(0, description.find(';'));
}
// Whether an attribute description carries options.
inline bool ldifhasoptions(std::string_view description)
{
    return description.find(';') != std::string_view::npos;
}

// Kinds of values.
enum : std::uint32_t { VAL_TEXT = 0, VAL_BINARY = 1, VAL_DIRECTORY = 2, VAL_EMPTY = 3 };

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
        if (!state_) state_ = std::make_unique<state>();
        for (; state_->indexed < records.size(); ++state_->indexed)
            state_->map.emplace(asciilower(getname(records[state_->indexed])), state_->indexed);
        auto it = state_->map.find(asciilower(name));
        return it == state_->map.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }
    void reset() { state_.reset(); }

private:
    struct state {
        std::unordered_map<std::string, std::size_t> map;
        std::size_t indexed = 0;
    };
    mutable std::unique_ptr<state> state_;
};

// Attribute names are kept once per spelling for the whole run: entries hold
// a number, and the text stays at the same address until the process ends.
std::uint32_t ldifnameid(std::string_view name);
const std::string& ldifname(std::uint32_t id);
// The number that all spellings of a name share which differ only in ASCII
// case: two names are equal ignoring case when their folds are.
std::uint32_t ldifnamefold(std::uint32_t id);

// The values of one attribute of an entry, in the order they were added.
// Valid until a value is added to the same entry.
class valuerange {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        iterator(const char* base, std::uint32_t offset, std::uint32_t left)
            : base_(base), offset_(offset), left_(left)
        {
        }
        std::string_view operator*() const;
        iterator& operator++();
        iterator operator++(int)
        {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return left_ == o.left_; }

    private:
        const char* base_ = nullptr;
        std::uint32_t offset_ = 0;
        std::uint32_t left_ = 0;
    };

    valuerange(const char* base, std::uint32_t first, std::uint32_t count)
        : base_(base), first_(first), count_(count)
    {
    }
    iterator begin() const { return {base_, first_, count_}; }
    iterator end() const { return {}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view front() const { return *begin(); }

private:
    const char* base_;
    std::uint32_t first_;
    std::uint32_t count_;
};

// Iterates a list that hands out its items as views by index.
template <class List, class View>
class indexiterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = View;

    indexiterator() = default;
    indexiterator(const List* list, std::size_t i) : list_(list), i_(i) {}
    View operator*() const { return (*list_)[i_]; }
    indexiterator& operator++()
    {
        ++i_;
        return *this;
    }
    indexiterator operator++(int)
    {
        indexiterator old = *this;
        ++i_;
        return old;
    }
    bool operator==(const indexiterator& o) const { return i_ == o.i_; }

private:
    const List* list_ = nullptr;
    std::size_t i_ = 0;
};

// One attribute of an entry, as a view into the entry's storage.
struct ldifattr {
    const std::string& name;
    std::uint32_t valtype;
    valuerange values;
    std::uint32_t fold;  // see ldifnamefold
};

// A fact about attribute names that holds alike for every spelling of a
// name in ASCII case (a password type, the filter attribute), judged once
// per name and kept by its fold number: a scan over every attribute of
// every entry asks a vector, not a hash table or a text comparison.
class namefact {
public:
    explicit namefact(std::function<bool(std::string_view)> judge) : judge_(std::move(judge)) {}
    bool operator()(const ldifattr& a) const
    {
        if (a.fold >= known_.size()) known_.resize(a.fold + 1, unknown);
        std::int8_t& k = known_[a.fold];
        if (k == unknown) k = judge_(a.name) ? 1 : 0;
        return k == 1;
    }

private:
    static constexpr std::int8_t unknown = -1;
    std::function<bool(std::string_view)> judge_;
    mutable std::vector<std::int8_t> known_;
};

// The attributes of one entry in order of creation. All value bytes of the
// entry live in one buffer, each value preceded by the offset of the next
// value of its attribute and by its length, so that adding a value never
// moves others and values of one attribute may arrive in any order.
class attrlist {
public:
    using iterator = indexiterator<attrlist, ldifattr>;

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    ldifattr operator[](std::size_t i) const;
    ldifattr at(std::size_t i) const;
    ldifattr back() const { return (*this)[records_.size() - 1]; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, records_.size()}; }

    // Index of the first attribute whose name equals the given one ignoring
    // case, or -1.
    std::ptrdiff_t find(std::string_view name) const;
    // The same for the name of an attribute of any list.
    std::ptrdiff_t find(const ldifattr& attr) const;
    // Adds a value to the first attribute of that name, or a new attribute
    // with the given kind and tag (a number for the owner's own use).
    void add(std::string_view name, std::string_view value, std::uint32_t valtype,
             std::uint32_t tag = 0);
    // Adds a value to the last attribute when it has that name and tag,
    // else a new attribute, even where an earlier one has the name: for
    // lists whose records of one name stay apart (a change's parts).
    void addpart(std::string_view name, std::string_view value, std::uint32_t valtype,
                 std::uint32_t tag);
    std::uint32_t tag(std::size_t i) const { return records_[i].tag; }
    // The number of attribute i's name (see ldifnameid).
    std::uint32_t nameid(std::size_t i) const { return records_[i].name; }
    // Gives attribute i another name; lookups see the new names at once.
    void rename(std::size_t i, std::string_view name);
    // Makes room for values taking about this many bytes in all, and for
    // this many attributes.
    void reserve(std::size_t bytes, std::size_t attributes);
    // Gives back the spare room kept for further values.
    void compact();
    // Drops every attribute but keeps the room, for a list that is filled
    // again and again.
    void clear();
    // Makes this list a copy of another that takes no more room than its
    // values need.
    void assign(const attrlist& from);

private:
    struct record {
        std::uint32_t name;
        std::uint16_t valtype;
        std::uint16_t tag;
        std::uint32_t first;  // offset of the first value
        std::uint32_t last;   // offset of the last value
        std::uint32_t count;
    };
    // Stores a value with its head; gives its offset.
    std::uint32_t store(std::string_view value);
    // Links the value at offset at as the last of attribute i.
    void join(std::size_t i, std::uint32_t at);

    std::string bytes_;
    std::vector<record> records_;
    nameindex index_;
    // No two records have names equal ignoring case (as long as no rename
    // made them so).
    bool distinct_ = true;
};

struct ldifentry {
    std::string dnattr;
    std::string dn;
    attrlist attrs;

    // The first attribute whose name equals the given one ignoring case.
    std::optional<ldifattr> find(std::string_view name) const;
    std::optional<ldifattr> find(const ldifattr& attr) const;
    // Makes this entry a copy of another that takes no more room than it
    // needs.
    void assign(const ldifentry& from);
};

// Entries in creation order; references stay valid while entries are added.
using entrylist = std::deque<ldifentry>;

// Entries of a list found by DN, ignoring ASCII case: an open-addressing
// table of entry numbers, with nothing allocated per entry. The list must
// outlive the index, and the indexed entries keep their DNs.
class dnindex {
public:
    explicit dnindex(const entrylist& list) : list_(&list) {}
    // Room for this many entries without regrowing.
    void reserve(std::size_t entries);
    // Indexes entry i under its DN, unless an entry of that DN is indexed
    // already: then nothing is added and that entry's number comes back.
    std::optional<std::size_t> insert(std::size_t i);
    // The number of the indexed entry of that DN.
    std::optional<std::size_t> find(std::string_view dn) const;
    std::size_t size() const { return used_; }

private:
    static std::uint32_t hash(std::string_view dn);
    void rehash(std::size_t slots);

    const entrylist* list_;
    // Per slot: the DN's 32-bit hash in the high half, 1 + the entry number
    // in the low half; 0 for a free slot.
    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
};

// Whether a value of valuesize bytes, stored at offset with its head, still
// ends within the 32-bit offsets of an entry's buffer.
bool ldifvaluefits(std::size_t offset, std::size_t valuesize);

ldifentry& ldifentryadd(entrylist& list, std::string_view dnattr, std::string dn);
void ldifentryaddval(ldifentry* entry, std::string_view name, const char* data, std::uint64_t len,
                     std::uint32_t valtype);
void ldifentryfree(entrylist& list);
