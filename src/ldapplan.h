// The plan of the online run, made before anything is sent: which changes
// go to the directory, the request each of them starts with, and the order
// that changes in flight together must keep (which of the changes still
// unanswered a new change has to wait for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapcmp.h"
#include "ldapprofile.h"
#include "ldaptext.h"

class schemalist;

// What a change does to the tree, as far as its order goes.
struct changeshape {
    // The DNs it touches, in their key form (loosednkey, in ldapdn.h): one
    // for an addition, a modification or a deletion; the old and the new DN
    // for a rename.
    std::vector<std::string> keys;
    // It takes a DN away (a deletion or a rename). A server may follow that
    // in other entries (referential integrity rewrites their DN values), so
    // such changes never overlap with changes of other kinds.
    bool removal = false;
};

// The changes sent and not yet answered, by the DNs they touch. A change may
// go while others are unanswered unless one of them touches its DN, a DN
// above it (its parent's addition) or a DN below it (its children's
// deletions), or unless one of them is a removal and the other not. Each
// step costs one lookup per RDN of the change's DNs.
class writeorder {
public:
    bool clear(const changeshape& c) const;
    void enter(const changeshape& c);
    void leave(const changeshape& c);
    bool empty() const { return removals_ == 0 && others_ == 0; }

private:
    using counts = std::unordered_map<std::string, int, foldhash, foldequal>;
    static void add(counts& m, std::string_view key, int by);
    static int count(const counts& m, std::string_view key);

    counts at_;     // changes touching exactly this DN
    counts below_;  // changes touching DNs below this one
    int removals_ = 0;
    int others_ = 0;
};

// Whether a change goes to the directory: an addition, a modification, a
// deletion or a rename. The applier sends these and the journal records
// these; any other record of the change list is neither.
bool ldifchangesent(const deltaentry& e);

// Whether the deletion of an attribute names the values to delete: only
// when the attribute has an EQUALITY rule, without which a server cannot
// match them (it deletes the whole attribute then). An attribute the
// schema lacks is fatal.
bool ldifdeletenamesvalues(const schemalist& schema, const profilerules& rules,
                           const std::string& attr);

// One attribute modification as it is sent: views into the change list.
struct attrchange {
    const std::string* attr = nullptr;
    const valuerange* values = nullptr;  // none: the whole attribute deleted
    int op = 0;                          // LDAP_MOD_ADD, _REPLACE or _DELETE
    const char* opname = "";             // "add", "replace", "delete"
};

// The request of a change on the wire, or the next one to send.
enum class step : std::uint8_t {
    add,       // the addition of the entry
    restore,   // after a failed addition: the replaced entry added back
    remove,    // the deletion of the entry
    rename,    // the entry to its new DN
    combined,  // all modifications of the entry in one request
    single,    // its only modification
    fallback,  // after a refused combined request: one modification at a time
    nothing,   // a modification with nothing to send
};

// A change as the applier takes it up: where it is in the change list, the
// DNs it touches, its first request and, for a modification, its attribute
// changes (views into the change list, which outlives the plan).
struct preparedchange {
    std::size_t index = 0;
    changeshape shape;
    step first = step::nothing;
    std::vector<deltamod> views;
    std::vector<attrchange> attrs;

    preparedchange() = default;
    preparedchange(preparedchange&&) = default;
    preparedchange& operator=(preparedchange&&) = default;
    // attrs point into views: a copy would point into the original.
    preparedchange(const preparedchange&) = delete;
    preparedchange& operator=(const preparedchange&) = delete;
};

// The shape of a change: its DN, and a rename's new DN too.
changeshape ldifchangeshape(const deltaentry& e);
// Every change sent, prepared, in change-list order. An attribute deleted
// that the schema lacks ends the run here, before anything is sent.
std::vector<preparedchange> ldifplanchanges(const changelist& changes, const schemalist& schema,
                                            const profilerules& rules);
