#include "ldapentry.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ldaplog.h"

namespace {
// Messages of the entry storage carry the name of the helper unit.
constexpr const char* unit = "ldapmisc";
}  // namespace

// ---- attribute names ----

namespace {

struct namepool {
    std::deque<std::string> names;
    std::vector<std::uint32_t> folds;  // by id: the id of the lower-case spelling
    std::unordered_map<std::string_view, std::uint32_t> ids;
};

namepool& pool()
{
    static namepool p;
    return p;
}

}  // namespace

std::uint32_t ldifnameid(std::string_view name)
{
    namepool& p = pool();
    auto it = p.ids.find(name);
    if (it != p.ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(p.names.size());
    p.names.emplace_back(name);
    p.ids.emplace(p.names.back(), id);
    p.folds.push_back(id);
    // The lower-case spelling is its own fold; any other takes its number.
    const std::string lower = asciilower(name);
    if (lower != name) {
        const std::uint32_t fold = ldifnameid(lower);
        p.folds[id] = fold;
    }
    return id;
}

const std::string& ldifname(std::uint32_t id)
{
    return pool().names[id];
}

std::uint32_t ldifnamefold(std::uint32_t id)
{
    return pool().folds[id];
}

// ---- entry lists ----

// A value in an entry's buffer: the offset of the next value of the same
// attribute (4 bytes, 0 for none: values only ever point forward), the length
// (7 bits a byte, low bits first), then the bytes.
namespace {

constexpr std::size_t nextsize = sizeof(std::uint32_t);

}  // namespace

bool ldifvaluefits(std::size_t offset, std::size_t valuesize)
{
    // The offset of the next value, the longest length head, then the bytes;
    // compared without any subtraction that could wrap.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t head = nextsize + 5;
    return offset <= limit && valuesize <= limit && head + valuesize <= limit - offset;
}

std::string_view valuerange::iterator::operator*() const
{
    const auto* p = reinterpret_cast<const unsigned char*>(base_) + offset_ + nextsize;
    std::uint32_t len = 0;
    for (unsigned shift = 0;; shift += 7) {
        const unsigned char b = *p++;
        len |= static_cast<std::uint32_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
    }
    return {reinterpret_cast<const char*>(p), len};
}

valuerange::iterator& valuerange::iterator::operator++()
{
    if (--left_ != 0) std::memcpy(&offset_, base_ + offset_, nextsize);
    return *this;
}

ldifattr attrlist::operator[](std::size_t i) const
{
    const record& r = records_[i];
    return {ldifname(r.name), r.valtype, valuerange(bytes_.data(), r.first, r.count),
            ldifnamefold(r.name)};
}

ldifattr attrlist::at(std::size_t i) const
{
    if (i >= records_.size()) throw std::out_of_range("attrlist::at");
    return (*this)[i];
}

std::ptrdiff_t attrlist::find(std::string_view name) const
{
    return index_.find(records_, name,
                       [](const record& r) -> std::string_view { return ldifname(r.name); });
}

std::ptrdiff_t attrlist::find(const ldifattr& attr) const
{
    // Small lists compare the numbers of the names, large ones use the index.
    if (records_.size() >= nameindex::threshold) return find(attr.name);
    for (std::size_t i = 0; i < records_.size(); ++i)
        if (ldifnamefold(records_[i].name) == attr.fold) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

std::uint32_t attrlist::store(std::string_view value)
{
    // Offsets are 32 bits: an entry holding 4 GiB of values cannot be kept.
    const std::size_t offset = bytes_.size();
    if (!ldifvaluefits(offset, value.size())) {
        ldiflog(0, "calloc() failed file:%s line:%d %s", unit, __LINE__, "Cannot allocate memory");
        ldiffatal();
    }
    char head[nextsize + 5] = {};
    std::size_t n = nextsize;
    for (auto len = static_cast<std::uint32_t>(value.size());; len >>= 7) {
        head[n++] = static_cast<char>((len & 0x7f) | (len > 0x7f ? 0x80 : 0));
        if (len <= 0x7f) break;
    }
    bytes_.append(head, n);
    bytes_.append(value);
    return static_cast<std::uint32_t>(offset);
}

void attrlist::join(std::size_t i, std::uint32_t at)
{
    record& r = records_[i];
    std::memcpy(&bytes_[r.last], &at, nextsize);
    r.last = at;
    ++r.count;
}

void attrlist::add(std::string_view name, std::string_view value, std::uint32_t valtype,
                   std::uint32_t tag)
{
    const std::uint32_t at = store(value);
    // The values of one attribute mostly come one after the other: when the
    // names are distinct, the last attribute is the only one that can match.
    // Otherwise small lists compare the fold numbers of the names.
    std::ptrdiff_t i = -1;
    std::uint32_t id = 0;
    if (distinct_ && !records_.empty() && asciiequal(ldifname(records_.back().name), name)) {
        i = static_cast<std::ptrdiff_t>(records_.size() - 1);
    } else if (records_.size() < nameindex::threshold) {
        id = ldifnameid(name);
        const std::uint32_t fold = ldifnamefold(id);
        for (std::size_t k = 0; k < records_.size() && i < 0; ++k)
            if (ldifnamefold(records_[k].name) == fold) i = static_cast<std::ptrdiff_t>(k);
    } else {
        i = find(name);
        if (i < 0) id = ldifnameid(name);
    }
    if (i >= 0) {
        join(static_cast<std::size_t>(i), at);
        return;
    }
    records_.push_back(
        {id, static_cast<std::uint16_t>(valtype), static_cast<std::uint16_t>(tag), at, at, 1});
}

void attrlist::addpart(std::string_view name, std::string_view value, std::uint32_t valtype,
                       std::uint32_t tag)
{
    const std::uint32_t at = store(value);
    const std::uint32_t id = ldifnameid(name);
    if (!records_.empty() && records_.back().tag == tag &&
        ldifnamefold(records_.back().name) == ldifnamefold(id)) {
        join(records_.size() - 1, at);
        return;
    }
    // A second record of a name: lookups can no longer take the last
    // record for the only one of its name.
    if (find(name) >= 0) distinct_ = false;
    records_.push_back(
        {id, static_cast<std::uint16_t>(valtype), static_cast<std::uint16_t>(tag), at, at, 1});
}

void attrlist::rename(std::size_t i, std::string_view name)
{
    records_.at(i).name = ldifnameid(name);
    index_.reset();
    distinct_ = false;
}

void attrlist::reserve(std::size_t bytes, std::size_t attributes)
{
    bytes_.reserve(bytes);
    records_.reserve(attributes);
}

void attrlist::compact()
{
    bytes_.shrink_to_fit();
    records_.shrink_to_fit();
}

void attrlist::clear()
{
    bytes_.clear();
    records_.clear();
    index_.reset();
    distinct_ = true;
}

void attrlist::assign(const attrlist& from)
{
    // A string or vector built as a copy holds exactly the copied size.
    bytes_ = std::string(from.bytes_);
    records_ = std::vector<record>(from.records_);
    index_.reset();
    distinct_ = from.distinct_;
}

void ldifentry::assign(const ldifentry& from)
{
    dnattr = from.dnattr;
    dn = from.dn;
    attrs.assign(from.attrs);
}

std::optional<ldifattr> ldifentry::find(std::string_view name) const
{
    const std::ptrdiff_t i = attrs.find(name);
    if (i < 0) return std::nullopt;
    return attrs[static_cast<std::size_t>(i)];
}

std::optional<ldifattr> ldifentry::find(const ldifattr& attr) const
{
    const std::ptrdiff_t i = attrs.find(attr);
    if (i < 0) return std::nullopt;
    return attrs[static_cast<std::size_t>(i)];
}

// ---- entries by DN ----

std::uint32_t dnindex::hash(std::string_view dn)
{
    const std::uint64_t h = foldhash()(dn);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void dnindex::reserve(std::size_t entries)
{
    // At most half the slots are used.
    std::size_t size = 16;
    while (size < 2 * entries) size *= 2;
    if (size > slots_.size()) rehash(size);
}

void dnindex::rehash(std::size_t slots)
{
    std::vector<std::uint64_t> old(slots, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t slot : old) {
        if (slot == 0) continue;
        std::size_t pos = (slot >> 32) & mask;
        while (slots_[pos] != 0) pos = (pos + 1) & mask;
        slots_[pos] = slot;
    }
}

std::optional<std::size_t> dnindex::insert(std::size_t i)
{
    if (2 * (used_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
    const std::string& dn = (*list_)[i].dn;
    const std::uint32_t h = hash(dn);
    const std::size_t mask = slots_.size() - 1;
    std::size_t pos = h & mask;
    for (; slots_[pos] != 0; pos = (pos + 1) & mask) {
        const std::uint64_t slot = slots_[pos];
        if (slot >> 32 != h) continue;
        const std::size_t other = (slot & 0xffffffffu) - 1;
        if (asciiequal((*list_)[other].dn, dn)) return other;
    }
    if (i >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("dnindex");
    slots_[pos] = static_cast<std::uint64_t>(h) << 32 | static_cast<std::uint64_t>(i + 1);
    ++used_;
    return std::nullopt;
}

std::optional<std::size_t> dnindex::find(std::string_view dn) const
{
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t h = hash(dn);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = h & mask; slots_[pos] != 0; pos = (pos + 1) & mask) {
        const std::uint64_t slot = slots_[pos];
        if (slot >> 32 != h) continue;
        const std::size_t i = (slot & 0xffffffffu) - 1;
        if (asciiequal((*list_)[i].dn, dn)) return i;
    }
    return std::nullopt;
}

// ---- building entries ----

ldifentry& ldifentryadd(entrylist& list, std::string_view dnattr, std::string dn)
{
    ldifentry& e = list.emplace_back();
    e.dnattr = dnattr;
    e.dn = std::move(dn);
    return e;
}

void ldifentryaddval(ldifentry* entry, std::string_view name, const char* data, std::uint64_t len,
                     std::uint32_t valtype)
{
    if (entry == nullptr) {
        ldiflog(0, "fatal error: file %s line %d", unit, __LINE__);
        ldiffatal();
    }
    entry->attrs.add(name, len > 0 ? std::string_view(data, len) : std::string_view(), valtype);
}

void ldifentryfree(entrylist& list)
{
    entrylist().swap(list);
}
