/*
 * Sorts round-trip times into buckets that widen as the times grow, and counts them in a ring of
 * per-second histograms. add() empties a ring place when a new second takes it over; quantile()
 * sums the places still inside the window and walks up the buckets to the wanted rank.
 */
#include "ami/round_trips.h"

#include <cmath>

namespace ami {

namespace {

// The top value has highest bit 31 and lands in bucket 4 * 30 + 3 = 123, inside kBuckets.
constexpr std::int64_t kLargest = (std::int64_t{1} << 32) - 1;

int highestBit(std::uint64_t value) {
#if defined(__GNUC__) || defined(__clang__)
    return 63 - __builtin_clzll(value);
#else
    int bit = 0;
    while (value >>= 1) ++bit;
    return bit;
#endif
}

}  // namespace

int RoundTrips::bucketOf(std::int64_t micros) {
    if (micros < 4) return micros < 0 ? 0 : static_cast<int>(micros);
    const auto value = static_cast<std::uint64_t>(micros > kLargest ? kLargest : micros);
    const int bit = highestBit(value);  // 2..31
    // The two bits below the highest pick the quarter: 100 has bit 6 and quarter 2, so bucket 22,
    // whose middle is 96 + 8 = 104.
    const int quarter = static_cast<int>((value >> (bit - 2)) & 3u);
    return 4 * (bit - 1) + quarter;
}

std::int64_t RoundTrips::bucketMiddle(int bucket) {
    if (bucket < 4) return bucket;
    const int bit = bucket / 4 + 1;
    const std::int64_t width = std::int64_t{1} << (bit - 2);
    const std::int64_t low = (4 + bucket % 4) * width;
    return low + width / 2;
}

void RoundTrips::add(std::int64_t micros, std::int64_t nowSeconds) {
    if (seconds_.empty()) seconds_.resize(kSeconds);
    Second& second = seconds_[static_cast<std::size_t>(nowSeconds % kSeconds)];
    // Seconds 65 and 125 share place 5; the older counts must go first.
    if (second.at != nowSeconds) {
        second.at = nowSeconds;
        second.buckets.fill(0);
    }
    ++second.buckets[static_cast<std::size_t>(bucketOf(micros))];
    ++count_;
    sum_ += static_cast<std::uint64_t>(micros < 0 ? 0 : micros);
}

std::int64_t RoundTrips::quantile(double q, std::int64_t nowSeconds) const {
    std::array<std::uint64_t, kBuckets> all{};
    std::uint64_t total = 0;
    for (const Second& second : seconds_) {
        if (second.at < 0 || second.at > nowSeconds || second.at <= nowSeconds - kSeconds) continue;
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] += second.buckets[i];
            total += second.buckets[i];
        }
    }
    if (total == 0) return -1;
    auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
    // Rank 0 would be met by bucket 0 even when it is empty.
    if (rank < 1) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        seen += all[i];
        if (seen >= rank) return bucketMiddle(static_cast<int>(i));
    }
    return bucketMiddle(kBuckets - 1);
}

}  // namespace ami
