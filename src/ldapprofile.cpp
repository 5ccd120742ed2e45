/*
 * Turns the text of profile settings into typed values and answers the run's questions about them.
 * The free functions and aliasmap parse one value each; the profilerules methods call them on
 * first use and keep the result in a mutable optional, so later calls neither look up nor parse
 * again. These caches are filled inside const methods without a lock, so threads sharing one
 * object must not race on a first use.
 */
#include "ldapprofile.h"

#include <ldap.h>

#include "ldapentry.h"
#include "ldaplog.h"

namespace {
// Messages of the profile rules carry the name of the helper unit.
constexpr const char* unit = "ldapmisc";
}  // namespace

// Keywords match whole, so "subtree" gives none. In libldap, subordinate and children are two
// names for one scope: everything below the base without the base itself.
std::optional<int> ldifscopeknown(const std::string& keyword)
{
    static const struct {
        const char* keyword;
        int scope;
    } scopes[] = {
        {"base", LDAP_SCOPE_BASE},
        {"one", LDAP_SCOPE_ONELEVEL},
        {"subordinate", LDAP_SCOPE_SUBORDINATE},
        {"children", LDAP_SCOPE_CHILDREN},
        {"sub", LDAP_SCOPE_SUBTREE},
    };
    for (const auto& s : scopes)
        if (asciiequal(keyword, s.keyword)) return s.scope;
    return std::nullopt;
}

int ldifscope(const std::string& keyword)
{
    if (const std::optional<int> scope = ldifscopeknown(keyword)) return *scope;
    ldiflog(0, "config error: scope should be base, one, or sub : %s", keyword.c_str());
    ldiffatal();
}

deletelimit ldifdeletelimit(const std::string& text)
{
    deletelimit limit;
    std::size_t digits = text.size();
    if (!text.empty() && text.back() == '%') {
        limit.percent = true;
        --digits;
    }
    // At most 18 digits, so that the value times 100 cannot overflow.
    bool good = digits > 0 && digits <= 18;
    // For "10%" digits is 2 and value goes 0, 1, 10. A lone "%" has no digits left and is refused,
    // as are signs and blanks.
    for (std::size_t i = 0; good && i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9')
            good = false;
        else
            limit.value = limit.value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (!good) {
        ldiflog(0, "config error: maxdelete should be a number or a percentage : %s", text.c_str());
        ldiffatal();
    }
    return limit;
}

bool ldifgroupisfilter(std::string_view group)
{
    // One filter: an opening parenthesis whose match is the last character.
    // Parentheses inside values are escaped (\28, \29), so counting is enough.
    if (group.size() < 2 || group.front() != '(') return false;
    int depth = 0;
    // The group is one filter only if the first return to depth 0 is at the last character.
    // "(a=1)(b=2)" gets there at index 4 of 10 characters, so it is not one; "((a=1)" never gets
    // there.
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (group[i] == '(') ++depth;
        if (group[i] == ')' && --depth == 0) return i + 1 == group.size();
    }
    return false;
}

std::string ldifgroupfilter(const std::string& group)
{
    return ldifgroupisfilter(group) ? group : "(" + group + ")";
}

aliasmap::aliasmap(const std::string& text)
{
    for (auto& pair : splittokens(text, ",")) {
        std::size_t pos = pairs_.size();
        auto eq = pair.find('=');
        std::string alias, canon;
        int bad = 0;
        if (eq == std::string::npos) {
            bad = __LINE__;
        } else {
            alias = pair.substr(0, eq);
            canon = pair.substr(eq + 1);
            trimblanks(alias);
            trimblanks(canon);
            if (alias.empty() || canon.empty()) bad = __LINE__;
        }
        if (bad != 0 && firstbad_ == SIZE_MAX) {
            firstbad_ = pos;
            badline_ = bad;
        }
        // emplace keeps the position already stored, so the first of several pairs for one alias
        // wins.
        if (bad == 0) byalias_.emplace(asciilower(alias), pos);
        pairs_.emplace_back(std::move(alias), std::move(canon));
    }
}

std::string aliasmap::map(const std::string& name) const
{
    // The pairs are taken in order: a match ends the scan, a malformed pair
    // met before any match ends the run.
    auto it = byalias_.find(asciilower(name));
    // For "a=b,c,d=e" the malformed pair is at position 1. Looking up a gives b from position 0,
    // while d at position 2, or a name not listed, ends the run.
    if (it != byalias_.end() && it->second < firstbad_) {
        const std::string& canon = pairs_[it->second].second;
        ldiflog(2, "attribute %s mapped to %s", name.c_str(), canon.c_str());
        return canon;
    }
    if (firstbad_ != SIZE_MAX) {
        ldiflog(0, "ldifcheckalias() failed: file %s line %d", unit, badline_);
        ldiffatal();
    }
    return name;
}

const basedn& profilerules::base() const
{
    if (!base_) base_ = ldifbasedn(get(P_BASEDN));
    return *base_;
}

int profilerules::scope() const
{
    if (!scope_) scope_ = ldifscope(get(P_SCOPE));
    return *scope_;
}

void profilerules::tokenset::insert(std::string token)
{
    // Tokens "cn" and "mail" set bits 2 and 4, so contains rejects a name of 3 bytes without
    // hashing it. Shifting a 64-bit value by 64 or more is undefined, hence one shared flag for
    // the long tokens.
    if (token.size() < 64)
        lengths_ |= std::uint64_t{1} << token.size();
    else
        longtokens_ = true;
    set_.insert(std::move(token));
}

const profilerules::tokenset& profilerules::tokens(std::uint32_t index,
                                                   std::optional<tokenset>& cache) const
{
    // A missing setting is cached too, as an empty set. Each index needs a cache of its own, since
    // a filled cache is returned without looking at index.
    if (!cache) {
        tokenset set;
        if (const std::string* text = profile_.find(index))
            for (auto& t : splittokens(*text, ", \t")) set.insert(std::move(t));
        cache = std::move(set);
    }
    return *cache;
}

bool profilerules::flag(std::uint32_t index, std::optional<bool>& cache) const
{
    if (!cache) {
        const std::string& value = get(index);
        ldifcheckswitch(name(), index, value);
        cache = isyes(value);
    }
    return *cache;
}

bool profilerules::optflag(std::uint32_t index, std::optional<bool>& cache) const
{
    if (!cache) {
        // Unlike flag, this reads through find, so a missing setting is off; one that is present
        // gets the same check.
        const std::string* text = profile_.find(index);
        if (text != nullptr) ldifcheckswitch(name(), index, *text);
        cache = text != nullptr && isyes(*text);
    }
    return *cache;
}

bool profilerules::moveentry() const
{
    return optflag(P_MOVEENTRY, moveentry_);
}

bool profilerules::modifybyvalue() const
{
    return optflag(P_MODIFYBYVALUE, modifybyvalue_);
}

bool profilerules::ignored(std::string_view name) const
{
    return tokens(P_IGNORE, ignore_).contains(name);
}

bool profilerules::ignoredval(std::string_view value) const
{
    const tokenset& values = tokens(P_IGNOREVAL, ignoreval_);
    // The list is asked first because its length test answers most calls before the value is
    // scanned for a NUL.
    return values.contains(value) && value.find('\0') == std::string_view::npos;
}

bool profilerules::hasequality(std::string_view name) const
{
    return !tokens(P_NOEQUALITY, noequality_).contains(name);
}

bool profilerules::addonly(std::string_view name) const
{
    if (!addonly_) {
        tokenset set;
        if (const std::string* text = profile_.find(P_ADDONLY))
            for (auto& t : splittokens(*text, ", \t")) set.insert(std::move(t));
        addonly_ = std::move(set);
    }
    return addonly_->contains(ldifattrtype(name));
}

bool profilerules::maydeleteattr(std::string_view name, bool passwordtype) const
{
    // Asked before "yes" so that a named password type passes: with "yes,userPassword" that type
    // may be deleted, while other password types fail at the last line.
    if (tokens(P_DELETEATTRIBUTE, deleteattr_).contains(name)) return true;
    if (!deleteall_) {
        const std::string& value = get(P_DELETEATTRIBUTE);
        bool all = isyes(value);
        for (const std::string& t : splittokens(value, ", \t")) all = all || t == "yes";
        deleteall_ = all;
    }
    return *deleteall_ && !passwordtype;
}

std::string profilerules::alias(const std::string& name) const
{
    if (!alias_) {
        const std::string* text = profile_.find(P_MAPALIAS);
        // Building the map does not end the run on a malformed pair; map does, when a lookup gets
        // that far.
        alias_.emplace(text ? *text : std::string());
    }
    return alias_->map(name);
}

const std::string& profilerules::groupfilter() const
{
    if (!groupfilter_) groupfilter_ = ldifgroupfilter(group());
    return *groupfilter_;
}

const std::optional<deletelimit>& profilerules::maxdelete() const
{
    // The outer optional says whether the setting was looked up, the inner one whether there is a
    // limit. Assigning a plain nullopt would empty the outer one and repeat the lookup on each
    // call.
    if (!maxdelete_) {
        const std::string* text = profile_.find(P_MAXDELETE);
        maxdelete_.emplace(text ? std::optional<deletelimit>(ldifdeletelimit(*text))
                                : std::nullopt);
    }
    return *maxdelete_;
}
