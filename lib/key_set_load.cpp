// The loaders of a key set: the whole index in two passes on up to four threads, or the keys
// asked about, marked by a pass over the index checked against one made before it.
#include <dulvan/user_index.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "host/cpu.h"
#include "index_reader.h"
#include "key_set.h"
#include <dulvan/paths.h>
#include <dulvan/thread.h>

namespace dulvan {

namespace {

// The index may be rewritten by the BBS while it is read; a load is tried again that often.
constexpr int load_attempts = 3;

enum class Attempt { done, changed };

// A large index is loaded by the caller's thread and three more at once: each reads and
// scatters parts of the index, then sorts partitions, whichever are left. Measured at 10M users,
// four take 0.8 the time of three, and more go on gaining; four are as many cores as a Pi has,
// shared with the emulator for the few tens of milliseconds that a load takes.
constexpr int load_helpers = 3;
constexpr std::size_t load_parts = load_helpers + 1;
constexpr std::size_t helpers_from_entries = std::size_t{1} << 18;

// A load counts, scatters and sorts. A mark of the keys asked about first reads the index while
// the keys are gathered, then reads it again to mark them: two passes that agree saw an index
// the BBS did not rewrite under either.
enum class LoadStep { count, scatter, sort, digest, mark };

// The keys asked about, taken from their source and bucketed by whichever thread claims it.
struct Gathering {
    std::size_t count;
    UserKeySource source;
    void* context;
    bool gathered;
    std::size_t asked;
    IndexLoad result; // once gathered
};

// One load's work, shared by the threads that do it.
struct SharedLoad {
    File* index;
    KeyBuckets* set;
    // For a mark: a bit a key of the set, raised by whichever thread meets it in the index;
    // and a filter, a bit of the set's keys' top bits, which turns most of the index's keys
    // away before they are looked up.
    std::atomic<std::uint32_t>* held_flags;
    const std::uint64_t* filter;
    unsigned filter_shift;
    Gathering* gathering; // claimed as the task after the index's parts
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

// Reads one part of the index into pass, handing each name key to take; a part cut short by
// the index or by take counts as a change.
template <typename Take>
void read_part(SharedLoad& load, std::size_t part, IndexPass* pass, Take take) {
    std::size_t begin = part_begin(load, part), end = part_end(load, part);
    IndexRead read = read_name_keys(*load.index, begin, end, pass, take);
    if (read == IndexRead::failed) load.read_failed = true;
    if (read == IndexRead::stopped || pass->count != end - begin) load.changed = true;
}

void count_part(SharedLoad& load, std::size_t part) {
    std::uint32_t* counts = load.cursors[part];
    unsigned shift = load.partition_shift;
    read_part(load, part, &load.first[part], [counts, shift](std::uint32_t key) {
        ++counts[bucket_of(shift, key)];
        return true;
    });
}

// Each key to its partition, in as many sequential streams.
void scatter_part(SharedLoad& load, std::size_t part) {
    std::uint32_t* cursor = load.cursors[part];
    const std::uint32_t* end = load.ends[part];
    std::uint32_t* keys = load.set->keys.get();
    unsigned shift = load.partition_shift;
    read_part(load, part, &load.second[part], [&](std::uint32_t key) {
        std::size_t p = bucket_of(shift, key);
        if (cursor[p] == end[p]) return false;
        keys[cursor[p]++] = key;
        return true;
    });
}

// The index's keys are looked up a chunk at a time, so that the cache misses of a chunk
// overlap; most are no key of the set, and only the others are then flagged.
void flag_held(SharedLoad& load, const std::uint32_t* batch, bool* hits, std::size_t count) {
    const KeyBuckets& set = *load.set;
    has_keys(set, batch, hits, count, Among::all);
    for (std::size_t k = 0; k < count; ++k) {
        if (!hits[k]) continue;
        std::size_t b = bucket_of(set.bucket_shift, batch[k]);
        for (std::uint32_t i = set.bucket_starts[b]; i < set.bucket_starts[b + 1]; ++i) {
            if (set.keys[i] == batch[k]) {
                load.held_flags[i / 32].fetch_or(std::uint32_t{1} << (i % 32),
                                                 std::memory_order_relaxed);
                break;
            }
        }
    }
}

// Each key of a chunk is written as a candidate, and counted as one only when it got past the
// filter: the loop takes no branch a key.
void mark_part(SharedLoad& load, std::size_t part) {
    const std::uint64_t* filter = load.filter;
    unsigned shift = load.filter_shift;
    std::size_t begin = part_begin(load, part), end = part_end(load, part);
    IndexPass* pass = &load.second[part];
    IndexRead read = read_index_chunks(
        *load.index, begin, end, pass, [&](const unsigned char* entries, std::size_t count) {
            std::uint32_t candidates[index_chunk_entries];
            bool hits[index_chunk_entries];
            std::uint64_t digest = 0;
            std::size_t held = 0;
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t key = load_le32(entries + i * index_entry_size);
                digest += digest_term(key);
                std::uint32_t bit = key >> shift;
                candidates[held] = key;
                held += static_cast<std::size_t>(filter[bit / 64] >> (bit % 64) & 1);
            }
            pass->digest += digest;
            flag_held(load, candidates, hits, held);
            return count;
        });
    if (read == IndexRead::failed) load.read_failed = true;
    if (read == IndexRead::stopped || pass->count != end - begin) load.changed = true;
}

// Takes up to count keys from source into the set; how many, or -1 when source failed.
long long take_keys(KeyBuckets* set, std::size_t count, UserKeySource source, void* context) {
    std::size_t got = 0;
    while (got < count) {
        long long wrote = source(context, set->keys.get() + got, count - got);
        if (wrote < 0) return -1;
        if (wrote == 0) break;
        got += static_cast<std::size_t>(std::min<long long>(wrote, count - got));
    }
    return static_cast<long long>(got);
}

// The keys asked about, bucketed; no_memory or no_keys when that fails, else loaded.
IndexLoad gather_asked(KeyBuckets* set, std::size_t count, UserKeySource source, void* context,
                       std::size_t* asked) {
    if (count >= std::numeric_limits<std::uint32_t>::max() || !make_room(set, count))
        return IndexLoad::no_memory;
    long long got = take_keys(set, count, source, context);
    if (got < 0) return IndexLoad::no_keys;
    *asked = static_cast<std::size_t>(got);
    return bucket_keys(set, *asked) ? IndexLoad::loaded : IndexLoad::no_memory;
}

// Takes the keys asked about, once.
void gather(KeyBuckets* set, Gathering* gathering) {
    gathering->result = gather_asked(set, gathering->count, gathering->source, gathering->context,
                                     &gathering->asked);
    gathering->gathered = true;
}

bool gathers(const SharedLoad& load) {
    return load.step == LoadStep::digest && load.gathering != nullptr;
}

// The tasks of the step: its partitions for a sort, else the index's parts, and the gathering
// after them when there is one.
std::size_t step_tasks(const SharedLoad& load) {
    if (load.step == LoadStep::sort) return load.partitions;
    return load.parts + (gathers(load) ? 1 : 0);
}

void do_load_step(void* context) {
    SharedLoad& load = *static_cast<SharedLoad*>(context);
    if (load.step == LoadStep::sort) {
        sort_partitions(load.set, load.partitions, load.bounds, &load.next_task, &load.tasks_done);
        return;
    }
    std::size_t tasks = step_tasks(load);
    for (std::size_t part; (part = load.next_task++) < tasks; ++load.tasks_done) {
        if (part == load.parts) { // the task after the parts
            gather(load.set, load.gathering);
            continue;
        }
        switch (load.step) {
        case LoadStep::count:
            count_part(load, part);
            break;
        case LoadStep::scatter:
            scatter_part(load, part);
            break;
        case LoadStep::mark:
            mark_part(load, part);
            break;
        default:
            read_part(load, part, &load.first[part], [](std::uint32_t) { return true; });
            break;
        }
    }
}

// Runs a step on as many threads as it is worth, one more for a gathering; false when some of
// it was not done.
bool run_load_step(SharedLoad& load, LoadStep step) {
    load.step = step;
    load.next_task = 0;
    load.tasks_done = 0;
    if (load.parts > 1)
        work_together(do_load_step, &load, load_helpers + (gathers(load) ? 1 : 0));
    else
        do_load_step(&load);
    return load.tasks_done == step_tasks(load);
}

// Runs a reading step over the index as it stood when its length was taken: changed when it
// was not all read, or the index grew meanwhile.
Attempt read_step(SharedLoad& load, LoadStep step, IndexLoad* result) {
    bool finished = run_load_step(load, step);
    if (load.read_failed) return Attempt::done;
    if (load.changed || !finished) return Attempt::changed;
    int growth = index_grew(*load.index, load.entries);
    if (growth < 0) return Attempt::done;
    if (growth > 0) return Attempt::changed;
    *result = IndexLoad::loaded;
    return Attempt::done;
}

// From the counts of the first pass, where each part's keys of each partition go.
void place_partitions(SharedLoad& load) {
    std::uint32_t total = 0;
    for (std::size_t p = 0; p < load.partitions; ++p) {
        load.bounds[p] = total;
        for (std::size_t part = 0; part < load.parts; ++part) {
            std::uint32_t count = load.cursors[part][p];
            load.cursors[part][p] = total;
            total += count;
            load.ends[part][p] = total;
        }
    }
    load.bounds[load.partitions] = total;
}

bool passes_agree(const SharedLoad& load) {
    for (std::size_t part = 0; part < load.parts; ++part)
        if (!same_pass(load.second[part], load.first[part])) return false;
    return true;
}

// The parts of an index of entries, and how many threads read them.
void split_index(SharedLoad* load, File* index, std::size_t entries) {
    load->index = index;
    load->entries = entries;
    load->parts = entries >= helpers_from_entries ? load_parts : 1;
}

// Room for the keys of an index of entries, sized from its length rather than grown: 4 bytes a
// user and the directory. Null, with no_memory in result, when it cannot be had.
std::unique_ptr<SharedLoad> prepare_load(KeyBuckets* set, File* index, std::size_t entries,
                                         IndexLoad* result) {
    unsigned bits = bucket_bits(entries);
    std::size_t buckets = std::size_t{1} << bits;
    std::unique_ptr<SharedLoad> load(new (std::nothrow) SharedLoad());
    bool room = make_room(set, entries);
    set->bucket_starts.reset(new (std::nothrow) std::uint32_t[buckets + 1]);
    if (!room || !set->bucket_starts || !load) {
        *result = IndexLoad::no_memory;
        return nullptr;
    }
    host_advise_huge_pages(set->bucket_starts.get(), (buckets + 1) * sizeof(std::uint32_t));
    unsigned partition_bits = std::min(bits, max_partition_bits);
    set->bucket_shift = 32 - bits;
    load->set = set;
    split_index(load.get(), index, entries);
    load->partitions = std::size_t{1} << partition_bits;
    load->partition_shift = 32 - partition_bits;
    return load;
}

// One load: count the keys of each partition, read the index again to scatter them into
// their partitions, then sort each partition into its buckets.
Attempt try_load(KeyBuckets* set, IndexLoad* result) {
    File index = open_index(result);
    if (!index) return Attempt::done;
    *result = IndexLoad::no_index;
    std::uint64_t length = 0;
    if (file_size(index, &length) < 0) return Attempt::done;
    if (length / index_entry_size >= std::numeric_limits<std::uint32_t>::max()) {
        *result = IndexLoad::no_memory; // positions past 2^32 cannot be kept as bucket starts
        return Attempt::done;
    }
    std::size_t entries = static_cast<std::size_t>(length / index_entry_size);
    std::unique_ptr<SharedLoad> load = prepare_load(set, &index, entries, result);
    if (!load) return Attempt::done;
    IndexLoad counted = IndexLoad::no_index;
    if (read_step(*load, LoadStep::count, &counted) == Attempt::changed) return Attempt::changed;
    if (counted != IndexLoad::loaded) return Attempt::done;
    place_partitions(*load);
    IndexLoad reopened = IndexLoad::no_index;
    index = open_index(&reopened); // the second pass, over the index opened again
    if (!index) return Attempt::changed;
    IndexLoad scattered = IndexLoad::no_index;
    if (read_step(*load, LoadStep::scatter, &scattered) == Attempt::changed || !passes_agree(*load))
        return Attempt::changed;
    if (scattered != IndexLoad::loaded) return Attempt::done;
    if (!run_load_step(*load, LoadStep::sort)) {
        *result = IndexLoad::no_memory;
        return Attempt::done;
    }
    set->bucket_starts[std::size_t{1} << (32 - set->bucket_shift)] = load->bounds[load->partitions];
    set->key_count = load->bounds[load->partitions];
    *result = IndexLoad::loaded;
    return Attempt::done;
}

// The filter's bits: 16 to 32 a key up to 128 KiB, within the level-two cache, so that nineteen
// keys in twenty not in the set are turned away by it (nine in ten at 100k keys); for a larger
// set 2 to 4 a key, so that two in three are (most of the rest by the look-up's first cache
// line), small beside the set.
constexpr unsigned min_filter_bits = 6, cached_filter_bits = 20, max_filter_bits = 26;

unsigned filter_bits(std::size_t keys) {
    unsigned bits = min_filter_bits;
    while (bits < max_filter_bits && (std::size_t{1} << bits) < keys * 2)
        ++bits;
    while (bits < cached_filter_bits && (std::size_t{1} << bits) < keys * 16)
        ++bits;
    return bits;
}

std::unique_ptr<std::uint64_t[]> make_filter(const KeyBuckets& set, unsigned bits) {
    std::size_t words = (std::size_t{1} << bits) / 64;
    std::unique_ptr<std::uint64_t[]> filter(new (std::nothrow) std::uint64_t[words]());
    if (!filter) return nullptr;
    for (std::size_t i = 0; i < set.key_count; ++i) {
        std::uint32_t bit = set.keys[i] >> (32 - bits);
        filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    return filter;
}

// Moves the flagged keys of each bucket to its front, where held[b] counts them.
void gather_flagged(KeyBuckets* set, const std::atomic<std::uint32_t>* flags, std::uint32_t* held) {
    std::uint32_t* keys = set->keys.get();
    std::size_t buckets = std::size_t{1} << (32 - set->bucket_shift);
    for (std::size_t b = 0; b < buckets; ++b) {
        std::uint32_t front = set->bucket_starts[b];
        for (std::uint32_t i = front; i < set->bucket_starts[b + 1]; ++i)
            if ((flags[i / 32].load(std::memory_order_relaxed) >> (i % 32) & 1) != 0)
                std::swap(keys[i], keys[front++]);
        held[b] = front - set->bucket_starts[b];
    }
}

// The filter and the flags of a mark of the set's keys.
struct MarkRoom {
    std::unique_ptr<std::atomic<std::uint32_t>[]> flags;
    std::unique_ptr<std::uint64_t[]> filter;
};

bool make_mark_room(SharedLoad* load, MarkRoom* room) {
    const KeyBuckets& set = *load->set;
    std::size_t flag_words = set.key_count / 32 + 1;
    room->flags.reset(new (std::nothrow) std::atomic<std::uint32_t>[flag_words]);
    unsigned bits = filter_bits(set.key_count);
    room->filter = make_filter(set, bits);
    if (!room->flags || !room->filter) return false;
    for (std::size_t i = 0; i < flag_words; ++i)
        room->flags[i].store(0, std::memory_order_relaxed);
    load->held_flags = room->flags.get();
    load->filter = room->filter.get();
    load->filter_shift = 32 - bits;
    return true;
}

// Reads the index, gathering the keys asked about meanwhile while they are still to be
// gathered; then reads it again, opened again, to flag the keys it holds, on the load's
// threads. When the two passes agree, gathers the flagged keys at the front of their buckets.
Attempt try_mark(KeyBuckets* set, Gathering* gathering, IndexLoad* result) {
    File index = open_index(result);
    if (!index) return Attempt::done;
    *result = IndexLoad::no_index;
    std::uint64_t length = 0;
    if (file_size(index, &length) < 0) return Attempt::done;
    std::unique_ptr<SharedLoad> load(new (std::nothrow) SharedLoad());
    if (!load) {
        *result = IndexLoad::no_memory;
        return Attempt::done;
    }
    load->set = set;
    load->gathering = gathering->gathered ? nullptr : gathering;
    split_index(load.get(), &index, static_cast<std::size_t>(length / index_entry_size));
    IndexLoad digested = IndexLoad::no_index;
    Attempt first = read_step(*load, LoadStep::digest, &digested);
    if (gathering->result != IndexLoad::loaded) return Attempt::done; // which says why
    if (first == Attempt::changed) return Attempt::changed;
    if (digested != IndexLoad::loaded) return Attempt::done;
    MarkRoom room;
    std::size_t buckets = std::size_t{1} << (32 - set->bucket_shift);
    set->held_counts.reset(new (std::nothrow) std::uint32_t[buckets]);
    if (!set->held_counts || !make_mark_room(load.get(), &room)) {
        *result = IndexLoad::no_memory;
        return Attempt::done;
    }
    IndexLoad reopened = IndexLoad::no_index;
    index = open_index(&reopened);
    if (!index) return Attempt::changed;
    IndexLoad marked = IndexLoad::no_index;
    if (read_step(*load, LoadStep::mark, &marked) == Attempt::changed || !passes_agree(*load))
        return Attempt::changed;
    if (marked != IndexLoad::loaded) return Attempt::done;
    gather_flagged(set, room.flags.get(), set->held_counts.get());
    *result = IndexLoad::loaded;
    return Attempt::done;
}

// The keys asked about, with those that the index holds at the front of their buckets, reading
// the index again while it keeps changing.
IndexLoad gather_and_mark(KeyBuckets* set, Gathering* gathering) {
    IndexLoad result = IndexLoad::no_index;
    for (int attempt = 0; attempt < load_attempts; ++attempt)
        if (try_mark(set, gathering, &result) == Attempt::done) break;
    // An index that cannot be opened still leaves the keys to gather: a source that fails is
    // said first.
    if (!gathering->gathered) gather(set, gathering);
    return gathering->result != IndexLoad::loaded ? gathering->result : result;
}

} // namespace

IndexLoad load_keys_of_users(UserKeySet* set, std::size_t count, UserKeySource source,
                             void* context, std::size_t* asked) {
    *asked = 0;
    set->store.reset(new_key_store(false));
    if (!set->store) return IndexLoad::no_memory;
    KeyBuckets* keys = &set->store->keys;
    Gathering gathering{count, source, context, false, 0, IndexLoad::no_keys};
    IndexLoad result = gather_and_mark(keys, &gathering);
    *asked = gathering.asked;
    if (result != IndexLoad::loaded) {
        set->store.reset();
        return result;
    }
    std::size_t buckets = std::size_t{1} << (32 - keys->bucket_shift);
    for (std::size_t b = 0; b < buckets; ++b)
        set->store->held += keys->held_counts[b];
    return IndexLoad::loaded;
}

IndexLoad load_user_keys(UserKeySet* set) {
    set->store.reset(new_key_store(true));
    if (!set->store) return IndexLoad::no_memory;
    IndexLoad result = IndexLoad::no_index;
    for (int attempt = 0; attempt < load_attempts; ++attempt) {
        set->store->keys = KeyBuckets();
        if (try_load(&set->store->keys, &result) == Attempt::done) break;
    }
    if (result != IndexLoad::loaded) {
        set->store.reset();
        return result;
    }
    return IndexLoad::loaded;
}

} // namespace dulvan
