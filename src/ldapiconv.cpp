#include "ldapiconv.h"

#include <iconv.h>

#include "ldapconf.h"
#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldapiconv";
const iconv_t closedcd = reinterpret_cast<iconv_t>(-1);

// Owns the run's conversion descriptor; a descriptor still open when the
// process ends is closed quietly.
struct converter {
    iconv_t cd = closedcd;
    ~converter()
    {
        if (cd != closedcd) iconv_close(cd);
    }
};

converter conv;

}  // namespace

void ldificonvopen()
{
    if (conv.cd != closedcd) return;
    conv.cd = iconv_open(getglobal(P_LDAPCHARSET).c_str(), getglobal(P_LDIFCHARSET).c_str());
    if (conv.cd == closedcd) {
        ldiflog(0, "iconv_open failed: file:%s line:%d", unit, __LINE__);
        ldiffatal();
    }
}

int ldificonv(const std::string& in, std::string& out)
{
    if (conv.cd == closedcd) return -1;
    std::string buf(in.size() * 2, '\0');
    char* inptr = const_cast<char*>(in.data());
    std::size_t inleft = in.size();
    char* outptr = buf.data();
    std::size_t outleft = buf.size();
    if (iconv(conv.cd, &inptr, &inleft, &outptr, &outleft) == static_cast<std::size_t>(-1)) {
        ldiflog(0, "iconv failed: file:%s line:%d", unit, __LINE__);
        return -1;
    }
    buf.resize(buf.size() - outleft);
    out = std::move(buf);
    return 0;
}

void ldificonvclose()
{
    if (conv.cd == closedcd) return;
    iconv_t cd = conv.cd;
    conv.cd = closedcd;
    if (iconv_close(cd) != 0) {
        ldiflog(0, "iconv_close failed: file:%s line:%d", unit, __LINE__);
        ldiffatal();
    }
}
