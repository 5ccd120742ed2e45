// Profile rules: the profile's values as the run uses them (the base, the
// search scope, the switches, the lists of names and values, the alias
// map). Each value is looked up and parsed when it is first needed, so a
// missing or bad parameter is reported where it is first used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ldapconf.h"
#include "ldapdn.h"
#include "ldaptext.h"

// The libldap scope for a keyword ("base", "one", "subordinate", "children",
// "sub", any letter case); any other text is fatal.
int ldifscope(const std::string& keyword);
// The same without a word: none for any other text.
std::optional<int> ldifscopeknown(const std::string& keyword);

// Parsed "alias=canonical" pairs of a mapalias value.
class aliasmap {
public:
    explicit aliasmap(const std::string& text);
    // The canonical name for an alias, or the name itself; a malformed pair
    // met before any match is fatal.
    std::string map(const std::string& name) const;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::unordered_map<std::string, std::size_t> byalias_;  // first well-formed pair
    std::size_t firstbad_ = SIZE_MAX;                       // first malformed pair
    int badline_ = 0;
};

// A limit on the entry deletions of a run: a number of entries, or a
// percentage of the entries in the deletion pass's scope.
struct deletelimit {
    std::uint64_t value = 0;
    bool percent = false;
};

// Parses "500" or "10%"; any other text is fatal.
deletelimit ldifdeletelimit(const std::string& text);

// A group condition as one filter: the text as it is when it already is one
// parenthesised filter ("(objectClass=person)", "(|(a=1)(b=2))"), else the
// text in parentheses ("objectClass=person").
std::string ldifgroupfilter(const std::string& group);
// Whether the group condition already is one parenthesised filter.
bool ldifgroupisfilter(std::string_view group);

class profilerules {
public:
    explicit profilerules(profileconf profile) : profile_(std::move(profile)) {}

    const std::string& name() const { return profile_.name(); }
    const std::string& get(std::uint32_t index) const { return profile_.get(index); }
    // The same without a word when the setting is missing: none.
    const std::string* find(std::uint32_t index) const { return profile_.find(index); }

    const basedn& base() const;
    const std::string& filter() const { return get(P_FILTER); }
    // The group condition as written, and as one parenthesised filter.
    const std::string& group() const { return get(P_GROUP); }
    const std::string& groupfilter() const;
    int scope() const;

    bool deleteentry() const { return flag(P_DELETEENTRY, deleteentry_); }
    bool addentry() const { return flag(P_ADDENTRY, addentry_); }
    bool modifybydeladd() const { return flag(P_MODIFYBYDELADD, modifybydeladd_); }
    // An entry found by its filter value at another DN is renamed there
    // (and one at its DN with another filter value modified in place),
    // rather than added anew and deleted: off when not set.
    bool moveentry() const;
    // A changed multi-valued attribute loses and gains only the values that
    // differ, rather than being replaced whole: off when not set.
    bool modifybyvalue() const;
    // The limit on entry deletions; none when maxdelete is not set.
    const std::optional<deletelimit>& maxdelete() const;

    // The attribute is left out of every comparison.
    bool ignored(std::string_view name) const;
    // The value (without NUL bytes) is left out of value comparisons.
    bool ignoredval(std::string_view value) const;
    // Without a schema: does the attribute compare by value?
    bool hasequality(std::string_view name) const;
    // Is the attribute (options aside) set only when its entry is added?
    bool addonly(std::string_view name) const;
    // May an attribute absent from the LDIF entry be deleted? "yes" (as the
    // whole value or as one of the list's names) allows every type but the
    // password types; a password type only when the list names it, so that
    // an export without passwords never wipes them.
    bool maydeleteattr(std::string_view name, bool passwordtype) const;
    // Without a schema: the canonical name of an attribute.
    std::string alias(const std::string& name) const;

private:
    // The tokens of a list, looked up ignoring case. The lists are short and
    // most lookups are answered by the lengths of their tokens alone (every
    // value of every entry is looked up in the ignoreval list).
    class tokenset {
    public:
        void insert(std::string token);
        bool contains(std::string_view s) const
        {
            if (s.size() < 64 ? (lengths_ >> s.size() & 1) == 0 : !longtokens_) return false;
            return set_.contains(s);
        }

    private:
        std::unordered_set<std::string, foldhash, foldequal> set_;
        std::uint64_t lengths_ = 0;  // bit n: a token of n bytes
        bool longtokens_ = false;    // a token of 64 bytes or more
    };
    const tokenset& tokens(std::uint32_t index, std::optional<tokenset>& cache) const;
    bool flag(std::uint32_t index, std::optional<bool>& cache) const;
    // An optional switch: off when not set.
    bool optflag(std::uint32_t index, std::optional<bool>& cache) const;

    profileconf profile_;
    mutable std::optional<basedn> base_;
    mutable std::optional<int> scope_;
    mutable std::optional<std::string> groupfilter_;
    mutable std::optional<bool> deleteentry_, addentry_, modifybydeladd_, moveentry_,
        modifybyvalue_;
    mutable std::optional<bool> deleteall_;  // "yes" in the deleteattribute value
    mutable std::optional<tokenset> ignore_, ignoreval_, noequality_, deleteattr_, addonly_;
    mutable std::optional<aliasmap> alias_;
    mutable std::optional<std::optional<deletelimit>> maxdelete_;
};
