#include "ldaplog.h"

#include <fcntl.h>
#include <ldap.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <unordered_set>

#include "ldapentry.h"
#include "ldaphandle.h"
#include "ldapprogress.h"
#include "ldaptext.h"

namespace {

logsettings current;
std::optional<std::size_t> logwidth;

constexpr std::size_t logcut = 128;

// The level-0 lines kept for the end of the run.
constexpr std::size_t keptlevel0 = 200;
struct level0record {
    std::deque<std::string> lines;  // "<time>: <text>", the last keptlevel0
    std::deque<std::string> texts;  // the same without the time
    std::size_t seen = 0;           // level-0 lines logged in all
    std::size_t groupstart = 0;     // seen when the last message of another level came
};
level0record level0;

// Where messages go while a logcapture lives, per thread: a thread that
// works for the run (the LDIF reader's) captures its messages, and the
// calling thread writes them in their place.
thread_local logbuffer* capturing = nullptr;

bool plainchar(unsigned char c)
{
    // Letters, digits, punctuation and the blank. Every control character,
    // line ends and tabs among them, is escaped: a value cannot forge a log
    // line of its own.
    return c >= 0x20 && c <= 0x7e;
}

std::unordered_set<std::string>& secretnames()
{
    // The password types by name and by OID: a record may name them either
    // way, and lines are logged before the schema is read.
    static std::unordered_set<std::string> names{"userpassword", "authpassword", "2.5.4.35",
                                                 "1.3.6.1.4.1.4203.1.3.4"};
    return names;
}

// The attribute type of a name: lower case, without options.
std::string basetype(std::string_view name)
{
    std::string base(ldifattrtype(name));
    for (char& c : base)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return base;
}

// The log file, created with mode 0600 (its lines may hold directory
// values). A symbolic link is not followed unless it leads to a device or a
// FIFO such as /dev/stdout.
std::FILE* openlogfile(const std::string& path)
{
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0 ||
        !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
        flags |= O_NOFOLLOW;
    // A FIFO that nobody reads would block the open for ever, with the
    // run's lock held: it is opened without waiting, and fails at once.
    int fd = open(path.c_str(), flags | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    // Lines are then written waiting for a slow reader, as to any file.
    const int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "a");
    if (f == nullptr) close(fd);
    return f;
}

std::string timeprefix()
{
    std::time_t now = std::time(nullptr);
    char buf[64] = {0};
    if (ctime_r(&now, buf) == nullptr) return std::string(24, '?');
    return std::string(buf, 24);
}

std::string stampedline(const std::string& text)
{
    std::string line = timeprefix();
    line += ": ";
    line += text;
    line += '\n';
    return line;
}

// Writes one line and hands it on at once: a run killed by a supervisor
// keeps every line written before. False when it could not be written.
bool writeline(std::FILE* out, const std::string& text)
{
    const std::string line = stampedline(text);
    return std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0;
}

// A line the log file did not take goes to standard error, after the reason
// (once a run), so that no line is lost without a trace.
void logfilefailed(const std::string& path, int err, const std::string& text)
{
    static bool told = false;
    if (!told) {
        told = true;
        const std::string why = "write to log file " + path + " failed: " + std::strerror(err);
        const std::string line = stampedline(ldiflogsanitize(why.data(), why.size()));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    const std::string line = stampedline(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void keeplevel0(const std::string& text)
{
    level0.lines.push_back(stampedline(text));
    level0.texts.push_back(text);
    if (level0.lines.size() > keptlevel0) {
        level0.lines.pop_front();
        level0.texts.pop_front();
    }
    ++level0.seen;
}

}  // namespace

namespace {

// The length of the valid UTF-8 sequence of a printable non-ASCII character
// that starts text[i], or 0; the C1 controls (U+0080 to U+009F) stay escaped.
std::size_t utf8length(const char* text, std::size_t length, std::size_t i)
{
    const std::string_view all(text, length);
    const std::size_t n = ldifutf8length(all, i);
    if (n < 2) return 0;
    if (static_cast<unsigned char>(text[i]) == 0xc2 &&
        static_cast<unsigned char>(text[i + 1]) < 0xa0)
        return 0;
    return n;
}

}  // namespace

std::string ldiflogsanitize(const char* text, std::size_t length, std::optional<std::size_t> width)
{
    const std::size_t cut = width ? *width : logcut;
    std::string out;
    out.reserve(width ? length + 8 : logcut + 8);
    // Characters shown so far: an escape counts as its five, a UTF-8
    // sequence as one.
    std::size_t shown = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (plainchar(c)) {
            out += static_cast<char>(c);
            ++shown;
        } else if (std::size_t n = width ? utf8length(text, length, i) : 0; n != 0) {
            out.append(text + i, n);
            i += n - 1;
            ++shown;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "[%3.3o]", c);
            out += esc;
            shown += 5;
        }
        if (cut != 0 && shown >= cut) {
            out += "[...]";
            break;
        }
    }
    return out;
}

namespace {

// A message's text, from its level on: kept among the level-0 lines, then
// written to the sink.
void emit(unsigned level, const std::string& text);

}  // namespace

logcapture::logcapture(logbuffer& buffer) : previous_(capturing)
{
    capturing = &buffer;
}

logcapture::~logcapture()
{
    capturing = previous_;
}

void ldiflogreplay(logbuffer& buffer)
{
    for (const logbuffer::line& l : buffer.lines_) {
        if (l.level != 0) level0.groupstart = level0.seen;
        if (l.shown) emit(l.level, l.text);
    }
    buffer.lines_.clear();
}

void ldiflog(unsigned level, const char* format, ...)
{
    if (capturing == nullptr && level != 0) level0.groupstart = level0.seen;
    if (level > current.level) {
        // Held back, it still ends a group of level-0 lines when written.
        if (capturing != nullptr && level != 0) capturing->lines_.push_back({level, false, {}});
        return;
    }

    char fixed[4096];
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(fixed, sizeof fixed, format, ap);
    va_end(ap);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    const char* buf = fixed;
    // Uncut lines (logwidth 0) or a wide cut are written whole.
    std::string whole;
    const bool wide = logwidth && (*logwidth == 0 || *logwidth >= sizeof fixed);
    if (len > sizeof fixed - 1 && wide) {
        whole.resize(len + 1);
        std::vsnprintf(whole.data(), whole.size(), format, again);
        buf = whole.data();
    } else if (len > sizeof fixed - 1) {
        len = sizeof fixed - 1;
    }
    va_end(again);
    // Line feeds that end the format itself are the message's own (an empty
    // line after it); any other control character came from a value and is
    // escaped.
    std::size_t ownfeeds = 0;
    for (std::size_t f = std::strlen(format); f > 0 && format[f - 1] == '\n'; --f) ++ownfeeds;
    std::size_t feeds = 0;
    while (feeds < ownfeeds && feeds < len && buf[len - 1 - feeds] == '\n') ++feeds;
    std::string text = ldiflogsanitize(buf, len - feeds, logwidth);
    text.append(feeds, '\n');
    if (capturing != nullptr) {
        capturing->lines_.push_back({level, true, std::move(text)});
        return;
    }
    emit(level, text);
}

namespace {

void emit(unsigned level, const std::string& text)
{
    if (level == 0) keeplevel0(text);

    if (current.facility != -1) {
        int prio = level == 2 ? LOG_DEBUG : level == 1 ? LOG_INFO : LOG_ERR;
        openlog("korvane", LOG_ODELAY, current.facility);
        syslog(prio, "%s", text.c_str());
        closelog();
        return;
    }
    if (current.logfile) {
        fileptr f(openlogfile(*current.logfile));
        if (!f) {
            const int err = errno;
            char msg[4096];
            int m = std::snprintf(msg, sizeof msg, "fopen() of %s failed: file: %s, line: %d",
                                  current.logfile->c_str(), "ldaplog", __LINE__);
            std::size_t mlen = m < 0 ? 0 : std::min<std::size_t>(m, sizeof msg - 1);
            const std::string opening = ldiflogsanitize(msg, mlen);
            // A FIFO without a reader says ENXIO, which names no FIFO.
            if (err == ENXIO)
                m = std::snprintf(msg, sizeof msg, "strerror(): %s (a FIFO that nobody reads)",
                                  std::strerror(err));
            else
                m = std::snprintf(msg, sizeof msg, "strerror(): %s", std::strerror(err));
            mlen = m < 0 ? 0 : std::min<std::size_t>(m, sizeof msg - 1);
            const std::string reason = ldiflogsanitize(msg, mlen);
            for (std::FILE* out : {stdout, stderr}) {
                writeline(out, opening);
                writeline(out, reason);
            }
            // The log itself cannot be written: nothing else can report it.
            std::exit(1);
        }
        if (!writeline(f.get(), text)) logfilefailed(*current.logfile, errno, text);
        // A full disk may show only when the file is closed.
        else if (std::fclose(f.release()) != 0)
            logfilefailed(*current.logfile, errno, text);
        return;
    }
    progressline::hide();
    writeline(stdout, text);
}

}  // namespace

errorlines ldiflogerrors()
{
    return {{level0.lines.begin(), level0.lines.end()}, level0.seen - level0.lines.size()};
}

void ldiflogreplayerrors(std::FILE* out)
{
    const errorlines e = ldiflogerrors();
    if (e.dropped != 0)
        writeline(out, "(" + std::to_string(e.dropped) + " earlier level-0 lines are in the log)");
    for (const std::string& line : e.lines) std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

std::vector<std::string> ldiflastlevel0()
{
    const std::size_t n = std::min(level0.seen - level0.groupstart, level0.texts.size());
    return {level0.texts.end() - static_cast<std::ptrdiff_t>(n), level0.texts.end()};
}

void ldiflogaddsecrets(const std::vector<std::string>& names)
{
    for (const std::string& n : names) secretnames().insert(basetype(n));
}

bool ldifsecretattr(std::string_view name)
{
    return secretnames().contains(basetype(name));
}

std::string ldiflogline(const std::string& line)
{
    auto colon = line.find(':');
    if (colon == std::string::npos) return line;
    std::string_view name(line.data(), colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    if (!ldifsecretattr(name)) return line;
    // The name and the kind of value (":", "::" or ":<") stay visible.
    std::size_t end = colon + 1;
    if (end < line.size() && (line[end] == ':' || line[end] == '<')) ++end;
    return line.substr(0, end) + " " + ldiflogmask;
}

void ldiflogval(unsigned level, const char* format, const char* name, const char* data,
                std::uint64_t length, const char* attr)
{
    if (level > current.level) return;
    if (ldifsecretattr(attr != nullptr ? attr : name != nullptr ? name : "")) {
        ldiflog(level, format, name, ldiflogmask);
        return;
    }
    std::string value;
    if (data != nullptr) value.assign(data, length);
    // The value is shown as text: up to its first NUL byte.
    ldiflog(level, format, name, value.c_str());
}

void ldiflogsetup(const logsettings& settings)
{
    current = settings;
    logwidth.reset();
}

void ldiflogsetwidth(std::optional<std::size_t> width)
{
    logwidth = width;
}

const logsettings& ldiflogsettings()
{
    return current;
}

void ldiffatal()
{
    throw fatalerror();
}

void ldiffailcall(const char* call, const char* unit, std::source_location where)
{
    ldiflog(0, "%s() failed: file: %s, line: %d", call, unit, static_cast<int>(where.line()));
    ldiffatal();
}

void ldiffailcall(const char* call, const char* unit, int rc, std::source_location where)
{
    ldiflog(0, "%s() failed: file: %s, line: %d", call, unit, static_cast<int>(where.line()));
    ldiflog(0, "ldap_err2string(): %s", ldap_err2string(rc));
    ldiffatal();
}

void ldiffailopen(const std::string& path, const char* unit, int err, std::source_location where)
{
    ldiflog(0, "fopen() of %s failed: file: %s, line: %d", path.c_str(), unit,
            static_cast<int>(where.line()));
    ldiflog(0, "strerror(): %s", std::strerror(err));
    ldiffatal();
}
void ldiffailcall(const char* call, const char* unit, LDAP* ld, int rc, std::source_location where)
{
    ldiffailcall(call, unit, rc, ldifdiagnostic(ld), where);
}

void ldiffailcall(const char* call, const char* unit, int rc, std::string_view diagnostic,
                  std::source_location where)
{
    ldiflog(0, "%s() failed: file: %s, line: %d", call, unit, static_cast<int>(where.line()));
    ldiflogresult(0, rc, diagnostic);
    ldiffatal();
}

std::string ldifdiagnostic(LDAP* ld)
{
    char* raw = nullptr;
    if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &raw) != LDAP_OPT_SUCCESS)
        return {};
    const ldapstring holder(raw);
    return raw != nullptr ? raw : "";
}

void ldiflogresult(unsigned level, int rc, std::string_view diagnostic)
{
    ldiflog(level, "ldap_err2string(): %s", ldap_err2string(rc));
    if (!diagnostic.empty()) {
        const std::string text(diagnostic);
        ldiflog(level, "additional info: %s", text.c_str());
    }
}
