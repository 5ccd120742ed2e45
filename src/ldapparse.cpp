#include "ldapparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ldapbase64.h"
#include "ldapconf.h"
#include "ldapentry.h"
#include "ldapiconv.h"
#include "ldaplog.h"
#include "ldaptext.h"

namespace {

constexpr const char* unit = "ldapparse";

std::size_t skipblanks(const std::string& s, std::size_t pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    return pos;
}

// Whether path lies in the folder tree dir (both resolved).
bool within(const std::string& path, const std::string& dir)
{
    if (dir == "/") return true;
    return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// Why a file URL's file must not be read, or nullptr. The path is resolved
// first, so a link cannot lead around the checks.
const char* refused(const std::string& path, const fileurlpolicy* urls, std::string& resolved)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), std::free);
    if (!real) return nullptr;  // the open fails and says why
    resolved = real.get();
    for (const char* system : {"/proc", "/sys", "/dev"})
        if (within(resolved, system)) return "a system file";
    if (urls == nullptr) return nullptr;
    if (!urls->base.empty() && !within(resolved, urls->base)) return "outside fileurlbase";
    return nullptr;
}

}  // namespace

fileurlpolicy ldiffileurlpolicy(const fileurlconf& conf, const std::string& configpath)
{
    fileurlpolicy policy;
    if (!conf.base.empty()) {
        // A folder that does not exist (yet) holds no file: every file URL
        // is refused then, and says why.
        std::unique_ptr<char, decltype(&std::free)> real(realpath(conf.base.c_str(), nullptr),
                                                         std::free);
        policy.base = real ? real.get() : conf.base;
    }
    std::vector<std::string> secrets = conf.secretfiles;
    secrets.push_back(configpath);
    for (const std::string& f : secrets) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) policy.secrets.emplace_back(st.st_dev, st.st_ino);
    }
    return policy;
}

int ldifparseurl(const std::string& url, std::string& value, const fileurlpolicy* urls)
{
    static const char scheme[] = "file://";
    constexpr std::size_t schemelen = sizeof scheme - 1;
    if (url.size() < schemelen || !asciiequal(std::string_view(url).substr(0, schemelen), scheme)) {
        ldiflog(0, "ldifparseurl() failed (\"file://\") file: %s line: %d", unit, __LINE__);
        return -1;
    }
    std::string path = url.substr(schemelen);
    // What a file URL reads ends up in the directory and the offline files.
    std::string resolved;
    if (const char* why = refused(path, urls, resolved)) {
        ldiflog(0, "error: file URL of %s refused: %s", path.c_str(), why);
        return -1;
    }
    // Only a regular file has an end: a FIFO would block the read for ever
    // and a device such as /dev/zero would fill the memory. The type is
    // taken from the opened file, and opening does not wait for a writer.
    fileptr f;
    int fd = resolved.empty()
                 ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                 : open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0 && urls != nullptr)
        for (const auto& [dev, ino] : urls->secrets)
            if (st.st_dev == dev && st.st_ino == ino) {
                ::close(fd);
                ldiflog(0, "error: file URL of %s refused: a secret file of korvane", path.c_str());
                return -1;
            }
    if (fd >= 0) {
        // Regular files never block; reads go back to the usual mode.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f.reset(fdopen(fd, "r"));
        if (!f) ::close(fd);
    }
    if (!f) {
        ldiflog(0, "fopen() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
        return -1;
    }
    value.clear();
    char chunk[1024];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) value.append(chunk, n);
    if (std::ferror(f.get())) {
        // A directory or an I/O error: never hand on a truncated value.
        int err = errno;
        ldiflog(0, "fread() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
        ldiflog(0, "strerror(): %s", std::strerror(err));
        return -1;
    }
    ldiflog(2, "read: file [%s] with %d bytes read", path.c_str(), static_cast<int>(value.size()));
    return 0;
}

int ldifparse(const std::string& line, std::string& name, std::string& value,
              std::uint32_t& valtype, charsetconverter* conv, const fileurlpolicy* urls)
{
    auto colon = line.find(':');
    if (colon == std::string::npos) return -1;
    name = line.substr(0, colon);
    trimblanks(name);
    if (name.empty()) return -1;

    std::size_t pos = colon + 1;
    if (pos < line.size() && line[pos] == '<') {
        ldiflog(2, "read: url attribute detected attribute: %s", name.c_str());
        valtype = VAL_BINARY;
        return ldifparseurl(line.substr(skipblanks(line, pos + 1)), value, urls);
    }
    if (pos < line.size() && line[pos] == ':') {
        ldiflog(2, "read: base64 attribute detected attribute: %s", name.c_str());
        valtype = VAL_BINARY;
        std::string text = line.substr(skipblanks(line, pos + 1));
        // Room for the decoded bytes plus the one the decoder looks at for
        // stray bits after the last group.
        std::string buf(text.size() / 4 * 3 + 4, '\0');
        std::int32_t n =
            b64_pton(text.c_str(), reinterpret_cast<unsigned char*>(buf.data()), buf.size());
        if (n < 0) {
            ldiflog(0, "b64_pton() failed: file: %s, line: %d", unit, __LINE__);
            return -1;
        }
        buf.resize(static_cast<std::size_t>(n));
        value = std::move(buf);
        return 0;
    }

    pos = skipblanks(line, pos);
    if (pos == line.size()) {
        name.clear();
        value.clear();
        valtype = VAL_EMPTY;
        return 0;
    }
    std::string text = line.substr(pos);
    if (conv != nullptr) {
        if (conv->convert(text, value) != 0) return -1;
        // A conversion that yields NUL bytes ends the text there.
        auto nul = value.find('\0');
        if (nul != std::string::npos) value.resize(nul);
    } else {
        value = std::move(text);
    }
    valtype = VAL_TEXT;
    return value.empty() ? -1 : 0;
}
