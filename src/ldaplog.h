// Logging: one call for every message of the program, with a level filter,
// sanitising, a fixed cut and three sinks (syslog, log file, stdout); and
// the fatal error that ends a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct ldap LDAP;

// An open stdio file, closed when the handle goes.
struct fileclose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using fileptr = std::unique_ptr<std::FILE, fileclose>;

// Where log lines go and which levels are written.
struct logsettings {
    unsigned level = 0;                  // unsigned threshold
    std::optional<std::string> logfile;  // none: standard output
    int facility = -1;                   // syslog facility code, -1 none
};

// Sets the sink for every later message; the driver calls it once.
void ldiflogsetup(const logsettings& settings);
// Sets the logwidth for every later message (read from the configuration,
// after the first messages): none, lines cut at 128 characters and every
// byte outside printable ASCII escaped; set, lines cut at that many
// characters (0: never) and valid UTF-8 shown as text. ldiflogsetup puts it
// back to none.
void ldiflogsetwidth(std::optional<std::size_t> width);
const logsettings& ldiflogsettings();

// Levels in use: 0 errors, 1 summaries, 2 detail.
void ldiflog(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Messages held back to be written later, in another order than they were
// logged in (the outcome of a request that was answered before earlier ones).
class logbuffer {
public:
    bool empty() const { return lines_.empty(); }
    // The same messages held in the same order.
    friend bool operator==(const logbuffer&, const logbuffer&) = default;

private:
    friend void ldiflog(unsigned, const char*, ...);
    friend void ldiflogreplay(logbuffer&);
    struct line {
        unsigned level;
        bool shown;  // within the level in force: the text is kept
        std::string text;
        bool operator==(const line&) const = default;
    };
    std::vector<line> lines_;
};

// While it lives, every message of this thread goes into the buffer instead
// of the log. A fatal condition must not be logged under it (its lines
// would wait), unless the buffer is replayed before the error is raised.
class logcapture {
public:
    explicit logcapture(logbuffer& buffer);
    ~logcapture();
    logcapture(const logcapture&) = delete;
    logcapture& operator=(const logcapture&) = delete;

private:
    logbuffer* previous_;
};

// Writes the messages of the buffer as if they were logged now, and empties
// it.
void ldiflogreplay(logbuffer& buffer);

// Logs one attribute value. The format holds two %s: the name and the
// value. The value is shown up to its first NUL byte; data may be null.
// The value of a secret attribute (the name, or attr when given) is shown
// as a fixed mask.
void ldiflogval(unsigned level, const char* format, const char* name, const char* data,
                std::uint64_t length, const char* attr = nullptr);

// What is shown in place of a secret value.
inline constexpr const char* ldiflogmask = "********";

// Attribute types whose values never appear in a log line: userPassword and
// authPassword from the start, the types derived from them once the schema
// is known. Names compare ignoring case and attribute options.
void ldiflogaddsecrets(const std::vector<std::string>& names);
bool ldifsecretattr(std::string_view name);
// An LDIF line as logged: the value of a secret attribute masked.
std::string ldiflogline(const std::string& line);

// The level-0 lines of the run so far, as written ("<time>: <text>"): the
// last ones kept, and how many earlier ones were dropped to keep memory
// bounded. A run whose log goes to a file or to syslog ends by showing them
// on standard error, where cron sees them.
struct errorlines {
    std::vector<std::string> lines;
    std::size_t dropped = 0;
};
errorlines ldiflogerrors();
// Writes ldiflogerrors() to out.
void ldiflogreplayerrors(std::FILE* out);
// The texts of the last level-0 messages logged one after the other, with
// no message of another level between them: what a fatal condition said.
std::vector<std::string> ldiflastlevel0();

// Turns a formatted message into the printable text written to the sinks:
// by default cut at 128 characters, every byte outside printable ASCII
// escaped; with a width, cut at that many characters (0: not cut), and each
// valid UTF-8 sequence of a printable character kept as it is.
std::string ldiflogsanitize(const char* text, std::size_t length,
                            std::optional<std::size_t> width = std::nullopt);

// A fatal condition that has been logged; the driver turns it into exit
// status 1.
class fatalerror : public std::runtime_error {
public:
    fatalerror() : std::runtime_error("fatal error (logged)") {}
};

// Ends the run after a fatal condition has been logged.
[[noreturn]] void ldiffatal();

// Logs "<call>() failed: file: <unit>, line: <n>" at level 0, with the
// caller's line, and ends the run.
[[noreturn]] void ldiffailcall(const char* call, const char* unit,
                               std::source_location where = std::source_location::current());
// The same, followed by "ldap_err2string(): <text>" for the result code.
[[noreturn]] void ldiffailcall(const char* call, const char* unit, int rc,
                               std::source_location where = std::source_location::current());
// The same for the result of a request on the session, with the server's
// own reason on one more line when it sent one.
[[noreturn]] void ldiffailcall(const char* call, const char* unit, LDAP* ld, int rc,
                               std::source_location where = std::source_location::current());
// The same with the server's reason taken from a parsed result.
[[noreturn]] void ldiffailcall(const char* call, const char* unit, int rc,
                               std::string_view diagnostic,
                               std::source_location where = std::source_location::current());

// The diagnostic message of the session's last result ("" when the server
// sent none).
std::string ldifdiagnostic(LDAP* ld);
// Logs "ldap_err2string(): <text>" for the result code and, when the
// server sent a reason, "additional info: <reason>" after it.
void ldiflogresult(unsigned level, int rc, std::string_view diagnostic);

// Logs "fopen() of <path> failed: file: <unit>, line: <n>" and the system's
// reason for err at level 0, and ends the run.
[[noreturn]] void ldiffailopen(const std::string& path, const char* unit, int err,
                               std::source_location where = std::source_location::current());
