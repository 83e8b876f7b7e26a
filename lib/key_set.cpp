#include "key_set.h"

#include <algorithm>
#include <new>
#include <vector>

#include "bytes.h"
#include "host/cpu.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define USER_INDEX_SSE2 1
#endif

namespace dulvan {

namespace {

[[maybe_unused]] bool bucket_has(const std::uint32_t* keys, std::uint32_t begin, std::uint32_t end,
                                 std::uint32_t key) {
    for (std::uint32_t i = begin; i < end; ++i)
        if (keys[i] == key) return true;
    return false;
}

// The same, four keys at a time where the processor compares them so. A bucket of up to 16
// keys, most of them, is compared as 16 without a branch on its length: the keys array has
// room for 16 past any bucket's start, and the keys past its end are masked off.
bool bucket_has_fast(const std::uint32_t* keys, std::uint32_t begin, std::uint32_t end,
                     std::uint32_t key) {
#ifdef USER_INDEX_SSE2
    if (end - begin <= key_window) {
        const __m128i needle = _mm_set1_epi32(static_cast<int>(key));
        auto hits = [&](std::uint32_t at) {
            __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + at));
            return static_cast<unsigned>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, needle))));
        };
        unsigned found =
            hits(begin) | hits(begin + 4) << 4 | hits(begin + 8) << 8 | hits(begin + 12) << 12;
        return (found & ((1u << (end - begin)) - 1)) != 0;
    }
    const __m128i needle = _mm_set1_epi32(static_cast<int>(key));
    __m128i hits = _mm_setzero_si128();
    auto compare = [&](std::uint32_t at) {
        __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + at));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi32(four, needle));
    };
    for (std::uint32_t i = begin; i + 4 < end; i += 4)
        compare(i);
    compare(end - 4); // the last four, overlapping what was compared already
    return _mm_movemask_epi8(hits) != 0;
#else
    return bucket_has(keys, begin, end, key);
#endif
}

// Each bucket's keys sorted, without repeats, moved down to where the last one ended.
void drop_repeats(KeyBuckets* set, std::size_t buckets) {
    std::uint32_t* starts = set->bucket_starts.get();
    std::uint32_t* keys = set->keys.get();
    std::uint32_t kept = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        std::uint32_t* begin = keys + starts[b];
        std::uint32_t* end = keys + starts[b + 1];
        std::sort(begin, end);
        end = std::unique(begin, end);
        starts[b] = kept;
        std::copy(begin, end, keys + kept); // never ahead of where it reads
        kept += static_cast<std::uint32_t>(end - begin);
    }
    starts[buckets] = kept;
    set->key_count = kept;
}

} // namespace

// Enough buckets for 8 to 16 keys each.
unsigned bucket_bits(std::size_t keys) {
    unsigned bits = 0;
    while (bits < max_bucket_bits && (max_keys_a_bucket << bits) <= keys)
        ++bits;
    return bits;
}

bool make_room(KeyBuckets* set, std::size_t count) {
    *set = KeyBuckets();
    set->keys.reset(new (std::nothrow) std::uint32_t[count + key_window]);
    if (!set->keys) return false;
    host_advise_huge_pages(set->keys.get(), (count + key_window) * sizeof(std::uint32_t));
    std::fill(set->keys.get() + count, set->keys.get() + count + key_window, 0);
    return true;
}

// Sorts the keys from begin to end, those of one partition, into its buckets and sets where
// each bucket starts. Through a spare buffer when there is one: the scatter then goes at the
// speed of the writes. Else in place: each key taken out goes to the next free place of its
// bucket, and the key found there travels on.
void sort_into_buckets(KeyBuckets* set, std::size_t first_bucket, std::size_t buckets,
                       std::uint32_t begin, std::uint32_t end, std::uint32_t* next,
                       std::uint32_t* spare, std::size_t spare_size) {
    std::uint32_t* starts = set->bucket_starts.get() + first_bucket;
    std::uint32_t* keys = set->keys.get();
    std::fill(next, next + buckets, 0);
    for (std::uint32_t i = begin; i < end; ++i)
        ++next[bucket_of(set->bucket_shift, keys[i]) - first_bucket];
    std::uint32_t at = begin;
    for (std::size_t b = 0; b < buckets; ++b) {
        starts[b] = at;
        at += next[b];
    }
    if (end - begin <= spare_size) {
        for (std::size_t b = 0; b < buckets; ++b)
            next[b] = starts[b] - begin;
        for (std::uint32_t i = begin; i < end; ++i)
            spare[next[bucket_of(set->bucket_shift, keys[i]) - first_bucket]++] = keys[i];
        std::copy(spare, spare + (end - begin), keys + begin);
        return;
    }
    std::copy(starts, starts + buckets, next);
    for (std::size_t b = 0; b < buckets; ++b) {
        std::uint32_t bucket_end = b + 1 < buckets ? starts[b + 1] : end;
        while (next[b] < bucket_end) {
            std::uint32_t key = keys[next[b]];
            std::size_t home = bucket_of(set->bucket_shift, key) - first_bucket;
            while (home != b) {
                std::swap(key, keys[next[home]++]);
                home = bucket_of(set->bucket_shift, key) - first_bucket;
            }
            keys[next[b]++] = key;
        }
    }
}

// Sorts partitions of keys, each from bounds[p] to bounds[p + 1] and small enough to stay in
// cache, into their buckets: as many as it claims from next_partition, so that threads can
// share them, counting each in sorted. A partition of keys spread as CRCs are is about an even
// share of the count; a spare buffer of the largest one, up to twice that share, covers all
// but a skewed set, whose large partitions are sorted in place.
void sort_partitions(KeyBuckets* set, std::size_t partitions, const std::uint32_t* bounds,
                     std::atomic<std::size_t>* next_partition, std::atomic<std::size_t>* sorted) {
    std::size_t buckets_a_partition = (std::size_t{1} << (32 - set->bucket_shift)) / partitions;
    std::size_t count = bounds[partitions];
    std::size_t largest = 0;
    for (std::size_t p = 0; p < partitions; ++p)
        largest = std::max<std::size_t>(largest, bounds[p + 1] - bounds[p]);
    std::size_t spare_size = std::min<std::size_t>(largest, 2 * count / partitions + 64);
    std::unique_ptr<std::uint32_t[]> next(new (std::nothrow) std::uint32_t[buckets_a_partition]);
    std::unique_ptr<std::uint32_t[]> spare(new (std::nothrow) std::uint32_t[spare_size + 1]);
    if (!next) return; // left to the other threads, or the caller's failure
    if (!spare) spare_size = 0;
    for (std::size_t p; (p = (*next_partition)++) < partitions; ++*sorted) {
        sort_into_buckets(set, p * buckets_a_partition, buckets_a_partition, bounds[p],
                          bounds[p + 1], next.get(), spare.get(), spare_size);
    }
}

// Sorts the first count keys of the set into their buckets, in place, drops the repeats and
// sets the directory; false when memory runs out.
bool bucket_keys(KeyBuckets* set, std::size_t count) {
    unsigned bits = bucket_bits(count);
    std::size_t buckets = std::size_t{1} << bits;
    set->bucket_starts.reset(new (std::nothrow) std::uint32_t[buckets + 1]);
    // In place, first into partitions by their top bits, few enough for a write cursor each to
    // stay in cache; then each partition into its buckets.
    unsigned partition_bits = std::min(bits, max_partition_bits);
    std::size_t partitions = std::size_t{1} << partition_bits;
    std::unique_ptr<std::uint32_t[]> next(new (std::nothrow) std::uint32_t[partitions]);
    if (!set->bucket_starts || !next) return false;
    std::uint32_t* starts = set->bucket_starts.get();
    std::uint32_t bounds[(std::size_t{1} << max_partition_bits) + 1];
    set->bucket_shift = 32 - partition_bits;
    sort_into_buckets(set, 0, partitions, 0, static_cast<std::uint32_t>(count), next.get(), nullptr,
                      0);
    std::copy(starts, starts + partitions, bounds);
    bounds[partitions] = static_cast<std::uint32_t>(count);
    set->bucket_shift = 32 - bits;
    std::atomic<std::size_t> next_partition{0}, sorted{0};
    sort_partitions(set, partitions, bounds, &next_partition, &sorted);
    if (sorted != partitions) return false;
    starts[buckets] = static_cast<std::uint32_t>(count);
    drop_repeats(set, buckets);
    return true;
}

void has_keys(const KeyBuckets& set, const std::uint32_t* keys, bool* present, std::size_t count,
              Among among) {
    if (set.key_count == 0) {
        std::fill(present, present + count, false);
        return;
    }
    // Software pipelined: the directory entry of the key a long way ahead and the bucket of
    // the key a short way ahead are fetched while this key is compared, so that the cache
    // misses of many keys overlap instead of following one another.
    constexpr std::size_t directory_ahead = 16;
    constexpr std::size_t bucket_ahead = 8;
    constexpr std::size_t ring = 16; // a power of two above bucket_ahead
    const std::uint32_t* starts = set.bucket_starts.get();
    // A bucket's held keys are at its front: it ends for a look-up after them.
    const std::uint32_t* held = among == Among::held ? set.held_counts.get() : nullptr;
    std::uint32_t begin[ring], end[ring];
    auto fetch_directory = [&](std::size_t i) {
        if (i < count) prefetch(&starts[bucket_of(set.bucket_shift, keys[i])]);
    };
    auto fetch_bucket = [&](std::size_t i) {
        if (i >= count) return;
        std::size_t bucket = bucket_of(set.bucket_shift, keys[i]);
        begin[i % ring] = starts[bucket];
        end[i % ring] = held != nullptr ? starts[bucket] + held[bucket] : starts[bucket + 1];
        prefetch(&set.keys[begin[i % ring]]);
        if (end[i % ring] > begin[i % ring]) prefetch(&set.keys[end[i % ring] - 1]);
    };
    for (std::size_t i = 0; i < directory_ahead; ++i)
        fetch_directory(i);
    for (std::size_t i = 0; i < bucket_ahead; ++i)
        fetch_bucket(i);
    for (std::size_t i = 0; i < count; ++i) {
        fetch_directory(i + directory_ahead);
        fetch_bucket(i + bucket_ahead);
        present[i] = bucket_has_fast(set.keys.get(), begin[i % ring], end[i % ring], keys[i]);
    }
}

UserKeyStore* new_key_store(bool whole_index) {
    UserKeyStore* store = new (std::nothrow) UserKeyStore();
    if (store != nullptr) store->whole_index = whole_index;
    return store;
}

void UserKeyStoreFree::operator()(UserKeyStore* store) const {
    delete store;
}

// Counted only when asked, bucket by bucket in a copy: a look-up scans its bucket whole and
// needs no order, and a purge never asks.
std::size_t user_key_count(const UserKeySet& set) {
    if (!set.store) return 0;
    if (!set.store->whole_index) return set.store->held;
    const KeyBuckets& keys = set.store->keys;
    if (keys.key_count == 0) return 0;
    std::size_t buckets = std::size_t{1} << (32 - keys.bucket_shift);
    std::vector<std::uint32_t> bucket;
    std::size_t distinct = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        bucket.assign(keys.keys.get() + keys.bucket_starts[b],
                      keys.keys.get() + keys.bucket_starts[b + 1]);
        std::sort(bucket.begin(), bucket.end());
        distinct +=
            static_cast<std::size_t>(std::unique(bucket.begin(), bucket.end()) - bucket.begin());
    }
    return distinct;
}

bool user_keys_none(const UserKeySet& set) {
    if (!set.store) return true;
    return set.store->whole_index ? set.store->keys.key_count == 0 : set.store->held == 0;
}

bool has_user_key(const UserKeySet& set, std::uint32_t key) {
    bool present = false;
    has_user_keys(set, &key, &present, 1);
    return present;
}

void has_user_keys(const UserKeySet& set, const std::uint32_t* keys, bool* present,
                   std::size_t count) {
    if (!set.store) {
        std::fill(present, present + count, false);
        return;
    }
    has_keys(set.store->keys, keys, present, count, Among::held);
}

void user_keys_known(const UserKeySet& set, const std::uint32_t* keys, bool* known,
                     std::size_t count) {
    if (!set.store || set.store->whole_index) {
        std::fill(known, known + count, set.store != nullptr);
        return;
    }
    has_keys(set.store->keys, keys, known, count, Among::all);
}

} // namespace dulvan
