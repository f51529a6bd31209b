// The round trips of one link's requests over the last minute: a histogram
// per second (four buckets to each doubling, so a quantile is off by at most
// an eighth), the last sixty seconds kept, the quantiles read off their sum.
// Recording one is a few additions; the seconds are made with the first.
// Pure: the caller passes the time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ami {

class RoundTrips {
public:
    static constexpr int kSeconds = 60;
    static constexpr int kBuckets = 128;

    void add(std::int64_t micros, std::int64_t nowSeconds);
    // The q-quantile (0 < q <= 1) of the round trips of the last kSeconds
    // seconds up to nowSeconds, in microseconds (a bucket's middle); -1 when
    // there were none.
    std::int64_t quantile(double q, std::int64_t nowSeconds) const;
    // Every round trip recorded, and their sum in microseconds.
    std::uint64_t count() const { return count_; }
    std::uint64_t sumMicros() const { return sum_; }

    // The bucket of a round trip, and the middle of a bucket (pure, for tests).
    static int bucketOf(std::int64_t micros);
    static std::int64_t bucketMiddle(int bucket);

private:
    struct Second {
        std::int64_t at = -1;  // the second it counts; -1: unused
        std::array<std::uint32_t, kBuckets> buckets{};
    };
    std::vector<Second> seconds_;  // kSeconds of them once the first is recorded
    std::uint64_t count_ = 0;
    std::uint64_t sum_ = 0;
};

}  // namespace ami
