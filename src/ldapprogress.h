// A progress line on standard error for long phases (entries done of the
// total, rate, time left), redrawn in place and cleared at the end. Shown
// only when standard error is a terminal; the log never sees it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

class progressline {
public:
    // total 0: not known (then only the count and the rate are shown);
    // unit names what is counted.
    progressline(std::string what, std::size_t total, std::string unit = "entries");
    ~progressline();
    progressline(const progressline&) = delete;
    progressline& operator=(const progressline&) = delete;

    // Counts one more done (cheap: the line is redrawn a few times a second).
    void step(std::size_t n = 1)
    {
        done_ += n;
        if (on_ && ((done_ & 0xff) == 0 || done_ == 1)) draw(false);
    }
    // Sets the count, for phases that know a fraction rather than a count.
    void set(std::size_t done)
    {
        done_ = done;
        if (on_) draw(false);
    }
    void settotal(std::size_t total) { total_ = total; }
    bool shown() const { return on_; }

    // Whether progress lines go to this stream.
    static bool enabled(std::FILE* out);
    // Takes a drawn line off the terminal, so that a log line written there
    // starts on a clean line; the next step draws it again.
    static void hide();

private:
    void draw(bool force);
    std::string what_, unit_;
    std::size_t total_;
    std::size_t done_ = 0;
    bool on_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};
