// The user index USERSIDX.BBS in the data directory: one 8-byte entry a user, holding the name
// keys of the user's name and second name. An entry's position, from 0, identifies the user;
// a trailing part of an entry at the end of the file is no entry.
//
// Every call here that reads the index finds it through config_path, and so refills both path
// buffers of <dulvan/paths.h>: a pointer kept from system_path or config_path before it is
// overwritten. None may be called from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dulvan {

// An entry, two keys, each least significant byte first:
//   offset 0  key of the user's name         (4 bytes, little-endian)
//   offset 4  key of the user's second name  (4 bytes, little-endian)
constexpr std::size_t index_entry_size = 8;

// Its name in the data directory.
constexpr char user_index_name[] = "USERSIDX.BBS";

struct UserIndexEntry {
    std::uint32_t name_key;
    std::uint32_t second_key;
};

// Writes the entry's index_entry_size bytes to bytes, little-endian on every host.
void encode_index_entry(const UserIndexEntry& entry, unsigned char* bytes);

// The entry that index_entry_size bytes at bytes hold; reads those bytes and no others.
UserIndexEntry decode_index_entry(const unsigned char* bytes);

// The key of a text: the CRC-32 register, before its final complement, over the text with
// ASCII letters upper-cased. Texts that differ only in ASCII case share a key; bytes from
// 0x80 up are taken as they are. The first form keys exactly length bytes, NULs included (a
// name from a log record is passed with the length up to its NUL); the second up to the
// text's NUL.
std::uint32_t name_key(const char* text, std::size_t length);
std::uint32_t name_key(const char* text);

// Fills entry with the keys of the two NUL-ended names.
void make_index_entry(UserIndexEntry* entry, const char* name, const char* second_name);

// The position of the first entry whose name key (by_name) or second key matches the key of
// the NUL-ended text; -1 when none does or the index cannot be found or read. Reads the index
// from its start at each call; refills both path buffers.
std::int32_t find_user(const char* text, bool by_name);
std::int32_t find_user_by_name(const char* name);
std::int32_t find_user_by_second_name(const char* second_name);

// How many whole entries the index holds, as its length says; -1 when it cannot be found or
// its length had. Refills both path buffers.
std::int64_t user_index_entries();

// The name keys of the whole index, read once, for callers that look up many names: the keys
// grouped by their top bits into buckets of about 8 to 16, and where each bucket starts, so
// that a look-up reads a cache line or two. What it holds is the library's own; a set never
// loaded is a valid empty one.
struct UserKeyStore;
struct UserKeyStoreFree {
    void operator()(UserKeyStore* store) const;
};
struct UserKeySet {
    std::unique_ptr<UserKeyStore, UserKeyStoreFree> store; // null: the empty set
};

enum class IndexLoad {
    loaded,    // the set holds every name key of the index (none for an empty index)
    no_config, // CONFIG.PRO cannot be read, so the index cannot be found
    no_index,  // the index cannot be opened or read, or kept changing while it was read
    no_memory, // the keys do not fit in the memory to be had; the set is left empty
    no_keys,   // the source of the keys asked about failed; the set is left empty
};

// Reads the name keys of the whole index into set, replacing what it held. An index that
// changes while it is read is read again, a few times. Storage is sized from the index's
// length: 4 bytes a user and a quarter to half a byte more. An index of 262,144 users or more
// is read and sorted on three more threads beside the caller's, which have ended when it returns
// and take no signals. Refills both path buffers.
IndexLoad load_user_keys(UserKeySet* set);

// Where load_keys_of_users takes the keys asked about: writes up to room keys to keys, and
// returns how many it wrote, 0 when there are no more, or -1 when they cannot be had.
using UserKeySource = long long (*)(void* context, std::uint32_t* keys, std::size_t room);

// For a caller that asks about fewer keys than the index has users, such as a log shorter than
// its index, the set can be made of those keys instead: up to count keys are taken from source
// (repeats allowed), and the set keeps of them the ones the index holds. It then answers
// has_user_key and has_user_keys for them as a set of the whole index would, and for no other
// key; asked is set to how many keys source gave. The index is read through twice, to see
// that it did not change meanwhile, on three more threads beside the caller's for an index of
// 262,144 users or more. The first read is made while the keys are taken, on one more: source
// may then be called on a thread of the library's, which takes no signals and has ended when
// this returns, and never on two threads at once. The set takes about 4.5 bytes a key asked about
// rather than a user, and up to 4 more while the index is read. loaded, no_config, no_index,
// no_memory (also for a count of 2^32 - 1 or more) or no_keys, which is said before any failure
// of the index; after a failure the set is empty. Refills both path buffers.
IndexLoad load_keys_of_users(UserKeySet* set, std::size_t count, UserKeySource source,
                             void* context, std::size_t* asked);

// How many distinct name keys the set holds: counted when asked, in a time linear in the
// keys (a set of the whole index does not count them as it loads).
std::size_t user_key_count(const UserKeySet& set);

// Whether the set holds no name key at all: an empty index, or none of the keys asked about.
bool user_keys_none(const UserKeySet& set);

// Whether a user has this name key: the answer find_user_by_name gives on the same index.
bool has_user_key(const UserKeySet& set, std::uint32_t key);

// The same for count keys at once, faster than one at a time: present[i] answers keys[i]
// (both arrays of count elements). Reads only set: these two may be called from many threads
// on one set.
void has_user_keys(const UserKeySet& set, const std::uint32_t* keys, bool* present,
                   std::size_t count);

// Whether the set answers for each of count keys as a set of the whole index would: every
// key, for a set of the whole index; for a set of keys asked about, those asked. known[i]
// answers keys[i]. Reads only set.
void user_keys_known(const UserKeySet& set, const std::uint32_t* keys, bool* known,
                     std::size_t count);

} // namespace dulvan
