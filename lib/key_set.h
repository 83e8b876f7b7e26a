// The bucketed key set behind UserKeySet, for its loaders: keys grouped by their top bits
// into buckets of about 8 to 16, and a directory of where each bucket starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <dulvan/user_index.h>

namespace dulvan {

// Keys are CRCs, so their top bits spread them evenly: 8 to 16 keys a bucket, a cache line
// or two, and a directory of a quarter to half a byte a user.
constexpr unsigned max_bucket_bits = 24;
constexpr std::size_t max_keys_a_bucket = 16;

// How many keys a look-up compares at once, and how many the keys array holds past its end.
constexpr std::uint32_t key_window = 16;

// Keys are sorted in partitions of their top bits, as many as there are sequential write
// streams to spare: each partition is then small enough to be sorted into its buckets in cache.
constexpr unsigned max_partition_bits = 8;

struct KeyBuckets {
    std::unique_ptr<std::uint32_t[]> keys; // bucket by bucket, in no order within one
    std::size_t key_count = 0;
    std::unique_ptr<std::uint32_t[]> bucket_starts; // one more than there are buckets
    unsigned bucket_shift = 32;                     // a key's bucket is key >> bucket_shift
    // For a set of keys asked about: how many of each bucket's keys, at its front, the index
    // holds; the others were asked about and are no user's. Null for a set of the whole index.
    std::unique_ptr<std::uint32_t[]> held_counts;
};

struct UserKeyStore {
    KeyBuckets keys;  // the index's keys, or those asked about
    std::size_t held; // of them, the keys of users
    bool whole_index;
};

inline std::size_t bucket_of(unsigned shift, std::uint32_t key) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key) >> shift);
}

// Enough buckets for 8 to 16 keys each: their number's bits.
unsigned bucket_bits(std::size_t keys);

// Room for count keys and the window past them (zeroed), counted in huge pages where the host
// has them; false when the memory cannot be had.
bool make_room(KeyBuckets* set, std::size_t count);

// Sorts the keys from begin to end, those of one partition, into its buckets and sets where
// each bucket starts; through spare (of spare_size keys) when it is large enough, else in
// place. next has room for a cursor a bucket.
void sort_into_buckets(KeyBuckets* set, std::size_t first_bucket, std::size_t buckets,
                       std::uint32_t begin, std::uint32_t end, std::uint32_t* next,
                       std::uint32_t* spare, std::size_t spare_size);

// Sorts partitions of keys, each from bounds[p] to bounds[p + 1], into their buckets: as many
// as it claims from next_partition, so that threads can share them, counting each in sorted.
void sort_partitions(KeyBuckets* set, std::size_t partitions, const std::uint32_t* bounds,
                     std::atomic<std::size_t>* next_partition, std::atomic<std::size_t>* sorted);

// Sorts the first count keys into their buckets, in place, drops the repeats and sets the
// directory; false when memory runs out.
bool bucket_keys(KeyBuckets* set, std::size_t count);

// present[i] tells whether the set holds keys[i], for count keys: among the keys the index
// holds, or among all of them (to know whether a key was asked about).
enum class Among { held, all };
void has_keys(const KeyBuckets& set, const std::uint32_t* keys, bool* present, std::size_t count,
              Among among);

// A new store; null when memory runs out.
UserKeyStore* new_key_store(bool whole_index);

} // namespace dulvan
