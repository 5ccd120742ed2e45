#include "ldapread.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ldapdn.h"
#include "ldapiconv.h"
#include "ldaplog.h"
#include "ldapparse.h"
#include "ldapprogress.h"
#include "ldapstop.h"
#include "ldaptext.h"

namespace {

constexpr const char* unit = "ldapread";

struct bufferfree {
    void operator()(char* p) const { std::free(p); }
};

// Physical lines of any length, with a one-character look-ahead.
class linereader {
public:
    explicit linereader(std::FILE* f) : f_(f) {}

    // Reads one line with its line end; false at the end of the input.
    bool read(std::string& line)
    {
        char* raw = buf_.release();
        ssize_t n = getline(&raw, &cap_, f_);
        buf_.reset(raw);
        if (n < 0) {
            if (std::ferror(f_)) {
                int err = errno;
                // Waiting for the input when a signal stopped the run.
                if (err == EINTR) ldifstopcheck("the input was read whole");
                ldiflog(0, "getline() failed: file: %s, line: %d", unit, __LINE__);
                ldiflog(0, "strerror(): %s", std::strerror(err));
                ldiffatal();
            }
            return false;
        }
        line.assign(raw, static_cast<std::size_t>(n));
        ++read_;
        // A cut file ends inside its last line: the value there is cut too,
        // and the records after it are missing.
        if (line.back() != '\n') {
            ldiflog(0, "read: line %d has no line end: the input is cut short", read_);
            ldiffatal();
        }
        // A byte order mark is no part of the first line.
        if (read_ == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        return true;
    }
    int peek()
    {
        int c = std::getc(f_);
        if (c != EOF) std::ungetc(c, f_);
        return c;
    }

private:
    std::FILE* f_;
    std::unique_ptr<char, bufferfree> buf_;
    std::size_t cap_ = 0;
    int read_ = 0;
};

void chomp(std::string& line)
{
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
}

}  // namespace

readcounts ldifread(entrylist& entries, const std::optional<std::string>& path,
                    const charsetconf& charsets, const profilerules& rules,
                    const fileurlpolicy* urls)
{
    if (!path) return ldifreadstream(entries, stdin, charsets, rules, urls);
    fileptr in(std::fopen(path->c_str(), "r"));
    if (!in) ldiffailopen(*path, unit, errno);
    struct stat st;
    if (fstat(fileno(in.get()), &st) == 0 && S_ISDIR(st.st_mode)) ldiffailopen(*path, unit, EISDIR);
    return ldifreadstream(entries, in.get(), charsets, rules, urls);
}

readcounts ldifreadtext(entrylist& entries, std::string_view text, const charsetconf& charsets,
                        const profilerules& rules, const fileurlpolicy* urls)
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
    return ldifreadstream(entries, in.get(), charsets, rules, urls);
}

readcounts ldifreadstream(entrylist& entries, std::FILE* in, const charsetconf& charsets,
                          const profilerules& rules, const fileurlpolicy* urls)
{
    std::vector<std::string> skipped;
    std::optional<charsetconverter> conv;
    if (charsets.iconv) conv.emplace(charsets.ldapcharset, charsets.ldifcharset);
    int lines = 0, nentries = 0, nattrs = 0, nempty = 0, nerrors = 0;
    bool open = false;
    // The record being skipped is a second one of a DN, said once on its DN
    // line: its attribute lines need no warning each.
    bool reported = false;
    ldifentry* current = nullptr;
    linereader reader(in);
    std::string logical, cont, name, value;
    std::uint32_t valtype = 0;
    // The entries read here by DN, and the line of each one's record: a
    // later record with the same DN is skipped, as merging the two would
    // match neither.
    const std::size_t before = entries.size();
    dnindex bydn(entries);
    std::vector<int> firstline;
    // The entry being read collects its values here, and takes a copy of
    // just its size once complete: no entry keeps the room of a growing
    // buffer, and the buffer's room serves every entry.
    attrlist building;
    auto complete = [&] {
        if (current != nullptr) current->attrs.assign(building);
        building.clear();
        current = nullptr;
    };

    progressline progress("reading", 0);
    while (reader.read(logical)) {
        const bool comment = !logical.empty() && logical[0] == '#';
        if (comment) logical.clear();
        chomp(logical);
        ++lines;
        const bool atfirstline = lines == 1;

        // Continuation lines join the line before them; those of a comment
        // belong to the comment and are dropped with it. Lines are read
        // whole, so a value may be of any length.
        while (true) {
            int c = reader.peek();
            if (c != ' ' && c != '\t') break;
            if (!comment && logical.empty()) break;
            if (!reader.read(cont)) break;
            ++lines;
            if (comment) continue;
            chomp(cont);
            logical.append(cont, 1, std::string::npos);
        }
        if (logical.empty()) continue;

        if (logical.find('\0') != std::string::npos ||
            ldifparse(logical, name, value, valtype, conv ? &*conv : nullptr, urls) != 0) {
            ldiflog(0, "read: parse error in line %d: [%s]", lines, ldiflogline(logical).c_str());
            ldiffatal();
        }
        // Exports begin with the LDIF version line; as the input's first
        // line it says what the file is, and is no attribute out of place.
        if (atfirstline && asciiequal(name, "version") && valtype == VAL_TEXT && value == "1")
            continue;
        if (valtype == VAL_EMPTY) {
            ldiflog(2, "read: warning, empty attribute ignored in line %d:", lines);
            ++nempty;
            // An empty DN closes the entry before it, so the attributes of
            // the broken record cannot join that entry.
            std::string dnname = logical.substr(0, logical.find(':'));
            trimblanks(dnname);
            if (asciiequal(dnname, "dn")) {
                complete();
                open = false;
                reported = false;
            }
            continue;
        }
        if (asciiequal(name, "dn")) {
            complete();
            reported = false;
            // A DN holding a NUL byte is refused as invalid by the library.
            std::string dn;
            try {
                dn = ldifnormdn(value);
            } catch (const fatalerror&) {
                // After the library's words, where and most likely why.
                if (!ldifvalidutf8(value))
                    ldiflog(0,
                            "read: the DN in line %d is not valid UTF-8: export the input as "
                            "UTF-8, or set iconv: yes and ldifcharset to its character set",
                            lines);
                else
                    ldiflog(0, "read: the DN in line %d is not a valid DN", lines);
                throw;
            }
            if (!ldifinbasedn(dn, rules.base())) {
                open = false;
                ldiflog(0, "read: warning: unknown basedn ignored %d:", lines);
                ldiflog(0, "read: [%s]", ldiflogline(logical).c_str());
                ++nerrors;
            } else if (!ldifinscope(dn, rules.base(), rules.scope())) {
                // The profile's searches would never find it: it would be
                // deleted and added again on every run.
                open = false;
                ldiflog(0, "read: warning: outside the scope ignored %d:", lines);
                ldiflog(0, "read: [%s]", ldiflogline(logical).c_str());
                ++nerrors;
            } else {
                ldifentryadd(entries, name, dn);
                if (const std::optional<std::size_t> first = bydn.insert(entries.size() - 1)) {
                    // The first record of the DN keeps it; this one goes.
                    entries.pop_back();
                    open = false;
                    reported = true;
                    ldiflog(0, "read: warning: duplicate dn ignored in line %d, first in line %d:",
                            lines, firstline[*first - before]);
                    ldiflog(0, "read: [%s]", logical.c_str());
                    ++nerrors;
                } else {
                    ++nentries;
                    current = &entries.back();
                    firstline.push_back(lines);
                    progress.step();
                    open = true;
                }
            }
            continue;
        }
        if (open) {
            ++nattrs;
            building.add(name, value, valtype);
        } else {
            if (!reported) {
                ldiflog(0, "fread: warning, unexpected attribute in line %d:", lines);
                ldiflog(0, "read: [%s]", ldiflogline(logical).c_str());
            }
            ++nerrors;
            if (asciiequal(ldifattrtype(name), rules.filter())) skipped.push_back(value);
        }
    }

    complete();
    if (conv) conv->close();
    ldiflog(1, "read:   %10d lines      processed", lines);
    ldiflog(1, "read:   %10d entries    processed", nentries);
    ldiflog(1, "read:   %10d attributes processed", nattrs);
    ldiflog(1, "read:   %10d empty attr processed", nempty);
    ldiflog(1, "read:   %10d errors     proceesed", nerrors);
    return {lines, nentries, nattrs, nempty, nerrors, std::move(skipped)};
}
