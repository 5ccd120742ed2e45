#include "ldaplog.h"

#include <ldap.h>
#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

logsettings current;

constexpr std::size_t logcut = 128;

bool plainchar(unsigned char c)
{
    // Letters, digits, punctuation and white space of the POSIX locale.
    if (c >= 0x21 && c <= 0x7e) return true;
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string timeprefix()
{
    std::time_t now = std::time(nullptr);
    char buf[64] = {0};
    if (ctime_r(&now, buf) == nullptr) return std::string(24, '?');
    return std::string(buf, 24);
}

void writeline(std::FILE* out, const std::string& text)
{
    std::string line = timeprefix();
    line += ": ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace

std::string ldiflogsanitize(const char* text, std::size_t length)
{
    std::string out;
    out.reserve(logcut + 8);
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (plainchar(c)) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "[%3.3o]", c);
            out += esc;
        }
        if (out.size() >= logcut) {
            out += "[...]";
            break;
        }
    }
    return out;
}

void ldiflog(unsigned level, const char* format, ...)
{
    if (level > current.level) return;

    char buf[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (len > sizeof buf - 1) len = sizeof buf - 1;
    std::string text = ldiflogsanitize(buf, len);

    if (current.facility != -1) {
        int prio = level == 2 ? LOG_DEBUG : level == 1 ? LOG_INFO : LOG_ERR;
        openlog("korvane", LOG_ODELAY, current.facility);
        syslog(prio, "%s", text.c_str());
        closelog();
        return;
    }
    if (current.logfile) {
        fileptr f(std::fopen(current.logfile->c_str(), "a"));
        if (!f) {
            char msg[4096];
            int m = std::snprintf(msg, sizeof msg, "fopen() of %s failed: file: %s, line: %d",
                                  current.logfile->c_str(), "ldaplog", __LINE__);
            std::size_t mlen = m < 0 ? 0 : std::min<std::size_t>(m, sizeof msg - 1);
            writeline(stdout, ldiflogsanitize(msg, mlen));
            std::exit(1);
        }
        writeline(f.get(), text);
        return;
    }
    writeline(stdout, text);
}

void ldiflogval(unsigned level, const char* format, const char* name, const char* data,
                std::uint64_t length)
{
    if (level > current.level) return;
    std::string value;
    if (data != nullptr) value.assign(data, length);
    // The value is shown as text: up to its first NUL byte.
    ldiflog(level, format, name, value.c_str());
}

void ldiflogsetup(const logsettings& settings)
{
    current = settings;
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
    std::string text = raw != nullptr ? raw : "";
    ldap_memfree(raw);
    return text;
}

void ldiflogresult(unsigned level, int rc, std::string_view diagnostic)
{
    ldiflog(level, "ldap_err2string(): %s", ldap_err2string(rc));
    if (!diagnostic.empty()) {
        const std::string text(diagnostic);
        ldiflog(level, "additional info: %s", text.c_str());
    }
}
