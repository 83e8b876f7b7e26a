// The user index as the BBS may leave it (any bytes, any length, repeated keys), judged
// against a plain scan of its entries keyed by zlib: find_user and its two forms,
// user_index_entries, and both key sets with user_key_count, has_user_key(s) and
// user_keys_known.
#include <dulvan/paths.h>
#include <dulvan/user_index.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace dulvan;

namespace {

struct ModelEntry {
    std::uint32_t name_key, second_key;
};

std::uint32_t load_le32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::int32_t model_find(const std::vector<ModelEntry>& entries, std::uint32_t key, bool by_name) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if ((by_name ? entries[i].name_key : entries[i].second_key) == key)
            return static_cast<std::int32_t>(i);
    return -1;
}

struct Asked {
    const std::vector<std::uint32_t>* keys;
    std::size_t next;
};

long long give_asked(void* context, std::uint32_t* keys, std::size_t room) {
    Asked* asked = static_cast<Asked*>(context);
    std::size_t given = 0;
    while (given < room && asked->next < asked->keys->size())
        keys[given++] = (*asked->keys)[asked->next++];
    return static_cast<long long>(given);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const std::filesystem::path folder = fuzz::fresh_folder("user_index");
    fuzz::set_env(proboard_variable, folder.string().c_str());
    std::string config(config_block_size, '\0');
    config.replace(data_directory_offset, 5, "USERS");
    fuzz::write_file(folder / config_name, config);
    std::filesystem::create_directories(folder / "users");
    std::filesystem::remove(folder / "users" / user_index_name);

    // Names first, each also keyed into the index now and then, so that lookups hit; then the
    // index's raw bytes, into which some of those keys are written.
    std::vector<std::string> names;
    for (std::size_t count = input.byte() % 12; count > 0; --count)
        names.push_back(input.word(40));
    bool missing = input.byte() == 0xFF;
    std::string index = input.piece(255);
    if (input.flag()) index += index; // every key twice
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::size_t at = input.byte();
        if (at * index_entry_size + index_entry_size > index.size()) continue;
        unsigned char entry[index_entry_size];
        encode_index_entry(UserIndexEntry{name_key(names[i].c_str()), fuzz::model_key(names[i])},
                           entry);
        index.replace(at * index_entry_size, index_entry_size, reinterpret_cast<const char*>(entry),
                      index_entry_size);
    }
    if (!missing) fuzz::write_file(folder / "users" / user_index_name, index);

    std::vector<ModelEntry> entries;
    for (std::size_t at = 0; at + index_entry_size <= index.size(); at += index_entry_size) {
        entries.push_back({load_le32(index, at), load_le32(index, at + 4)});
        UserIndexEntry decoded =
            decode_index_entry(reinterpret_cast<const unsigned char*>(index.data()) + at);
        fuzz::expect(decoded.name_key == entries.back().name_key &&
                         decoded.second_key == entries.back().second_key,
                     "decode_index_entry");
    }
    fuzz::expect(user_index_entries() == (missing ? -1 : static_cast<std::int64_t>(entries.size())),
                 "user_index_entries");

    std::vector<std::uint32_t> asked;
    for (const std::string& name : names) {
        std::uint32_t key = fuzz::model_key(name);
        fuzz::expect(name_key(name.c_str()) == key, "name_key", name);
        std::int32_t by_name = missing ? -1 : model_find(entries, key, true);
        std::int32_t by_second = missing ? -1 : model_find(entries, key, false);
        fuzz::expect(find_user_by_name(name.c_str()) == by_name, "find_user_by_name", name);
        fuzz::expect(find_user_by_second_name(name.c_str()) == by_second,
                     "find_user_by_second_name", name);
        asked.push_back(key);
    }
    for (const ModelEntry& entry : entries)
        if (asked.size() < 64) asked.push_back(entry.name_key ^ (asked.size() % 3 == 0 ? 1 : 0));

    std::set<std::uint32_t> users;
    for (const ModelEntry& entry : entries)
        users.insert(entry.name_key);
    UserKeySet whole;
    IndexLoad load = load_user_keys(&whole);
    fuzz::expect(load == (missing ? IndexLoad::no_index : IndexLoad::loaded), "load_user_keys");
    fuzz::expect(user_key_count(whole) == (missing ? 0 : users.size()), "user_key_count, whole");

    UserKeySet some;
    Asked source{&asked, 0};
    std::size_t given = 0;
    IndexLoad some_load = load_keys_of_users(&some, asked.size(), give_asked, &source, &given);
    fuzz::expect(some_load == load, "load_keys_of_users and load_user_keys disagree");
    std::set<std::uint32_t> asked_users;
    for (std::uint32_t key : asked)
        if (users.count(key) != 0 && !missing) asked_users.insert(key);
    fuzz::expect(user_key_count(some) == asked_users.size(), "user_key_count, asked");

    std::unique_ptr<bool[]> present(new bool[asked.size() + 1]);
    std::unique_ptr<bool[]> known(new bool[asked.size() + 1]);
    has_user_keys(some, asked.data(), present.get(), asked.size());
    user_keys_known(some, asked.data(), known.get(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        bool expected = !missing && users.count(asked[i]) != 0;
        fuzz::expect(has_user_key(whole, asked[i]) == expected, "has_user_key, whole");
        fuzz::expect(present[i] == expected, "has_user_keys, asked");
        fuzz::expect(known[i] == !missing, "user_keys_known, asked");
    }
    return 0;
}
