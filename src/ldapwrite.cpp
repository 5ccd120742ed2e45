/*
 * Writes changes as LDIF, either one record to an open stream or a whole change list to two files,
 * one for additions and one for everything else. ldifofflineupdate checks the two paths, opens an
 * outputfile for each, lets writerecord choose the lines for each entry, then closes both files
 * before it commits either. An outputfile collects a regular file under a temporary name and
 * renames it into place on commit, while a device or FIFO is written directly. Values go through
 * ldifwriteval, which chooses plain text or base64 and folds long lines. Write errors stay in the
 * stream until check or close looks for them.
 */
#include "ldapwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ldapbase64.h"
#include "ldaplog.h"
#include "ldapplan.h"
#include "ldapschema.h"

namespace {

constexpr const char* unit = "ldapwrite";
constexpr std::size_t foldwidth = 64;

// A device or a FIFO: written in place, never replaced.
bool specialfile(mode_t mode)
{
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

}  // namespace

// Renaming a temporary file onto a link would replace the link and leave its target as it was. A
// link to a device or FIFO passes, since that is written in place. A path that lstat cannot read
// passes too, and is left to the later open.
void ldifrefuselink(const std::string& path)
{
    struct stat st, target;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    if (stat(path.c_str(), &target) == 0 && specialfile(target.st_mode)) return;
    ldiflog(0, "error: %s is a symbolic link, not written: file: %s, line: %d", path.c_str(), unit,
            __LINE__);
    ldiffatal();
}

namespace {

// Whether two paths name one file: the same file when both exist, else the
// same name in the same folder.
bool samefile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // The folder part keeps its slash, so "/x" gives "/" and not an empty name. "mod.ldif" and
    // "./mod.ldif" split into "." and "./" with equal names, and stat then finds one folder for
    // both.
    auto split = [](const std::string& p) {
        const auto slash = p.rfind('/');
        return std::pair{slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1),
                         slash == std::string::npos ? p : p.substr(slash + 1)};
    };
    const auto [da, na] = split(a);
    const auto [db, nb] = split(b);
    return na == nb && stat(da.c_str(), &sa) == 0 && stat(db.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The result of fwrite is not looked at here: the stream keeps its error flag, which
// outputfile::check reads later.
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

// Unlike a value, the DN is written on one line whatever its length.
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
    // Only the first colon is written here; ldifwriteval adds a blank for plain text or a second
    // colon and a blank for base64.
    put(out, m.attr);
    put(out, ":", 1);
    ldifwriteval(out, v.data(), v.size(), m.valtype);
}

void writeadd(std::FILE* out, const deltaentry& e, bool changetype)
{
    writedn(out, e);
    if (changetype) put(out, "changetype: add\n");
    for (const deltamod& m : e.mods)
        for (std::string_view v : m.values) writevalue(out, m, v);
}

// Writes the DN line, the changetype line when asked and the attribute
// lines of e; the empty line that ends the record is the caller's.
void writerecord(std::FILE* out, const deltaentry& e, const schemalist& schema,
                 const profilerules& rules, bool changetypeforadd)
{
    switch (e.changetype) {
        case CHANGE_DELETE:
            writedn(out, e);
            put(out, "changetype: delete\n");
            break;
        case CHANGE_MODIFY:
            writedn(out, e);
            put(out, "changetype: modify\n");
            for (const deltamod& m : e.mods) {
                const char* op = m.modop == MOD_ADD       ? "add: "
                                 : m.modop == MOD_REPLACE ? "replace: "
                                 : m.modop == MOD_DELETE  ? "delete: "
                                                          : nullptr;
                // An operation without an LDIF keyword is left out whole, with its values and its
                // closing "-" line.
                if (op == nullptr) continue;
                put(out, op, std::strlen(op));
                put(out, m.attr);
                put(out, "\n", 1);
                // A delete without value lines removes the whole attribute. Values are listed for
                // it only where ldifdeletenamesvalues says so, and empty ones are skipped.
                if (m.modop != MOD_DELETE || ldifdeletenamesvalues(schema, rules, m.attr)) {
                    for (std::string_view v : m.values)
                        if (m.modop != MOD_DELETE || !v.empty()) writevalue(out, m, v);
                }
                put(out, "-\n", 2);
            }
            break;
        case CHANGE_ADD:
            writeadd(out, e, changetypeforadd);
            break;
        case CHANGE_RENAME:
            writedn(out, e);
            put(out, "changetype: modrdn\n");
            put(out, "newrdn:");
            ldifwriteval(out, e.newrdn.data(), e.newrdn.size(), VAL_TEXT);
            put(out, e.deleteoldrdn ? "deleteoldrdn: 1\n" : "deleteoldrdn: 0\n");
            // Without this line the entry keeps its parent.
            if (!e.newsuperior.empty()) {
                put(out, "newsuperior:");
                ldifwriteval(out, e.newsuperior.data(), e.newsuperior.size(), VAL_TEXT);
            }
            break;
        default:
            break;
    }
}

}  // namespace

// Ends with an open stream or a fatal error, so the other methods can rely on f_ until close.
// temp_ tells the two ways of writing apart later: it is empty for a device or FIFO and holds the
// temporary name otherwise.
outputfile::outputfile(const std::string& path) : path_(path)
{
    ldifrefuselink(path);
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    int fd = -1;
    if (exists && specialfile(st.st_mode)) {
        // A FIFO that nobody reads would block the open for ever, with the
        // run's lock held: it fails at once instead.
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENXIO)
            ldiflog(0, "error: %s is a FIFO that nobody reads", path.c_str());
        // O_NONBLOCK was wanted for the open only; with it left on, a write to a full FIFO would
        // fail instead of waiting for the reader.
        const int fl = fd < 0 ? -1 : fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            fd = -1;
            errno = err;
        }
    } else if (exists && !S_ISREG(st.st_mode)) {
        // Nothing was opened here, so an errno is set for the failure report below.
        errno = EISDIR;
    } else {
        const auto slash = path.rfind('/');
        // "out/mod.ldif" becomes "out/.mod.ldif.XXXXXX": in the same folder, hence on the same
        // file system, as rename requires. The file put in place is this new one, so it has mode
        // 0600 whatever the mode of the one it replaces.
        temp_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
        fd = mkostemp(temp_.data(), O_CLOEXEC);  // mode 0600
        // No file was made, so discard must have no name to unlink.
        if (fd < 0) temp_.clear();
    }
    if (fd >= 0) {
        f_.reset(fdopen(fd, "w"));
        if (!f_) ::close(fd);
    }
    if (!f_) {
        const int err = errno;
        // The destructor does not run for an object whose constructor did not finish, so the
        // temporary file is removed here. errno is saved first because the cleanup may change it.
        discard();
        ldiffailopen(path, unit, err);
    }
    std::setvbuf(f_.get(), nullptr, _IOFBF, 1 << 16);
}

outputfile::~outputfile()
{
    discard();
}

void outputfile::check(int line)
{
    if (std::ferror(f_.get())) fail("fwrite", line);
}

// The steps go from the stream's buffer to the kernel and then to the disk, so that a later commit
// never gives the final name to data not yet stored. fsync is kept to the temporary file, as a
// FIFO does not support it. Once this returns f_ is empty, and check must not be called again.
void outputfile::close(int line)
{
    check(line);
    if (std::fflush(f_.get()) != 0) fail("fflush", line);
    if (!temp_.empty() && fsync(fileno(f_.get())) != 0) fail("fsync", line);
    // release gives up ownership first, so discard cannot close the stream a second time, even
    // when fclose fails.
    if (std::fclose(f_.release()) != 0) fail("fclose", line);
}

void outputfile::commit(int line)
{
    if (temp_.empty()) return;
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail("rename", line);
    // The temporary name no longer exists, and clearing it leaves the destructor nothing to
    // unlink.
    temp_.clear();
}

void outputfile::discard()
{
    f_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

void outputfile::fail(const char* call, int line)
{
    // Saved before the first log call, which may change errno.
    int err = errno;
    ldiflog(0, "%s() of %s failed: file: %s, line: %d", call, path_.c_str(), unit, line);
    ldiflog(0, "strerror(): %s", std::strerror(err));
    discard();
    ldiffatal();
}

void ldifwritechange(std::FILE* out, const deltaentry& e, const schemalist& schema,
                     const profilerules& rules)
{
    writerecord(out, e, schema, rules, true);
}

void ldifwriteaddition(std::FILE* out, const deltaentry& e)
{
    writeadd(out, e, true);
}

void ldifcheckofflinefiles(const offlinefiles& files)
{
    ldifrefuselink(files.modfile);
    ldifrefuselink(files.addfile);
    // Both in one file would lose the additions: the second file written
    // replaces the first. A device such as /dev/stdout may take both.
    struct stat st;
    // When stat fails, the file does not exist yet, but both paths would still end in the same
    // name, so this is refused as well.
    if (samefile(files.modfile, files.addfile) &&
        (stat(files.modfile.c_str(), &st) != 0 || !specialfile(st.st_mode))) {
        ldiflog(0, "config error: modfile and addfile name the same file [%s]",
                files.modfile.c_str());
        ldiffatal();
    }
}

bool ldifsafestring(const char* data, std::uint64_t len)
{
    // Returns before data[0] and data[len - 1] are read, which an empty string does not have.
    if (len == 0) return true;
    if (data[0] == ' ' || data[0] == ':' || data[0] == '<' || data[len - 1] == ' ') return false;
    // Bytes above 127 pass, so UTF-8 text stays readable; ldifwriteval is stricter with values of
    // type VAL_DIRECTORY.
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
    // A value read from the directory goes as plain text only when it is
    // printable ASCII that reads back as the same bytes; anything else
    // (binary data, other encodings) in base64.
    const bool plainascii =
        valtype == VAL_DIRECTORY && ldifsafestring(data, len) &&
        std::all_of(data, data + len, [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (valtype == VAL_BINARY || (valtype == VAL_DIRECTORY && !plainascii) ||
        (valtype == VAL_TEXT && !ldifsafestring(data, len))) {
        // A text value that would not read back as the same bytes goes in
        // base64 like a binary one.
        encoded = base64(data, len);
        put(out, ": ", 2);
        text = encoded.data();
        textlen = encoded.size();
    } else if (valtype == VAL_TEXT || plainascii) {
        put(out, " ", 1);
    } else {
        ldiflog(0, "error unknown attribute type detected: file: %s, line: %d", unit, __LINE__);
        ldiffatal();
    }
    std::uint64_t pos = 0;
    // A value of 150 characters gives pieces of 64, 64 and 22, the later ones after a blank that
    // marks a continuation line. The loop runs at least once, so an empty value still gets its
    // line end.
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
    // This has to come before the constructors, since opening a device or FIFO already acts on it.
    ldifcheckofflinefiles(files);
    outputfile mod(files.modfile);
    outputfile add(files.addfile);
    for (const deltaentry& e : changes.entries) {
        if (e.changetype == CHANGE_DELETE || e.changetype == CHANGE_MODIFY ||
            e.changetype == CHANGE_ADD || e.changetype == CHANGE_RENAME) {
            // Additions go to their own file as content records.
            std::FILE* out = e.changetype == CHANGE_ADD ? add.get() : mod.get();
            // With false, an addition gets no changetype line, while the other kinds of change
            // still write theirs.
            writerecord(out, e, schema, rules, false);
            put(out, "\n", 1);
        }
        // Looking after each entry stops a long run soon after a write fails, for example on a
        // full disk.
        mod.check(__LINE__);
        add.check(__LINE__);
    }
    // Both files are complete before the first rename, so a failed write or close of either leaves
    // both old files in place.
    add.close(__LINE__);
    mod.close(__LINE__);
    mod.commit(__LINE__);
    add.commit(__LINE__);
}
