#include "ldapwrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ldapbase64.h"
#include "ldaplog.h"
#include "ldapschema.h"

namespace {

constexpr const char* unit = "ldapwrite";
constexpr std::size_t foldwidth = 64;

// An output file whose every failure ends the run: a truncated change file
// must never look like a finished one.
class outfile {
public:
    explicit outfile(const std::string& path) : path_(path)
    {
        f_.reset(std::fopen(path.c_str(), "w"));
        if (!f_) {
            ldiflog(0, "fopen() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
            ldiffatal();
        }
        std::setvbuf(f_.get(), nullptr, _IOFBF, 1 << 16);
    }
    std::FILE* get() const { return f_.get(); }
    void check(int line) const
    {
        if (std::ferror(f_.get())) fail("fwrite", line);
    }
    void close(int line)
    {
        check(line);
        if (std::fflush(f_.get()) != 0) fail("fflush", line);
        if (std::fclose(f_.release()) != 0) fail("fclose", line);
    }

private:
    [[noreturn]] void fail(const char* call, int line) const
    {
        int err = errno;
        ldiflog(0, "%s() of %s failed: file: %s, line: %d", call, path_.c_str(), unit, line);
        ldiflog(0, "strerror(): %s", std::strerror(err));
        ldiffatal();
    }
    std::string path_;
    fileptr f_;
};

void put(std::FILE* out, const char* s, std::size_t n)
{
    std::fwrite(s, 1, n, out);
}
void put(std::FILE* out, const std::string& s)
{
    put(out, s.data(), s.size());
}

std::string base64(const char* data, std::uint64_t len)
{
    // Four characters for every three bytes begun, and the closing NUL.
    std::string buf((len + 2) / 3 * 4 + 1, '\0');
    std::int32_t n =
        b64_ntop(reinterpret_cast<const unsigned char*>(data), len, buf.data(), buf.size());
    if (n < 0) {
        ldiflog(0, "b64_ntop failed: file: %s, line: %d", unit, __LINE__);
        ldiffatal();
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

void writedn(std::FILE* out, const deltaentry& e)
{
    put(out, e.dnattr);
    if (ldifsafestring(e.dn.data(), e.dn.size())) {
        put(out, ": ", 2);
        put(out, e.dn);
    } else {
        put(out, ":: ", 3);
        put(out, base64(e.dn.data(), e.dn.size()));
    }
    put(out, "\n", 1);
}

void writevalue(std::FILE* out, const deltamod& m, std::string_view v)
{
    put(out, m.attr);
    put(out, ":", 1);
    ldifwriteval(out, v.data(), v.size(), m.valtype);
}

}  // namespace

bool ldifsafestring(const char* data, std::uint64_t len)
{
    if (len == 0) return true;
    if (data[0] == ' ' || data[0] == ':' || data[0] == '<' || data[len - 1] == ' ') return false;
    for (std::uint64_t i = 0; i < len; ++i)
        if (data[i] == '\0' || data[i] == '\r' || data[i] == '\n') return false;
    return true;
}

void ldifwriteval(std::FILE* out, const char* data, std::uint64_t len, std::uint32_t valtype)
{
    if (len == 0 || out == nullptr || data == nullptr)
        ldiflog(0, "warning ldifwriteval() unexpected parameter: file: %s, line: %d", unit,
                __LINE__);
    std::string encoded;
    const char* text = data;
    std::uint64_t textlen = len;
    if (valtype == VAL_BINARY || valtype == VAL_DIRECTORY ||
        (valtype == VAL_TEXT && !ldifsafestring(data, len))) {
        // A text value that would not read back as the same bytes goes in
        // base64 like a binary one.
        encoded = base64(data, len);
        put(out, ": ", 2);
        text = encoded.data();
        textlen = encoded.size();
    } else if (valtype == VAL_TEXT) {
        put(out, " ", 1);
    } else {
        ldiflog(0, "error unknown attribute type detected: file: %s, line: %d", unit, __LINE__);
        ldiffatal();
    }
    std::uint64_t pos = 0;
    do {
        std::uint64_t n = std::min<std::uint64_t>(foldwidth, textlen - pos);
        if (pos > 0) put(out, " ", 1);
        if (n > 0) put(out, text + pos, n);
        put(out, "\n", 1);
        pos += n;
    } while (pos < textlen);
}

void ldifofflineupdate(const changelist& changes, const schemalist& schema,
                       const profilerules& rules, const offlinefiles& files)
{
    outfile mod(files.modfile);
    outfile add(files.addfile);
    for (const deltaentry& e : changes.entries) {
        switch (e.changetype) {
            case CHANGE_DELETE:
                writedn(mod.get(), e);
                put(mod.get(), "changetype: delete\n\n");
                break;
            case CHANGE_MODIFY:
                writedn(mod.get(), e);
                put(mod.get(), "changetype: modify\n");
                for (const deltamod& m : e.mods) {
                    const char* op = m.modop == MOD_ADD       ? "add: "
                                     : m.modop == MOD_REPLACE ? "replace: "
                                     : m.modop == MOD_DELETE  ? "delete: "
                                                              : nullptr;
                    if (op == nullptr) continue;
                    put(mod.get(), op, std::strlen(op));
                    put(mod.get(), m.attr);
                    put(mod.get(), "\n", 1);
                    if (m.modop != MOD_DELETE || ldifschemahasequality(schema, rules, m.attr)) {
                        for (std::string_view v : m.values)
                            if (m.modop != MOD_DELETE || !v.empty()) writevalue(mod.get(), m, v);
                    }
                    put(mod.get(), "-\n", 2);
                }
                put(mod.get(), "\n", 1);
                break;
            case CHANGE_ADD:
                writedn(add.get(), e);
                for (const deltamod& m : e.mods)
                    for (std::string_view v : m.values) writevalue(add.get(), m, v);
                put(add.get(), "\n", 1);
                break;
            default:
                break;
        }
        mod.check(__LINE__);
        add.check(__LINE__);
    }
    add.close(__LINE__);
    mod.close(__LINE__);
}
