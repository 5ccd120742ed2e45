/*
 * Draws a status line on standard error over the one before it, and wipes it before other output.
 * Each object keeps its own counts and timing, but whether a line is on the screen is shared by
 * all objects, so the static hide needs none.
 */
#include "ldapprogress.h"

#include <unistd.h>

progressline::progressline(std::string what, std::size_t total, std::string unit)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      total_(total),
      on_(enabled(stderr)),
      start_(std::chrono::steady_clock::now()),
      last_(start_)
{
}

namespace {
bool visible = false;
}  // namespace

progressline::~progressline()
{
    // An object that drew nothing must not wipe another's line.
    if (drawn_) hide();
}

void progressline::hide()
{
    if (!visible) return;
    // Blank the line and go back to its start: what follows writes over it.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    visible = false;
}

bool progressline::enabled(std::FILE* out)
{
    return isatty(fileno(out)) == 1;
}

void progressline::draw(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    // After hide the line is redrawn without waiting out the 200 ms.
    if (!force && visible && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0.0;
    char line[256];
    if (total_ > 0) {
        // At 500 of 2000 after 5 s the rate is 100/s, leaving 15 s. The second test keeps the
        // unsigned subtraction from wrapping when done_ passes total_.
        const double left =
            rate > 0 && total_ > done_ ? static_cast<double>(total_ - done_) / rate : 0.0;
        std::snprintf(line, sizeof line, "\r\033[K%s: %zu of %zu %s (%.0f%%), %.0f/s, %.0f s left",
                      what_.c_str(), done_, total_, unit_.c_str(),
                      100.0 * static_cast<double>(done_) / static_cast<double>(total_), rate, left);
    } else {
        std::snprintf(line, sizeof line, "\r\033[K%s: %zu %s, %.0f/s", what_.c_str(), done_,
                      unit_.c_str(), rate);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
    visible = true;
}
