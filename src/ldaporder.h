// The order that changes applied together must keep: which of the changes
// still unanswered a new change has to wait for.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldaptext.h"

// What a change does to the tree, as far as its order goes.
struct changeshape {
    // The DNs it touches, in their key form (dnkey): one for an addition,
    // a modification or a deletion; the old and the new DN for a rename.
    std::vector<std::string> keys;
    // It takes a DN away (a deletion or a rename). A server may follow that
    // in other entries (referential integrity rewrites their DN values), so
    // such changes never overlap with changes of other kinds.
    bool removal = false;
};

// The key of a DN: its normal form with runs of blanks made one; compared
// ignoring case. Two DNs one server may take for one entry get one key
// (more alike than the server finds them is safe: a change then only waits).
std::string dnkey(const std::string& dn);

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
