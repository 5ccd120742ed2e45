#include "ldapmoves.h"

#include <unordered_map>

namespace {

enum class mark : std::uint8_t { fresh, onpath, done };

}  // namespace

moveorder ldifordermoves(const std::vector<movenode>& moves, bool temporary)
{
    const std::size_t n = moves.size();
    moveorder out;
    out.blocked.assign(n, moveblock::none);
    out.waitsfor.assign(n, nomove);
    std::unordered_map<std::string, std::size_t> byfrom;
    byfrom.reserve(n);
    for (std::size_t i = 0; i < n; ++i) byfrom.emplace(moves[i].from, i);
    // Each move waits for at most one other: the entry at its target.
    std::vector<bool> outsider(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (!moves[i].occupant) continue;
        const auto it = byfrom.find(*moves[i].occupant);
        if (it == byfrom.end() || it->second == i)
            outsider[i] = true;
        else
            out.waitsfor[i] = it->second;
    }
    std::vector<mark> marks(n, mark::fresh);
    // Emits a path whose last move's target is free (or is left alone),
    // from its end: each move after the one that frees its target.
    auto unwind = [&](const std::vector<std::size_t>& path, std::size_t upto, moveblock tail) {
        for (std::size_t k = upto; k-- > 0;) {
            const std::size_t m = path[k];
            marks[m] = mark::done;
            if (tail != moveblock::none) {
                out.blocked[m] = k + 1 == upto ? tail : moveblock::stays;
                continue;
            }
            out.steps.push_back({m, movestage::direct});
        }
    };
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        if (marks[start] != mark::fresh) continue;
        path.clear();
        std::size_t at = start;
        // Follow the waits until a free target, a move already placed, an
        // entry that stays, or a move already on this path (a cycle).
        while (true) {
            marks[at] = mark::onpath;
            path.push_back(at);
            if (outsider[at]) {
                unwind(path, path.size(), moveblock::occupied);
                break;
            }
            const std::size_t next = out.waitsfor[at];
            if (next == nomove) {
                unwind(path, path.size(), moveblock::none);
                break;
            }
            if (marks[next] == mark::done) {
                unwind(path, path.size(),
                       out.blocked[next] == moveblock::none ? moveblock::none : moveblock::stays);
                break;
            }
            if (marks[next] == mark::fresh) {
                at = next;
                continue;
            }
            // A cycle: path[first..] goes round.
            std::size_t first = 0;
            while (path[first] != next) ++first;
            std::size_t aside = nomove;
            if (temporary)
                for (std::size_t k = first; k < path.size() && aside == nomove; ++k)
                    if (moves[path[k]].tempok) aside = k;
            if (aside == nomove) {
                for (std::size_t k = first; k < path.size(); ++k) {
                    marks[path[k]] = mark::done;
                    out.blocked[path[k]] = moveblock::cycle;
                }
                unwind(path, first, moveblock::stays);
                break;
            }
            // The one that steps aside frees its DN; the move that waits for
            // it goes next, and so on round the cycle back to it.
            const std::size_t c = path.size() - first;
            out.steps.push_back({path[aside], movestage::totemp});
            for (std::size_t j = 1; j < c; ++j) {
                const std::size_t k = first + (aside + c - first - j) % c;
                out.steps.push_back({path[k], movestage::direct});
                marks[path[k]] = mark::done;
            }
            out.steps.push_back({path[aside], movestage::fromtemp});
            marks[path[aside]] = mark::done;
            unwind(path, first, moveblock::none);
            break;
        }
    }
    return out;
}
