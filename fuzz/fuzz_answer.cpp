// One answer to a remote read, as a hostile server may send it: any status
// line, headers and body, cut into pieces anywhere. Whatever comes, the
// caller's buffer gets no byte past the range asked for, a complete answer
// is exactly that range's length, and a refused one writes nothing.
//
// Input: a byte choosing the kind (first range, a range, a document), the
// range (offset, length, the pinned size), then lines separated by '\n',
// each one header line given to the answer; a line starting with '#' is a
// body piece instead.
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "st/remote/st_remote_answer.h"

#include <cstring>
#include <vector>

using namespace st_internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_input in(data, size);
    const int kind = in.byte() % 3;
    const std::int64_t off = static_cast<std::uint16_t>(in.i16());
    const std::int64_t len = 1 + static_cast<std::uint16_t>(in.i16()) % 4096;
    const st_pin pin{"\"e\"", "Mon, 04 Jan 2027 00:00:00 GMT", off + len + in.byte()};
    // The range's bytes, with guard bytes after them that must stay untouched.
    constexpr std::size_t guard = 64;
    std::vector<unsigned char> buf(static_cast<std::size_t>(len) + guard, 0xa5);
    std::string into;
    st_answer a = kind == 0   ? st_answer::first(len, into)
                  : kind == 1 ? st_answer::range(pin, off, len, buf.data())
                              : st_answer::doc(into);
    FUZZ_CHECK(!a.request_headers().empty() || kind == 2);
    bool broken = false; // a body piece was refused: libcurl stops the transfer there
    std::int64_t written_before_refusal = 0;
    std::string rest = in.bytes(in.rest());
    for (std::size_t at = 0; at <= rest.size() && !broken;) {
        std::size_t nl = rest.find('\n', at);
        if (nl == std::string::npos) nl = rest.size();
        const std::string line = rest.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line[0] == '#') {
            const std::int64_t before = a.got();
            if (!a.body(reinterpret_cast<const unsigned char *>(line.data()) + 1, line.size() - 1)) {
                broken = true;
                FUZZ_CHECK(a.got() == before);
            }
            written_before_refusal = a.got();
        } else {
            a.header_line(line + "\r\n");
        }
    }
    (void)written_before_refusal;
    FUZZ_CHECK(a.got() >= 0);
    if (kind == 1) {
        FUZZ_CHECK(a.got() <= len);
        for (std::size_t i = static_cast<std::size_t>(len); i < buf.size(); i++) FUZZ_CHECK(buf[i] == 0xa5);
        // Bytes are written only for the pinned version's 206 with the right range.
        if (a.got() > 0) FUZZ_CHECK(a.status() == 206);
        if (a.complete()) FUZZ_CHECK(a.got() == len && !a.refused());
    } else if (kind == 0) {
        FUZZ_CHECK(static_cast<std::int64_t>(into.size()) == a.got());
        FUZZ_CHECK(a.got() <= len);
        if (a.complete()) FUZZ_CHECK(a.pin().size >= a.got() && !a.refused());
    } else {
        FUZZ_CHECK(static_cast<std::int64_t>(into.size()) <= ST_REMOTE_MAX_DOC);
    }
    return 0;
}
