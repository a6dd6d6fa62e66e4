// A remote shard as the reader's source (st/st_source.h): its object, its
// pinned version, and the first bytes its open fetched, which serve the
// header's reads until the shard is loaded. Internal to st_reader_remote.
#pragma once

#include "st/remote/st_remote_http.h"
#include "st/st_source.h"

#include <memory>
#include <mutex>
#include <string>

namespace st_internal {

class st_remote_shard final : public st_source {
  public:
    // The object's first range, fetched with one request; false: why says
    // what failed (the shard is not made then).
    static std::unique_ptr<st_remote_shard> open(std::shared_ptr<const st_remote_session> session,
                                                 const st_remote_object &obj, std::string &why);

    std::int64_t size() const override { return pin_.size; }
    std::int64_t read(void *dst, std::int64_t len, std::int64_t off,
                      std::string &why) const override;
    int concurrency() const override { return session_->conf().concurrency; }

    // Frees the first bytes once the header has been read from them: a
    // model of many shards would otherwise hold first_range bytes each.
    void drop_prefix() const;

  private:
    st_remote_shard(std::shared_ptr<const st_remote_session> s, st_remote_object o)
        : session_(std::move(s)), obj_(std::move(o)) {}

    std::shared_ptr<const st_remote_session> session_;
    st_remote_object obj_;
    st_pin pin_;
    mutable std::mutex mu_;
    mutable std::string prefix_; // bytes [0, prefix_.size()) of the object, under mu_
};

} // namespace st_internal
