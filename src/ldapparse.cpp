#include "ldapparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ldapbase64.h"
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

}  // namespace

int ldifparseurl(const std::string& url, std::string& value)
{
    static const char scheme[] = "file://";
    constexpr std::size_t schemelen = sizeof scheme - 1;
    if (url.size() < schemelen || !asciiequal(std::string_view(url).substr(0, schemelen), scheme)) {
        ldiflog(0, "ldifparseurl() failed (\"file://\") file: %s line: %d", unit, __LINE__);
        return -1;
    }
    std::string path = url.substr(schemelen);
    // Only a regular file has an end: a FIFO would block the read for ever
    // and a device such as /dev/zero would fill the memory. The type is
    // taken from the opened file, and opening does not wait for a writer.
    fileptr f;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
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
              std::uint32_t& valtype, charsetconverter* conv)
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
        return ldifparseurl(line.substr(skipblanks(line, pos + 1)), value);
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
