#include "ldapread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ldapdn.h"
#include "ldapiconv.h"
#include "ldaplog.h"
#include "ldapparse.h"
#include "ldapprogress.h"
#include "ldapstop.h"
#include "ldaptext.h"

namespace {

constexpr const char* unit = "ldapread";

// The bytes a stdio read takes at most; a larger one reads straight into
// the piece.
constexpr std::size_t readsize = 1 << 20;

// Pieces of the input made of whole physical lines, each cut where no
// continuation can cross: before a line that begins with neither a blank
// nor a tab. Only the last piece may end without a line end (a cut file).
class chunkreader {
public:
    chunkreader(std::FILE* f, std::size_t size) : f_(f), size_(size == 0 ? 1 : size) {}

    // The next piece into bytes (its room is reused); false when the input
    // has ended.
    bool next(std::string& bytes)
    {
        bytes.clear();
        bytes.swap(rest_);
        // Bytes before this offset hold no place to cut.
        std::size_t from = 0;
        while (!ended_ && bytes.size() < size_) fill(bytes, size_ - bytes.size());
        while (true) {
            if (ended_) {
                // A read that failed ends the input after its last whole line.
                if (failed_ != 0) bytes.resize(bytes.rfind('\n') + 1);
                return !bytes.empty();
            }
            if (const std::size_t cut = findcut(bytes, from); cut != 0) {
                rest_.assign(bytes, cut, std::string::npos);
                bytes.resize(cut);
                return true;
            }
            // A line end at the very end waits for the byte after it.
            from = bytes.empty() ? 0 : bytes.size() - 1;
            fill(bytes, size_);
        }
    }
    // Whether the piece handed out last ends the input.
    bool ended() const { return ended_ && rest_.empty(); }
    // After the last piece: a read that failed ends the run here, after the
    // lines read before it, as a line read whole would have.
    void finish() const
    {
        if (failed_ == 0) return;
        // Waiting for the input when a signal stopped the run.
        if (failed_ == EINTR) ldifstopcheck("the input was read whole");
        ldiflog(0, "fread() failed: file: %s, line: %d", unit, __LINE__);
        ldiflog(0, "strerror(): %s", std::strerror(failed_));
        ldiffatal();
    }

private:
    void fill(std::string& bytes, std::size_t want)
    {
        while (want > 0 && !ended_) {
            const std::size_t n = std::min(want, readsize);
            const std::size_t old = bytes.size();
            bytes.resize(old + n);
            const std::size_t got = std::fread(bytes.data() + old, 1, n, f_);
            bytes.resize(old + got);
            want -= got;
            if (got < n) {
                ended_ = true;
                if (std::ferror(f_)) failed_ = errno == 0 ? EIO : errno;
            }
        }
    }
    // The offset just after the last line end at or after from that is
    // followed by a byte other than a blank or a tab; 0 for none.
    static std::size_t findcut(const std::string& bytes, std::size_t from)
    {
        std::size_t end = bytes.size();
        while (end > from + 1) {
            const void* hit = memrchr(bytes.data() + from, '\n', end - 1 - from);
            if (hit == nullptr) return 0;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
            if (bytes[at + 1] != ' ' && bytes[at + 1] != '\t') return at + 1;
            end = at + 1;
        }
        return 0;
    }

    std::FILE* f_;
    std::size_t size_;
    std::string rest_;
    bool ended_ = false;
    int failed_ = 0;
};

void chomp(std::string_view& line)
{
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
}

// The logical line of its physical lines as read: the first without its
// line end, then each continuation without its line end and its first
// character.
std::string unfold(std::string_view raw)
{
    std::string logical;
    bool first = true;
    while (!raw.empty()) {
        const std::size_t end = std::min(raw.find('\n'), raw.size() - 1) + 1;
        std::string_view line = raw.substr(0, end);
        raw.remove_prefix(end);
        chomp(line);
        if (!first) line.remove_prefix(std::min<std::size_t>(1, line.size()));
        logical += line;
        first = false;
    }
    return logical;
}

// One logical line of the input as the entry state machine takes it.
struct parsedline {
    enum class kind : std::uint8_t { value, unparsable, cut };
    kind what = kind::value;
    // The physical lines counted up to its last one, from the piece's start.
    int line = 0;
    // It begins at the input's first line.
    bool firstline = false;
    // Its name is "dn", ignoring case (also when its value is empty).
    bool isdn = false;
    std::uint32_t valtype = 0;
    // Its physical lines as read, for the copy of the line in a message.
    std::string_view raw;
    std::string_view logical;
    std::string_view name, value;
    // Set by a worker thread: what parsing the line logged, to be written
    // in its place; the DN's normal form or why it has none; the error that
    // parsing the line raised.
    std::unique_ptr<logbuffer> logs;
    bool dndone = false;
    std::string_view normdn;
    std::exception_ptr dnfailure;
    std::exception_ptr failure;
};

// The logical lines of one piece, unfolded and parsed one at a time.
// Comments and empty lines are counted and passed over.
class lineparser {
public:
    lineparser(std::string_view bytes, bool startsinput, const fileurlpolicy* urls)
        : bytes_(bytes), urls_(urls), first_(startsinput)
    {
    }

    // The next line that carries something; false at the end of the piece.
    // The views of the line stay valid until the next call.
    bool next(parsedline& out)
    {
        std::string_view line;
        while (physical(line)) {
            const bool firstline = first_;
            first_ = false;
            if (line.back() != '\n') return cut(out);
            // A byte order mark is no part of the first line.
            if (firstline && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
            const std::size_t start = static_cast<std::size_t>(line.data() - bytes_.data());
            const bool comment = line[0] == '#';
            chomp(line);
            bool folded = false;
            // Continuation lines join the line before them; those of a
            // comment belong to the comment and are dropped with it. Lines
            // are read whole, so a value may be of any length.
            while (pos_ < bytes_.size() && (bytes_[pos_] == ' ' || bytes_[pos_] == '\t') &&
                   (comment || !line.empty())) {
                std::string_view cont;
                physical(cont);
                if (cont.back() != '\n') return cut(out);
                if (!comment) folded = true;
            }
            if (comment || line.empty()) continue;
            // Set field by field: the fields a worker fills stay as they
            // are, empty.
            out.what = parsedline::kind::value;
            out.line = lines_;
            out.firstline = firstline;
            out.isdn = false;
            out.valtype = 0;
            out.raw = bytes_.substr(start, pos_ - start);
            if (folded) {
                unfolded_ = unfold(out.raw);
                out.logical = unfolded_;
            } else {
                out.logical = line;
            }
            parse(out);
            return true;
        }
        return false;
    }
    // The physical lines counted so far.
    int lines() const { return lines_; }
    // Where the value bytes of the last line are kept when they are not in
    // the piece or its unfolded line: a decoded or a file value.
    std::string& store() { return store_; }
    std::string& unfolded() { return unfolded_; }

private:
    bool physical(std::string_view& line)
    {
        if (pos_ == bytes_.size()) return false;
        const void* nl = std::memchr(bytes_.data() + pos_, '\n', bytes_.size() - pos_);
        const std::size_t end =
            nl == nullptr
                ? bytes_.size()
                : static_cast<std::size_t>(static_cast<const char*>(nl) - bytes_.data()) + 1;
        line = bytes_.substr(pos_, end - pos_);
        pos_ = end;
        ++lines_;
        return true;
    }
    bool cut(parsedline& out)
    {
        out.what = parsedline::kind::cut;
        out.line = lines_;
        pos_ = bytes_.size();
        return true;
    }
    void parse(parsedline& out)
    {
        const std::string_view logical = out.logical;
        if (logical.find('\0') != std::string_view::npos ||
            ldifparseview(logical, out.name, out.value, store_, out.valtype, urls_) != 0) {
            out.what = parsedline::kind::unparsable;
            return;
        }
        if (out.valtype != VAL_EMPTY) {
            out.isdn = asciiequal(out.name, "dn");
        } else {
            // The name of a line without a value, for an empty DN.
            std::string_view name = logical.substr(0, logical.find(':'));
            const std::size_t first = name.find_first_not_of(" \t");
            name = first == std::string_view::npos
                       ? std::string_view()
                       : name.substr(first, name.find_last_not_of(" \t") - first + 1);
            out.isdn = asciiequal(name, "dn");
        }
    }

    std::string_view bytes_;
    const fileurlpolicy* urls_;
    std::size_t pos_ = 0;
    int lines_ = 0;
    bool first_ = false;
    std::string unfolded_;
    std::string store_;
};

// The entry state machine over the parsed lines, in input order: DN
// records, the base and scope checks, duplicates, the counts and the
// warnings.
class entrybuilder {
public:
    entrybuilder(entrylist& entries, const charsetconf& charsets, const profilerules& rules)
        : entries_(entries), rules_(rules), before_(entries.size()), bydn_(entries)
    {
        if (charsets.iconv) conv_.emplace(charsets.ldapcharset, charsets.ldifcharset);
    }

    // Takes one line of the piece whose lines begin after base physical
    // lines.
    void take(const parsedline& in, int base)
    {
        const int lines = base + in.line;
        if (in.logs) ldiflogreplay(*in.logs);
        if (in.failure) std::rethrow_exception(in.failure);
        if (in.what == parsedline::kind::cut) {
            // A cut file ends inside its last line: the value there is cut
            // too, and the records after it are missing.
            ldiflog(0, "read: line %d has no line end: the input is cut short", lines);
            ldiffatal();
        }
        std::string_view value = in.value;
        if (in.what == parsedline::kind::unparsable ||
            (conv_ && in.valtype == VAL_TEXT &&
             ldifparseconvert(*conv_, in.value, converted_) != 0)) {
            ldiflog(0, "read: parse error in line %d: [%s]", lines,
                    ldiflogline(std::string(in.logical)).c_str());
            ldiffatal();
        }
        if (conv_ && in.valtype == VAL_TEXT) value = converted_;
        // Exports begin with the LDIF version line; as the input's first
        // line it says what the file is, and is no attribute out of place.
        if (in.firstline && asciiequal(in.name, "version") && in.valtype == VAL_TEXT &&
            value == "1")
            return;
        if (in.valtype == VAL_EMPTY) {
            ldiflog(2, "read: warning, empty attribute ignored in line %d:", lines);
            ++counts_.empty;
            // An empty DN closes the entry before it, so the attributes of
            // the broken record cannot join that entry.
            if (in.isdn) {
                complete();
                open_ = false;
                reported_ = false;
            }
            return;
        }
        if (in.isdn) {
            complete();
            reported_ = false;
            takedn(in, value, lines);
            return;
        }
        if (open_) {
            ++counts_.attrs;
            building_.add(in.name, value, in.valtype);
        } else {
            if (!reported_) {
                ldiflog(0, "fread: warning, unexpected attribute in line %d:", lines);
                ldiflog(0, "read: [%s]", ldiflogline(std::string(in.logical)).c_str());
            }
            ++counts_.errors;
            if (asciiequal(ldifattrtype(in.name), rules_.filter()))
                counts_.skippedfiltervalues.emplace_back(value);
        }
    }

    readcounts finish(int lines)
    {
        complete();
        if (conv_) conv_->close();
        counts_.lines = lines;
        ldiflog(1, "read:   %10d lines      processed", counts_.lines);
        ldiflog(1, "read:   %10d entries    processed", counts_.entries);
        ldiflog(1, "read:   %10d attributes processed", counts_.attrs);
        ldiflog(1, "read:   %10d empty attr processed", counts_.empty);
        ldiflog(1, "read:   %10d errors     proceesed", counts_.errors);
        return std::move(counts_);
    }

    // Whether the DN of a line can be put in its normal form before the
    // line comes here: not when a plain value is still to be converted.
    bool normalizable(const parsedline& in) const
    {
        return in.isdn && in.valtype != VAL_EMPTY && !(conv_ && in.valtype == VAL_TEXT);
    }

private:
    void complete()
    {
        // The entry being read collects its values in building_, and takes
        // a copy of just its size once complete: no entry keeps the room of
        // a growing buffer, and the buffer's room serves every entry.
        if (current_ != nullptr) current_->attrs.assign(building_);
        building_.clear();
        current_ = nullptr;
    }

    // After the library's words, where and most likely why.
    static void explain(std::string_view value, int lines)
    {
        if (!ldifvalidutf8(value))
            ldiflog(0,
                    "read: the DN in line %d is not valid UTF-8: export the input as "
                    "UTF-8, or set iconv: yes and ldifcharset to its character set",
                    lines);
        else
            ldiflog(0, "read: the DN in line %d is not a valid DN", lines);
    }

    void takedn(const parsedline& in, std::string_view value, int lines)
    {
        // A DN holding a NUL byte is refused as invalid by the library.
        std::string dn;
        if (in.dndone) {
            if (in.dnfailure) {
                explain(value, lines);
                std::rethrow_exception(in.dnfailure);
            }
            dn = in.normdn;
        } else {
            try {
                dn = ldifnormdn(std::string(value));
            } catch (const fatalerror&) {
                explain(value, lines);
                throw;
            }
        }
        const auto logical = [&] { return std::string(in.logical); };
        if (!ldifinbasedn(dn, rules_.base())) {
            open_ = false;
            ldiflog(0, "read: warning: unknown basedn ignored %d:", lines);
            ldiflog(0, "read: [%s]", ldiflogline(logical()).c_str());
            ++counts_.errors;
        } else if (!ldifinscope(dn, rules_.base(), rules_.scope())) {
            // The profile's searches would never find it: it would be
            // deleted and added again on every run.
            open_ = false;
            ldiflog(0, "read: warning: outside the scope ignored %d:", lines);
            ldiflog(0, "read: [%s]", ldiflogline(logical()).c_str());
            ++counts_.errors;
        } else {
            ldifentryadd(entries_, in.name, std::move(dn));
            if (const std::optional<std::size_t> first = bydn_.insert(entries_.size() - 1)) {
                // The first record of the DN keeps it; this one goes.
                entries_.pop_back();
                open_ = false;
                reported_ = true;
                ldiflog(0,
                        "read: warning: duplicate dn ignored in line %d, first in line %d:", lines,
                        firstline_[*first - before_]);
                ldiflog(0, "read: [%s]", logical().c_str());
                ++counts_.errors;
            } else {
                ++counts_.entries;
                current_ = &entries_.back();
                firstline_.push_back(lines);
                progress_.step();
                open_ = true;
            }
        }
    }

    entrylist& entries_;
    const profilerules& rules_;
    std::optional<charsetconverter> conv_;
    std::string converted_;
    readcounts counts_;
    bool open_ = false;
    // The record being skipped is a second one of a DN, said once on its DN
    // line: its attribute lines need no warning each.
    bool reported_ = false;
    ldifentry* current_ = nullptr;
    attrlist building_;
    // The entries read here by DN, and the line of each one's record: a
    // later record with the same DN is skipped, as merging the two would
    // match neither.
    const std::size_t before_;
    dnindex bydn_;
    std::vector<int> firstline_;
    progressline progress_{"reading", 0};
};

}  // namespace

readcounts ldifread(entrylist& entries, const std::optional<std::string>& path,
                    const charsetconf& charsets, const profilerules& rules,
                    const fileurlpolicy* urls, const readtuning& tuning)
{
    if (!path) return ldifreadstream(entries, stdin, charsets, rules, urls, tuning);
    fileptr in(std::fopen(path->c_str(), "r"));
    if (!in) ldiffailopen(*path, unit, errno);
    struct stat st;
    if (fstat(fileno(in.get()), &st) == 0 && S_ISDIR(st.st_mode)) ldiffailopen(*path, unit, EISDIR);
    return ldifreadstream(entries, in.get(), charsets, rules, urls, tuning);
}

readcounts ldifreadtext(entrylist& entries, std::string_view text, const charsetconf& charsets,
                        const profilerules& rules, const fileurlpolicy* urls,
                        const readtuning& tuning)
{
    // A memory stream of no bytes cannot be opened: one byte, then none read.
    char none = 0;
    fileptr in(text.empty() ? fmemopen(&none, 1, "r")
                            : fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    if (!in) {
        int err = errno;
        ldiflog(0, "fmemopen() failed: file: %s, line: %d", unit, __LINE__);
        ldiflog(0, "strerror(): %s", std::strerror(err));
        ldiffatal();
    }
    if (text.empty()) std::fseek(in.get(), 0, SEEK_END);
    return ldifreadstream(entries, in.get(), charsets, rules, urls, tuning);
}

readcounts ldifreadstream(entrylist& entries, std::FILE* in, const charsetconf& charsets,
                          const profilerules& rules, const fileurlpolicy* urls,
                          const readtuning& tuning)
{
    entrybuilder builder(entries, charsets, rules);
    chunkreader chunks(in, tuning.chunksize);
    std::string bytes;
    int lines = 0;
    bool startsinput = true;
    while (chunks.next(bytes)) {
        lineparser parser(bytes, startsinput, urls);
        startsinput = false;
        parsedline line;
        while (parser.next(line)) builder.take(line, lines);
        lines += parser.lines();
        if (tuning.between) tuning.between();
    }
    chunks.finish();
    return builder.finish(lines);
}
