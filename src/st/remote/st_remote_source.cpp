// Reads of a remote shard: the first bytes from memory while they are
// kept, the rest with range requests of the pinned version.
#include "st/remote/st_remote_source.h"

#include <cstring>

namespace st_internal {

std::unique_ptr<st_remote_shard>
st_remote_shard::open(std::shared_ptr<const st_remote_session> session, const st_remote_object &obj,
                      std::string &why) {
    std::unique_ptr<st_remote_shard> s(new st_remote_shard(std::move(session), obj));
    if (!s->session_->open_range(obj, s->session_->conf().first_range, s->prefix_, s->pin_, why))
        return nullptr;
    return s;
}

std::int64_t st_remote_shard::read(void *dst, std::int64_t len, std::int64_t off,
                                   std::string &why) const {
    auto *out = static_cast<unsigned char *>(dst);
    // Past the object's end nothing is asked for: the reader then says, as
    // for a local file, that the shard ends early. off >= 0, so size - off
    // cannot overflow.
    if (off >= pin_.size) return 0;
    const std::int64_t avail = len < pin_.size - off ? len : pin_.size - off;
    std::int64_t done = 0;
    bool from_prefix = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto kept = static_cast<std::int64_t>(prefix_.size());
        if (off < kept) {
            done = avail < kept - off ? avail : kept - off;
            from_prefix = true;
            std::memcpy(out, prefix_.data() + off, static_cast<std::size_t>(done));
        }
    }
    // A read that begins in the first bytes is a header's (the open's only
    // reads): its rest is one request, whatever the loads' range, so that
    // a shard's open costs at most two.
    if (done < avail)
        done += session_->read_range(obj_, pin_, out + done, avail - done, off + done, why,
                                     from_prefix ? avail - done : 0);
    return done;
}

void st_remote_shard::drop_prefix() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string().swap(prefix_);
}

} // namespace st_internal
