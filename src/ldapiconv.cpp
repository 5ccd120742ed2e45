/*
 * Wraps one iconv descriptor that the constructor opens, convert reuses for each text, and close
 * or the destructor releases. The value -1, which iconv_open returns on failure, also marks a
 * closed converter, so convert then returns -1 and a second close does nothing.
 */
#include "ldapiconv.h"

#include <cerrno>

#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldapiconv";
const iconv_t closedcd = reinterpret_cast<iconv_t>(-1);

}  // namespace

charsetconverter::charsetconverter(const std::string& to, const std::string& from)
    : cd_(iconv_open(to.c_str(), from.c_str()))
{
    if (cd_ == closedcd) {
        ldiflog(0, "iconv_open failed: file:%s line:%d", unit, __LINE__);
        ldiffatal();
    }
}

charsetconverter::~charsetconverter()
{
    if (cd_ != closedcd) iconv_close(cd_);
}

int charsetconverter::convert(std::string_view in, std::string& out)
{
    if (cd_ == closedcd) return -1;
    // The output may be longer than twice the input (one CP1252 byte can
    // become three UTF-8 bytes): the buffer grows as the converter asks.
    std::string buf(in.size() * 2 + 16, '\0');
    char* inptr = const_cast<char*>(in.data());
    std::size_t inleft = in.size();
    std::size_t used = 0;
    while (true) {
        // Recomputed on each pass because resize may move the buffer; inptr and inleft carry over,
        // so conversion resumes after the input already consumed.
        char* outptr = buf.data() + used;
        std::size_t outleft = buf.size() - used;
        std::size_t rc = iconv(cd_, &inptr, &inleft, &outptr, &outleft);
        used = buf.size() - outleft;
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno != E2BIG) {
            ldiflog(0, "iconv failed: file:%s line:%d", unit, __LINE__);
            return -1;
        }
        // Four input bytes start with 24 bytes of room, then get 48.
        buf.resize(buf.size() * 2);
    }
    buf.resize(used);
    // Reached only on success, so a failed conversion leaves out untouched.
    out = std::move(buf);
    return 0;
}

void charsetconverter::close()
{
    if (cd_ == closedcd) return;
    iconv_t cd = cd_;
    // Marked closed first, so the destructor cannot close the descriptor again.
    cd_ = closedcd;
    if (iconv_close(cd) != 0) {
        ldiflog(0, "iconv_close failed: file:%s line:%d", unit, __LINE__);
        ldiffatal();
    }
}
