#include "ldapparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "ldapbase64.h"
#include "ldapconf.h"
#include "ldapentry.h"
#include "ldapfile.h"
#include "ldapiconv.h"
#include "ldaplog.h"
#include "ldaptext.h"

namespace {

constexpr const char* unit = "ldapparse";

std::size_t skipblanks(std::string_view s, std::size_t pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    return pos;
}

// The part of path below the folder dir (none when path is not in it), by
// the names alone: that part is then opened from the folder itself, which
// judges every component.
std::optional<std::string> below(const std::string& path, std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) return std::nullopt;
    if (dir == "/") dir.clear();
    if (path.compare(0, dir.size(), dir) != 0) return std::nullopt;
    if (path.size() > dir.size() && path[dir.size()] != '/') return std::nullopt;
    const std::size_t rest = path.find_first_not_of('/', dir.size());
    return rest == std::string::npos ? std::string(".") : path.substr(rest);
}

// The path from the root, without "." and repeated slashes, which are no
// step anywhere ("..", a step up, is judged by the open); empty when the
// working folder is not known.
std::string plainpath(const std::string& path)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), std::free);
        if (!cwd) return "";
        absolute = std::string(cwd.get()) + "/" + absolute;
    }
    std::string plain;
    for (std::size_t pos = 0; pos < absolute.size();) {
        const std::size_t end = std::min(absolute.find('/', pos), absolute.size());
        const std::string_view part = std::string_view(absolute).substr(pos, end - pos);
        if (!part.empty() && part != ".") plain += "/" + std::string(part);
        pos = end + 1;
    }
    return plain.empty() ? "/" : plain;
}

// The file a file URL names, opened for its type and place only (O_PATH:
// nothing is read, no device or FIFO is really opened), or why it is
// refused. With a base the file is opened from the base's own descriptor.
filedesc openurlfile(const std::string& path, const fileurlpolicy* urls, const char*& why)
{
    constexpr int flags = O_PATH | O_CLOEXEC;
    if (urls == nullptr || urls->base.empty()) return filedesc(open(path.c_str(), flags));
    const std::string absolute = plainpath(path);
    std::optional<std::string> rest = below(absolute, urls->base);
    if (!rest) rest = below(absolute, urls->givenbase);
    if (!rest || !urls->basedir || !urls->basedir->valid()) {
        why = "outside fileurlbase";
        return filedesc();
    }
    filedesc fd = ldifopenbeneath(urls->basedir->get(), *rest, flags);
    if (!fd.valid() && errno == EXDEV) why = "outside fileurlbase";
    if (!fd.valid() && errno == ELOOP) why = "a symbolic link under fileurlbase";
    return fd;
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
        policy.givenbase = conf.base;
        policy.basedir = std::make_shared<const filedesc>(
            open(conf.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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
    // The name is looked up once; every check is made on what was opened.
    const char* why = nullptr;
    const filedesc found = openurlfile(path, urls, why);
    if (found.valid() && ldifsystemfile(found.get())) why = "a system file";
    if (why != nullptr) {
        ldiflog(0, "error: file URL of %s refused: %s", path.c_str(), why);
        return -1;
    }
    // Only a regular file has an end: a FIFO would block the read for ever
    // and a device such as /dev/zero would fill the memory.
    struct stat st;
    const bool regular = found.valid() && fstat(found.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && urls != nullptr)
        for (const auto& [dev, ino] : urls->secrets)
            if (st.st_dev == dev && st.st_ino == ino) {
                ldiflog(0, "error: file URL of %s refused: a secret file of korvane", path.c_str());
                return -1;
            }
    fileptr f;
    if (regular) {
        filedesc fd = ldifreopen(found.get(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd.valid()) {
            f.reset(fdopen(fd.get(), "r"));
            if (f) fd.release();
        }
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

int ldifparseview(std::string_view line, std::string_view& name, std::string_view& value,
                  std::string& store, std::uint32_t& valtype, const fileurlpolicy* urls)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return -1;
    name = line.substr(0, colon);
    const std::size_t first = name.find_first_not_of(" \t");
    if (first == std::string_view::npos) return -1;
    name = name.substr(first, name.find_last_not_of(" \t") - first + 1);

    std::size_t pos = colon + 1;
    if (pos < line.size() && line[pos] == '<') {
        ldiflog(2, "read: url attribute detected attribute: %s", std::string(name).c_str());
        valtype = VAL_BINARY;
        const int rc =
            ldifparseurl(std::string(line.substr(skipblanks(line, pos + 1))), store, urls);
        value = store;
        return rc;
    }
    if (pos < line.size() && line[pos] == ':') {
        ldiflog(2, "read: base64 attribute detected attribute: %s", std::string(name).c_str());
        valtype = VAL_BINARY;
        const std::string_view text = line.substr(skipblanks(line, pos + 1));
        // Room for the decoded bytes plus the one the decoder looks at for
        // stray bits after the last group.
        store.assign(text.size() / 4 * 3 + 4, '\0');
        std::int32_t n =
            b64_pton(text, reinterpret_cast<unsigned char*>(store.data()), store.size());
        if (n < 0) {
            ldiflog(0, "b64_pton() failed: file: %s, line: %d", unit, __LINE__);
            return -1;
        }
        store.resize(static_cast<std::size_t>(n));
        value = store;
        return 0;
    }

    pos = skipblanks(line, pos);
    if (pos == line.size()) {
        name = {};
        value = {};
        valtype = VAL_EMPTY;
        return 0;
    }
    value = line.substr(pos);
    valtype = VAL_TEXT;
    return 0;
}

int ldifparseconvert(charsetconverter& conv, std::string_view text, std::string& value)
{
    if (conv.convert(text, value) != 0) return -1;
    // A conversion that yields NUL bytes ends the text there.
    auto nul = value.find('\0');
    if (nul != std::string::npos) value.resize(nul);
    return value.empty() ? -1 : 0;
}

int ldifparse(const std::string& line, std::string& name, std::string& value,
              std::uint32_t& valtype, charsetconverter* conv, const fileurlpolicy* urls)
{
    std::string_view nameview, valueview;
    std::string store;
    const int rc = ldifparseview(line, nameview, valueview, store, valtype, urls);
    name = nameview;
    if (rc != 0 || valtype == VAL_EMPTY) {
        value.clear();
        return rc;
    }
    if (valtype == VAL_TEXT && conv != nullptr) return ldifparseconvert(*conv, valueview, value);
    if (valueview.data() == store.data())
        value = std::move(store);
    else
        value = valueview;
    return 0;
}
