#include <dulvan/user_index.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "bytes.h"
#include "host/cpu.h"
#include "name_field.h"
#include <dulvan/crc32.h>
#include <dulvan/file.h>
#include <dulvan/paths.h>
#include <dulvan/thread.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define USER_INDEX_SSE2 1
#endif

namespace dulvan {

namespace {

constexpr std::size_t index_buffer_size = 16384;
constexpr std::size_t load_chunk_entries = 8192;

// Keys are CRCs, so their top bits spread them evenly: 8 to 16 keys a bucket, a cache line
// or two, and a directory of a quarter to half a byte a user.
constexpr unsigned max_bucket_bits = 24;
constexpr std::size_t max_keys_a_bucket = 16;

// How many keys a look-up compares at once, and how many the keys array holds past its end.
constexpr std::uint32_t key_window = 16;

// The second pass scatters the keys to as many partitions as there are sequential write
// streams to spare; each partition is then small enough to be sorted into its buckets in cache.
constexpr unsigned max_partition_bits = 8;

// The index may be rewritten by the BBS while it is read; a load is tried again that often.
constexpr int load_attempts = 3;

std::size_t bucket_of(unsigned shift, std::uint32_t key) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key) >> shift);
}

// What a pass over the index saw: how many entries and a digest of their name keys, so that
// two passes over a file that changed in between can be told apart. The order of the keys
// does not matter to the set, so neither does it to the digest, whose terms are independent.
struct IndexPass {
    std::size_t count = 0;
    std::uint64_t digest = 0;
};

// The name key of an entry, counted into the digest of the pass that read it.
std::uint32_t seen_name_key(IndexPass* pass, const unsigned char* entry) {
    std::uint32_t key = load_le32(entry);
    pass->digest += (key | std::uint64_t{key} << 32) * 0x9E3779B97F4A7C15u;
    return key;
}

// Hands the name key of each entry, from where the stream stands to its end, to take; -1 on a
// read error.
template <typename Take> int read_name_keys(File& index, IndexPass* pass, Take take) {
    unsigned char chunk[load_chunk_entries * index_entry_size];
    for (;;) {
        std::size_t got = std::fread(chunk, index_entry_size, load_chunk_entries, index.get());
        for (std::size_t i = 0; i < got; ++i)
            take(seen_name_key(pass, &chunk[i * index_entry_size]));
        pass->count += got;
        if (got < load_chunk_entries) return std::ferror(index.get()) ? -1 : 0;
    }
}

// Sorts the keys from begin to end, those of one partition, into its buckets and sets where
// each bucket starts. Through a spare buffer when there is one: the scatter then goes at the
// speed of the writes. Else in place: each key taken out goes to the next free place of its
// bucket, and the key found there travels on.
void sort_into_buckets(UserKeySet* set, std::size_t first_bucket, std::size_t buckets,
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

// Enough buckets for 8 to 16 keys each.
unsigned bucket_bits(std::size_t keys) {
    unsigned bits = 0;
    while (bits < max_bucket_bits && (max_keys_a_bucket << bits) <= keys)
        ++bits;
    return bits;
}

// Sorts partitions of keys, each from bounds[p] to bounds[p + 1] and small enough to stay in
// cache, into their buckets: as many as it claims from next_partition, so that threads can
// share them, counting each in sorted. A partition of keys spread as CRCs are is about an even
// share of the count; a spare buffer of the largest one, up to twice that share, covers all
// but a skewed set, whose large partitions are sorted in place.
void sort_partitions(UserKeySet* set, std::size_t partitions, const std::uint32_t* bounds,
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
    for (std::size_t p; (p = (*next_partition)++) < partitions; ++*sorted)
        sort_into_buckets(set, p * buckets_a_partition, buckets_a_partition, bounds[p],
                          bounds[p + 1], next.get(), spare.get(), spare_size);
}

enum class Attempt { done, changed };

// Opens the index for one pass; when it cannot be, says why in result.
File open_index(IndexLoad* result) {
    File index = open_config_file("USERSIDX.BBS", "rb");
    if (!index) {
        ConfigBlock block;
        *result = read_config_block(&block) < 0 ? IndexLoad::no_config : IndexLoad::no_index;
    }
    return index;
}

// A large index is loaded by the caller's thread and two more at once: each reads and
// scatters parts of the index, then sorts partitions, whichever are left.
constexpr int load_helpers = 2;
constexpr std::size_t load_parts = load_helpers + 1;
constexpr std::size_t helpers_from_entries = std::size_t{1} << 18;
constexpr std::size_t part_chunk_entries = 4096; // a read, on each thread's stack

// Hands the name key of each entry from first up to end to take; -1 on a read error, and 1
// when the index ends before end or take refuses a key.
template <typename Take>
int read_name_keys_at(File& index, std::size_t first, std::size_t end, IndexPass* pass, Take take) {
    unsigned char chunk[part_chunk_entries * index_entry_size];
    for (std::size_t at = first; at < end;) {
        std::size_t want = std::min(part_chunk_entries, end - at);
        long long got = file_read_at(index, chunk, want * index_entry_size,
                                     std::uint64_t{at} * index_entry_size);
        if (got < 0) return -1;
        std::size_t entries = static_cast<std::size_t>(got) / index_entry_size;
        for (std::size_t i = 0; i < entries; ++i)
            if (!take(seen_name_key(pass, &chunk[i * index_entry_size]))) return 1;
        pass->count += entries;
        at += entries;
        if (entries < want) return 1;
    }
    return 0;
}

enum class LoadStep { count, scatter, sort };

// One load's work, shared by the threads that do it.
struct SharedLoad {
    File* index;
    UserKeySet* set;
    LoadStep step;
    std::size_t entries;
    std::size_t parts; // of the index, each read by one thread
    std::size_t partitions;
    unsigned partition_shift;
    // Counted: the keys of each partition in each part. Then where the part's next key of the
    // partition goes, and where its keys there end.
    std::uint32_t cursors[load_parts][std::size_t{1} << max_partition_bits];
    std::uint32_t ends[load_parts][std::size_t{1} << max_partition_bits];
    std::uint32_t bounds[(std::size_t{1} << max_partition_bits) + 1];
    IndexPass first[load_parts];
    IndexPass second[load_parts];
    std::atomic<std::size_t> next_task;
    std::atomic<std::size_t> tasks_done;
    std::atomic<bool> read_failed;
    std::atomic<bool> changed; // under the reads, or too short for them
};

std::size_t part_begin(const SharedLoad& load, std::size_t part) {
    return load.entries / load.parts * part;
}

std::size_t part_end(const SharedLoad& load, std::size_t part) {
    return part + 1 == load.parts ? load.entries : part_begin(load, part + 1);
}

void count_part(SharedLoad& load, std::size_t part) {
    std::uint32_t* counts = load.cursors[part];
    unsigned shift = load.partition_shift;
    int read = read_name_keys_at(*load.index, part_begin(load, part), part_end(load, part),
                                 &load.first[part], [counts, shift](std::uint32_t key) {
                                     ++counts[bucket_of(shift, key)];
                                     return true;
                                 });
    if (read < 0) load.read_failed = true;
    if (read > 0) load.changed = true;
}

// Each key to its partition, in as many sequential streams.
void scatter_part(SharedLoad& load, std::size_t part) {
    std::uint32_t* cursor = load.cursors[part];
    const std::uint32_t* end = load.ends[part];
    std::uint32_t* keys = load.set->keys.get();
    unsigned shift = load.partition_shift;
    int read = read_name_keys_at(*load.index, part_begin(load, part), part_end(load, part),
                                 &load.second[part], [&](std::uint32_t key) {
                                     std::size_t p = bucket_of(shift, key);
                                     if (cursor[p] == end[p]) return false;
                                     keys[cursor[p]++] = key;
                                     return true;
                                 });
    if (read < 0) load.read_failed = true;
    if (read > 0) load.changed = true;
}

// Whether the index holds an entry past those it held when its length was taken; -1 when it
// cannot be read.
int grew(File& index, std::size_t entries) {
    unsigned char beyond[index_entry_size];
    long long more =
        file_read_at(index, beyond, sizeof beyond, std::uint64_t{entries} * index_entry_size);
    return more < 0 ? -1 : more == static_cast<long long>(index_entry_size) ? 1 : 0;
}

void do_load_step(void* context) {
    SharedLoad& load = *static_cast<SharedLoad*>(context);
    if (load.step == LoadStep::sort) {
        sort_partitions(load.set, load.partitions, load.bounds, &load.next_task, &load.tasks_done);
        return;
    }
    for (std::size_t part; (part = load.next_task++) < load.parts; ++load.tasks_done) {
        if (load.step == LoadStep::count)
            count_part(load, part);
        else
            scatter_part(load, part);
    }
}

// Runs a step on as many threads as it is worth; false when some of it was not done.
bool run_load_step(SharedLoad& load, LoadStep step) {
    load.step = step;
    load.next_task = 0;
    load.tasks_done = 0;
    if (load.parts > 1)
        work_together(do_load_step, &load, load_helpers);
    else
        do_load_step(&load);
    return load.tasks_done == (step == LoadStep::sort ? load.partitions : load.parts);
}

// One load: count the keys of each partition, read the index again to scatter them into
// their partitions, then sort each partition into its buckets.
Attempt try_load(UserKeySet* set, IndexLoad* result) {
    File index = open_index(result);
    if (!index) return Attempt::done;
    *result = IndexLoad::no_index;
    std::uint64_t length = 0;
    if (file_size(index, &length) < 0) return Attempt::done;
    std::uint64_t entries = length / index_entry_size;
    if (entries >= std::numeric_limits<std::uint32_t>::max()) {
        *result = IndexLoad::no_memory; // positions past 2^32 cannot be kept as bucket starts
        return Attempt::done;
    }
    std::size_t capacity = static_cast<std::size_t>(entries);
    unsigned bits = bucket_bits(capacity);
    std::size_t buckets = std::size_t{1} << bits;
    unsigned partition_bits = std::min(bits, max_partition_bits);
    // Sized from the length, not grown: 4 bytes a user and the directory.
    set->keys.reset(new (std::nothrow) std::uint32_t[capacity + key_window]);
    set->bucket_starts.reset(new (std::nothrow) std::uint32_t[buckets + 1]);
    std::unique_ptr<SharedLoad> load(new (std::nothrow) SharedLoad());
    if (!set->keys || !set->bucket_starts || !load) {
        *set = UserKeySet();
        *result = IndexLoad::no_memory;
        return Attempt::done;
    }
    host_advise_huge_pages(set->keys.get(), (capacity + key_window) * sizeof(std::uint32_t));
    host_advise_huge_pages(set->bucket_starts.get(), (buckets + 1) * sizeof(std::uint32_t));
    std::fill(set->keys.get() + capacity, set->keys.get() + capacity + key_window, 0);
    set->bucket_shift = 32 - bits;
    load->index = &index;
    load->set = set;
    load->entries = capacity;
    load->parts = capacity >= helpers_from_entries ? load_parts : 1;
    load->partitions = std::size_t{1} << partition_bits;
    load->partition_shift = 32 - partition_bits;

    // First pass: how many keys each part has for each partition.
    bool counted = run_load_step(*load, LoadStep::count);
    if (load->read_failed) return Attempt::done;
    if (load->changed || !counted) return Attempt::changed;
    int growth = grew(index, capacity); // since its length was taken
    if (growth < 0) return Attempt::done;
    if (growth > 0) return Attempt::changed;
    std::uint32_t total = 0;
    for (std::size_t p = 0; p < load->partitions; ++p) {
        load->bounds[p] = total;
        for (std::size_t part = 0; part < load->parts; ++part) {
            std::uint32_t count = load->cursors[part][p];
            load->cursors[part][p] = total;
            total += count;
            load->ends[part][p] = total;
        }
    }
    load->bounds[load->partitions] = total;

    // Second pass, over the index opened again: each key to its partition.
    index = open_config_file("USERSIDX.BBS", "rb");
    if (!index) return Attempt::changed;
    bool scattered = run_load_step(*load, LoadStep::scatter);
    if (load->read_failed) return Attempt::done;
    if (load->changed || !scattered) return Attempt::changed;
    growth = grew(index, capacity);
    if (growth < 0) return Attempt::done;
    if (growth > 0) return Attempt::changed;
    for (std::size_t part = 0; part < load->parts; ++part)
        if (load->second[part].count != load->first[part].count ||
            load->second[part].digest != load->first[part].digest)
            return Attempt::changed;

    // Then each partition into its buckets.
    if (!run_load_step(*load, LoadStep::sort)) {
        *set = UserKeySet();
        *result = IndexLoad::no_memory;
        return Attempt::done;
    }
    set->bucket_starts[buckets] = total;
    set->key_count = total;
    *result = IndexLoad::loaded;
    return Attempt::done;
}

bool bucket_has(const std::uint32_t* keys, std::uint32_t begin, std::uint32_t end,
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

} // namespace

void encode_index_entry(const UserIndexEntry& entry, unsigned char* bytes) {
    store_le32(bytes, entry.name_key);
    store_le32(bytes + 4, entry.second_key);
}

UserIndexEntry decode_index_entry(const unsigned char* bytes) {
    return UserIndexEntry{load_le32(bytes), load_le32(bytes + 4)};
}

std::uint32_t name_key(const char* text, std::size_t length) {
    return ~crc32_extend_upper_case(0, text, length);
}

std::uint32_t name_key_of_field(const char* field, std::size_t room, std::size_t* length) {
    return ~crc32_extend_upper_case_field(0, field, room, length);
}

std::uint32_t name_key(const char* text) {
    return name_key(text, std::strlen(text));
}

void make_index_entry(UserIndexEntry* entry, const char* name, const char* second_name) {
    entry->name_key = name_key(name);
    entry->second_key = name_key(second_name);
}

std::int32_t find_user(const char* text, bool by_name) {
    File index = open_config_file("USERSIDX.BBS", "rb");
    if (!index) return -1;
    std::setvbuf(index.get(), nullptr, _IOFBF, index_buffer_size);
    std::uint32_t key = name_key(text);
    unsigned char bytes[index_entry_size];
    // Every whole entry is compared, the last one too; a trailing partial entry is not.
    for (std::int32_t position = 0; std::fread(bytes, sizeof bytes, 1, index.get()) == 1;
         ++position) {
        UserIndexEntry entry = decode_index_entry(bytes);
        if ((by_name ? entry.name_key : entry.second_key) == key) return position;
    }
    return -1;
}

std::int32_t find_user_by_name(const char* name) {
    return find_user(name, true);
}

std::int32_t find_user_by_second_name(const char* second_name) {
    return find_user(second_name, false);
}

bool make_room_for_keys(UserKeySet* set, std::size_t count) {
    *set = UserKeySet();
    set->keys.reset(new (std::nothrow) std::uint32_t[count + key_window]);
    if (!set->keys) return false;
    host_advise_huge_pages(set->keys.get(), (count + key_window) * sizeof(std::uint32_t));
    std::fill(set->keys.get() + count, set->keys.get() + count + key_window, 0);
    return true;
}

namespace {

// Sorts the first count keys of the set into their buckets, in place, drops the repeats and
// sets the directory; false when memory runs out.
bool bucket_keys(UserKeySet* set, std::size_t count) {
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
    std::uint32_t* keys = set->keys.get();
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
    return true;
}

// Marks the keys that the index holds by moving each to the front of its bucket, where
// present[b] counts them; then reads the index again to see that it did not change.
Attempt try_mark(UserKeySet* set, std::uint32_t* present, IndexLoad* result) {
    std::size_t buckets = std::size_t{1} << (32 - set->bucket_shift);
    std::fill(present, present + buckets, 0);
    std::uint32_t* keys = set->keys.get();
    const std::uint32_t* starts = set->bucket_starts.get();
    File index = open_index(result);
    if (!index) return Attempt::done;
    *result = IndexLoad::no_index;
    // The index's keys are looked up a batch at a time, so that the cache misses of a batch
    // overlap; most are no key of the set, and only the others are then marked.
    std::unique_ptr<std::uint32_t[]> batch(new (std::nothrow) std::uint32_t[load_chunk_entries]);
    std::unique_ptr<bool[]> hits(new (std::nothrow) bool[load_chunk_entries]);
    if (!batch || !hits) {
        *result = IndexLoad::no_memory;
        return Attempt::done;
    }
    std::size_t held = 0;
    auto mark = [&] {
        has_user_keys(*set, batch.get(), hits.get(), held);
        for (std::size_t k = 0; k < held; ++k) {
            if (!hits[k]) continue;
            std::size_t b = bucket_of(set->bucket_shift, batch[k]);
            std::uint32_t marked = starts[b] + present[b];
            for (std::uint32_t i = marked; i < starts[b + 1]; ++i) {
                if (keys[i] == batch[k]) {
                    std::swap(keys[i], keys[marked]);
                    ++present[b];
                    break;
                }
            }
        }
        held = 0;
    };
    IndexPass first;
    int read = read_name_keys(index, &first, [&](std::uint32_t key) {
        batch[held++] = key;
        if (held == load_chunk_entries) mark();
    });
    if (read != 0) return Attempt::done;
    mark();
    index = open_config_file("USERSIDX.BBS", "rb");
    if (!index) return Attempt::changed;
    IndexPass second;
    read = read_name_keys(index, &second, [](std::uint32_t) {});
    if (read != 0) return Attempt::done;
    if (second.count != first.count || second.digest != first.digest) return Attempt::changed;
    *result = IndexLoad::loaded;
    return Attempt::done;
}

} // namespace

IndexLoad keep_keys_of_users(UserKeySet* set, std::size_t count) {
    if (!set->keys || count >= std::numeric_limits<std::uint32_t>::max() ||
        !bucket_keys(set, count)) {
        *set = UserKeySet();
        return IndexLoad::no_memory;
    }
    std::size_t buckets = std::size_t{1} << (32 - set->bucket_shift);
    std::unique_ptr<std::uint32_t[]> present(new (std::nothrow) std::uint32_t[buckets]);
    if (!present) {
        *set = UserKeySet();
        return IndexLoad::no_memory;
    }
    IndexLoad result = IndexLoad::no_index;
    for (int attempt = 0; attempt < load_attempts; ++attempt)
        if (try_mark(set, present.get(), &result) == Attempt::done) break;
    if (result != IndexLoad::loaded) {
        *set = UserKeySet();
        return result;
    }
    // Only the marked keys stay, bucket by bucket.
    std::uint32_t* keys = set->keys.get();
    std::uint32_t* starts = set->bucket_starts.get();
    std::uint32_t kept = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        std::uint32_t begin = starts[b];
        starts[b] = kept;
        std::copy(keys + begin, keys + begin + present[b], keys + kept);
        kept += present[b];
    }
    starts[buckets] = kept;
    set->key_count = kept;
    return IndexLoad::loaded;
}

IndexLoad load_user_keys(UserKeySet* set) {
    IndexLoad result = IndexLoad::no_index;
    for (int attempt = 0; attempt < load_attempts; ++attempt) {
        *set = UserKeySet();
        if (try_load(set, &result) == Attempt::done) break;
    }
    if (result != IndexLoad::loaded) *set = UserKeySet();
    return result;
}

bool has_user_key(const UserKeySet& set, std::uint32_t key) {
    if (set.key_count == 0) return false;
    std::size_t bucket = bucket_of(set.bucket_shift, key);
    return bucket_has(set.keys.get(), set.bucket_starts[bucket], set.bucket_starts[bucket + 1],
                      key);
}

void has_user_keys(const UserKeySet& set, const std::uint32_t* keys, bool* present,
                   std::size_t count) {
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
    std::uint32_t begin[ring], end[ring];
    auto fetch_directory = [&](std::size_t i) {
        if (i < count) prefetch(&starts[bucket_of(set.bucket_shift, keys[i])]);
    };
    auto fetch_bucket = [&](std::size_t i) {
        if (i >= count) return;
        std::size_t bucket = bucket_of(set.bucket_shift, keys[i]);
        begin[i % ring] = starts[bucket];
        end[i % ring] = starts[bucket + 1];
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

} // namespace dulvan
