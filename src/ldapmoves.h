// The order of the moves of one run: entries that go from one DN to
// another (renamed, or added at the new DN and deleted at the old one),
// where the DN an entry goes to may be held by another entry that moves
// too. A pure planner, without a server: DNs are given as keys that are
// equal exactly when they name one entry.
//
// Every move finds its target free: a chain goes from its free end; a
// swap or a longer cycle goes through a temporary DN (when temporary DNs
// may be used), the first entry of the cycle stepping aside there and
// taking its target last. A move whose target is held by an entry that
// does not move, or by one that cannot, is left alone, and so is a cycle
// that no temporary DN can break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One entry that moves.
struct movenode {
    std::string from;                     // the key of the DN it stands at
    std::string to;                       // the key of the DN it goes to
    std::optional<std::string> occupant;  // the key of the entry at `to`, if any
    bool tempok = true;                   // its temporary DN is free to use
};

enum class movestage : std::uint8_t {
    direct,    // from its DN to its target
    totemp,    // from its DN to its temporary DN
    fromtemp,  // from its temporary DN to its target
};

struct movestep {
    std::size_t move;
    movestage stage;
};

// Why a move is left alone.
enum class moveblock : std::uint8_t {
    none,
    occupied,  // an entry that does not move stands at its target
    stays,     // the entry at its target cannot move out
    cycle,     // its cycle has no temporary DN to go through
};

// No move: a target that nothing has to leave.
constexpr std::size_t nomove = static_cast<std::size_t>(-1);

struct moveorder {
    // Every step, in the order in which they go.
    std::vector<movestep> steps;
    // For each move: why it is left alone (none: it goes).
    std::vector<moveblock> blocked;
    // For each move: the move that has to leave its target first, or nomove.
    std::vector<std::size_t> waitsfor;
};

moveorder ldifordermoves(const std::vector<movenode>& moves, bool temporary);
