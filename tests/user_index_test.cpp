#include <dulvan/user_index.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "host/trace.h"
#include "name_field.h"
#include "support.h"
#include <dulvan/crc32.h>

using namespace dulvan;

namespace fs = std::filesystem;

namespace {

Bytes entry_bytes(std::uint32_t name_key_value, std::uint32_t second_key) {
    unsigned char raw[index_entry_size];
    encode_index_entry(UserIndexEntry{name_key_value, second_key}, raw);
    return Bytes(raw, raw + sizeof raw);
}

TEST(NameKeyTest, KeysOfKnownTexts) {
    EXPECT_EQ(name_key("abc"), 0x5C7CFCB7u);
    EXPECT_EQ(name_key("ABC"), 0x5C7CFCB7u);
    EXPECT_EQ(name_key(""), 0xFFFFFFFFu);
    EXPECT_EQ(name_key("john doe"), name_key("JOHN DOE"));
    EXPECT_EQ(name_key("John Doe"), ~crc32("JOHN DOE", 8));
    EXPECT_EQ(name_key("abc\0def", 7), ~crc32("ABC\0DEF", 7));
}

TEST(NameKeyTest, OnlyAsciiLettersAreFolded) {
    EXPECT_NE(name_key("caf\xE9"), name_key("CAF\xC9")); // 0xE9 and 0xC9 differ as 'e' and 'E' do
    EXPECT_EQ(name_key("caf\xE9"), name_key("CAF\xE9"));
    EXPECT_NE(name_key("["), name_key("{"));
    EXPECT_NE(name_key("@"), name_key("`"));
}

TEST(NameKeyTest, LongTextsAreKeyedWhole) {
    for (std::size_t length : {511u, 512u, 513u, 2000u}) {
        std::string text(length, 'q');
        text[length - 1] = 'z';
        std::string upper(length, 'Q');
        upper[length - 1] = 'Z';
        EXPECT_EQ(name_key(text.c_str()), ~crc32(upper.data(), upper.size())) << length;
    }
}

// A name keyed in its record's field, its end found on the way, has the key of the name
// keyed apart: every length from empty to the whole field, every byte, any case.
TEST(NameKeyTest, FieldKeyIsTheKeyOfTheTextUpToItsNul) {
    std::mt19937 random(11);
    for (std::size_t length = 0; length <= 191; ++length) {
        for (int round = 0; round < 40; ++round) {
            char field[191];
            for (char& c : field) {
                c = static_cast<char>(random() % 256);
                if (c == '\0') c = 'a';
            }
            if (round % 2 == 0)
                for (std::size_t i = 0; i < length; ++i)
                    field[i] = "aZ mQ-y0"[random() % 8];
            if (length < sizeof field) field[length] = '\0';
            std::size_t found = 0;
            ASSERT_EQ(name_key_of_field(field, sizeof field, &found), name_key(field, length))
                << length;
            ASSERT_EQ(found, length);
        }
    }
}

TEST(NameKeyTest, EntryBytesAreLittleEndian) {
    UserIndexEntry entry;
    make_index_entry(&entry, "abc", "");
    unsigned char raw[index_entry_size];
    encode_index_entry(entry, raw);
    EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{0xB7, 0xFC, 0x7C, 0x5C, 0xFF, 0xFF, 0xFF, 0xFF}));
    UserIndexEntry decoded = decode_index_entry(raw);
    EXPECT_EQ(decoded.name_key, 0x5C7CFCB7u);
    EXPECT_EQ(decoded.second_key, 0xFFFFFFFFu);
}

class UserIndexTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories(dir / "users");
        write_file(dir / "CONFIG.PRO", config_block((dir / "users").string()));
        set_env("PROBOARD", dir);
    }
    void write_index(const Bytes& bytes) { write_file(dir / "users" / "USERSIDX.BBS", bytes); }
};

TEST_F(UserIndexTest, FindUserTable) {
    std::uint32_t a = name_key("Alice"), b = name_key("Bob"), c = name_key("Carol");
    struct Case {
        const char* what;
        Bytes index;
        const char* text;
        bool by_name;
        std::int32_t expected;
    } cases[] = {
        {"second entry", concat({entry_bytes(a, 0), entry_bytes(b, 0), entry_bytes(c, 0)}), "bob",
         true, 1},
        {"first of two", concat({entry_bytes(b, 0), entry_bytes(a, 0), entry_bytes(b, 0)}), "BOB",
         true, 0},
        {"last entry", concat({entry_bytes(a, 0), entry_bytes(b, 0), entry_bytes(c, 0)}), "Carol",
         true, 2},
        {"only a second key", concat({entry_bytes(a, 0), entry_bytes(a, c)}), "carol", true, -1},
        {"by second key", concat({entry_bytes(a, 0), entry_bytes(a, c)}), "carol", false, 1},
        {"20 bytes, second entry", concat({entry_bytes(a, 0), entry_bytes(b, 0), Bytes(4)}), "bob",
         true, 1},
        {"20 bytes, partial tail",
         concat({entry_bytes(a, 0), entry_bytes(b, 0), entry_bytes(c, 0)}), "carol", true, 2},
        {"empty", Bytes(), "bob", true, -1},
        {"absent", concat({entry_bytes(a, b)}), "dave", true, -1},
    };
    cases[6].index.resize(20); // Carol's key now lies in a partial entry
    cases[6].expected = -1;
    for (const Case& c : cases) {
        write_index(c.index);
        std::int32_t found =
            c.by_name ? find_user_by_name(c.text) : find_user_by_second_name(c.text);
        EXPECT_EQ(found, c.expected) << c.what;
        EXPECT_EQ(find_user(c.text, c.by_name), c.expected) << c.what;
    }
}

TEST_F(UserIndexTest, NoIndexFindsNoUser) {
    EXPECT_EQ(find_user_by_name("bob"), -1);
    write_index(entry_bytes(name_key("bob"), 0));
    EXPECT_EQ(find_user_by_name("bob"), 0);
    write_file(dir / "CONFIG.PRO", config_block((dir / "users").string(), 1999));
    EXPECT_EQ(find_user_by_name("bob"), -1);
}

TEST_F(UserIndexTest, LoadTellsWhyItFailed) {
    UserKeySet set;
    EXPECT_EQ(load_user_keys(&set), IndexLoad::no_index);
    fs::create_directories(dir / "users" / "USERSIDX.BBS"); // no regular file
    EXPECT_EQ(load_user_keys(&set), IndexLoad::no_index);
    fs::remove(dir / "users" / "USERSIDX.BBS");
    write_index(Bytes());
    EXPECT_EQ(load_user_keys(&set), IndexLoad::loaded);
    EXPECT_EQ(user_key_count(set), 0u);
    EXPECT_TRUE(user_keys_none(set));
    write_file(dir / "CONFIG.PRO", config_block((dir / "users").string(), 1999));
    EXPECT_EQ(load_user_keys(&set), IndexLoad::no_config);
    fs::remove(dir / "CONFIG.PRO");
    EXPECT_EQ(load_user_keys(&set), IndexLoad::no_config);
}

// The keys of a list, handed to the set a few at a time, as a log is read in chunks.
struct AskedKeys {
    const std::vector<std::uint32_t>* keys;
    std::size_t next;
    std::size_t most_a_call;
    bool fail_at_end; // the source fails once the keys run out, as a log that cannot be read
};

long long give_asked(void* context, std::uint32_t* keys, std::size_t room) {
    AskedKeys& asked = *static_cast<AskedKeys*>(context);
    std::size_t left = asked.keys->size() - asked.next;
    if (left == 0 && asked.fail_at_end) return -1;
    std::size_t given = std::min({room, left, asked.most_a_call});
    std::copy_n(asked.keys->begin() + static_cast<std::ptrdiff_t>(asked.next), given, keys);
    asked.next += given;
    return static_cast<long long>(given);
}

IndexLoad load_asked(UserKeySet* set, const std::vector<std::uint32_t>& keys,
                     std::size_t* asked = nullptr) {
    AskedKeys source{&keys, 0, 7, false};
    std::size_t given = 0;
    IndexLoad load = load_keys_of_users(set, keys.size(), give_asked, &source, &given);
    if (asked != nullptr) *asked = given;
    return load;
}

Bytes index_of(const std::vector<std::uint32_t>& keys) {
    Bytes index;
    for (std::uint32_t key : keys) {
        Bytes entry = entry_bytes(key, 0);
        index.insert(index.end(), entry.begin(), entry.end());
    }
    return index;
}

// A set made of the keys asked about answers for them as the set of the whole index does:
// for an index larger than those keys, smaller, and of the same size; keys that repeat, that
// the index holds twice, and keys of no user; and for an index large enough to be read on
// more threads than one, each marking the keys its part holds.
TEST_F(UserIndexTest, SetOfTheKeysAskedAboutAgreesWithTheWholeIndex) {
    std::mt19937 random(13);
    struct Case {
        std::size_t users;
        std::size_t asked;
    } cases[] = {{5000, 300}, {300, 5000}, {2000, 2000}, {0, 50}, {50, 0}, {1, 1}, {300000, 9000}};
    for (const Case& c : cases) {
        std::vector<std::uint32_t> users;
        for (std::size_t i = 0; i < c.users; ++i) {
            users.push_back(static_cast<std::uint32_t>(random()));
            if (i % 7 == 0 && i > 0) users.back() = users[i - 1]; // a name the index holds twice
        }
        write_index(index_of(users));
        std::vector<std::uint32_t> asked;
        for (std::size_t i = 0; i < c.asked; ++i) {
            if (i % 3 == 0 && !users.empty())
                asked.push_back(users[random() % users.size()]);
            else if (i % 3 == 1 && !asked.empty())
                asked.push_back(asked[random() % asked.size()]); // a repeat
            else
                asked.push_back(static_cast<std::uint32_t>(random()));
        }
        UserKeySet whole, asked_set;
        ASSERT_EQ(load_user_keys(&whole), IndexLoad::loaded);
        ASSERT_EQ(load_asked(&asked_set, asked), IndexLoad::loaded);
        std::set<std::uint32_t> distinct_users(users.begin(), users.end());
        std::size_t asked_users = 0;
        for (std::uint32_t key : std::set<std::uint32_t>(asked.begin(), asked.end()))
            asked_users += distinct_users.count(key);
        EXPECT_EQ(user_key_count(whole), distinct_users.size()) << c.users << " users";
        EXPECT_EQ(user_keys_none(whole), distinct_users.empty()) << c.users << " users";
        EXPECT_EQ(user_key_count(asked_set), asked_users) << c.users << " users";
        std::unique_ptr<bool[]> present(new bool[asked.size() + 1]);
        has_user_keys(asked_set, asked.data(), present.get(), asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            ASSERT_EQ(has_user_key(asked_set, asked[i]), has_user_key(whole, asked[i]))
                << c.users << " users, " << c.asked << " asked, key " << i;
            ASSERT_EQ(present[i], has_user_key(whole, asked[i])) << i;
        }
    }
}

// A key the index holds more than once is one key, also in an index large enough to be loaded
// on more threads than one.
TEST_F(UserIndexTest, KeyCountCountsEachKeyOnce) {
    write_index(concat({entry_bytes(0x11111111, 0), entry_bytes(0x11111111, 0)}));
    UserKeySet set;
    ASSERT_EQ(load_user_keys(&set), IndexLoad::loaded);
    EXPECT_EQ(user_key_count(set), 1u);
    EXPECT_FALSE(user_keys_none(set));
    std::mt19937 random(5);
    std::vector<std::uint32_t> keys;
    for (std::size_t i = 0; i < 300000; ++i)
        keys.push_back(i % 5 == 4 ? keys[random() % keys.size()]
                                  : static_cast<std::uint32_t>(random()));
    write_index(index_of(keys));
    ASSERT_EQ(load_user_keys(&set), IndexLoad::loaded);
    EXPECT_EQ(user_key_count(set), std::set<std::uint32_t>(keys.begin(), keys.end()).size());
    for (std::size_t i = 0; i < keys.size(); i += 97)
        ASSERT_TRUE(has_user_key(set, keys[i])) << i;
}

// The set knows which keys it was made for: those it can answer for as the whole index would.
// A source that ends early gives fewer keys than the room asked for; one that fails leaves the
// set empty.
TEST_F(UserIndexTest, SetOfTheKeysAskedAboutKnowsWhatItWasAsked) {
    write_index(concat({entry_bytes(name_key("Alice"), 0), entry_bytes(name_key("Bob"), 0)}));
    std::vector<std::uint32_t> asked = {name_key("ALICE"), name_key("Carol"), name_key("alice")};
    UserKeySet set;
    std::size_t given = 0;
    AskedKeys source{&asked, 0, 2, false};
    ASSERT_EQ(load_keys_of_users(&set, 10, give_asked, &source, &given), IndexLoad::loaded);
    EXPECT_EQ(given, 3u);
    EXPECT_EQ(user_key_count(set), 1u);
    EXPECT_FALSE(user_keys_none(set));
    std::uint32_t keys[] = {name_key("Alice"), name_key("Carol"), name_key("Bob"), 12345};
    bool known[4], present[4];
    user_keys_known(set, keys, known, 4);
    has_user_keys(set, keys, present, 4);
    EXPECT_TRUE(known[0] && known[1]);
    EXPECT_FALSE(known[2] || known[3]); // Bob is a user, but the set was not asked about him
    EXPECT_TRUE(present[0]);
    EXPECT_FALSE(present[1] || present[2] || present[3]);

    UserKeySet whole;
    ASSERT_EQ(load_user_keys(&whole), IndexLoad::loaded);
    user_keys_known(whole, keys, known, 4);
    EXPECT_TRUE(known[0] && known[1] && known[2] && known[3]);
    UserKeySet never_loaded;
    user_keys_known(never_loaded, keys, known, 4);
    EXPECT_FALSE(known[0] || known[1] || known[2] || known[3]);

    AskedKeys failing{&asked, 0, 2, true};
    EXPECT_EQ(load_keys_of_users(&set, 10, give_asked, &failing, &given), IndexLoad::no_keys);
    EXPECT_EQ(user_key_count(set), 0u);
    EXPECT_TRUE(user_keys_none(set));
    EXPECT_FALSE(has_user_key(set, name_key("Alice")));
}

TEST_F(UserIndexTest, SetOfTheKeysAskedAboutTellsWhyItFailed) {
    UserKeySet set;
    EXPECT_EQ(load_asked(&set, {name_key("Alice")}), IndexLoad::no_index); // no index yet
    EXPECT_EQ(user_key_count(set), 0u);
    EXPECT_TRUE(user_keys_none(set));
    // The keys' own source failing is said first, as the caller can tell nothing without them.
    std::vector<std::uint32_t> asked = {name_key("Alice")};
    AskedKeys failing{&asked, 0, 1, true};
    std::size_t given = 0;
    EXPECT_EQ(load_keys_of_users(&set, 2, give_asked, &failing, &given), IndexLoad::no_keys);
    fs::remove(dir / "CONFIG.PRO");
    EXPECT_EQ(load_asked(&set, {name_key("Alice")}), IndexLoad::no_config);
}

TEST_F(UserIndexTest, LoadedSetAgreesWithTheLookup) {
    std::mt19937 random(7);
    auto random_name = [&random] {
        std::string name;
        for (std::size_t length = 1 + random() % 12; length > 0; --length)
            name += static_cast<char>(" aBcDeFgXyZ\xE9\x82"[random() % 14]);
        return name;
    };
    std::vector<std::string> names;
    Bytes index;
    for (int i = 0; i < 3000; ++i) {
        names.push_back(random_name());
        index = concat({index, entry_bytes(name_key(names.back().c_str()), random())});
    }
    index.resize(index.size() + 5); // a partial entry at the end
    write_index(index);
    UserKeySet set;
    ASSERT_EQ(load_user_keys(&set), IndexLoad::loaded);
    for (int i = 0; i < 1500; ++i) {
        std::string query = i % 2 == 0 ? names[random() % names.size()] : random_name();
        for (char& letter : query)
            if (random() % 2 == 0 && letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
        EXPECT_EQ(has_user_key(set, name_key(query.c_str())), find_user_by_name(query.c_str()) >= 0)
            << query;
    }
    // Many at once give the same answers as one at a time.
    std::vector<std::uint32_t> keys;
    for (int i = 0; i < 1000; ++i)
        keys.push_back(i % 2 == 0 ? name_key(names[random() % names.size()].c_str())
                                  : static_cast<std::uint32_t>(random()));
    std::unique_ptr<bool[]> present(new bool[keys.size()]);
    has_user_keys(set, keys.data(), present.get(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(present[i], has_user_key(set, keys[i])) << i;
}

TEST_F(UserIndexTest, KeySetFindsEveryKeyAndNoNeighbour) {
    std::vector<std::vector<std::uint32_t>> sets = {
        {}, {0}, {0xFFFFFFFF}, {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF}, {},
    };
    for (std::uint32_t i = 0; i < 1000; ++i)
        sets.back().push_back(0xABCD0000 + 2 * i); // all in a few buckets
    sets.emplace_back();
    for (std::uint32_t i = 0; i < 5000; ++i)
        sets.back().push_back(i * 858993u); // spread over the whole range
    sets.emplace_back();
    std::mt19937 random(3);
    std::vector<std::uint32_t>& many = sets.back(); // many buckets to a partition
    for (std::size_t i = 0; i < 100000; ++i) {
        std::uint32_t key = i % 10 == 9 ? many[random() % i] : static_cast<std::uint32_t>(random());
        many.push_back(key); // a tenth of them twice
    }
    sets.emplace_back();
    std::vector<std::uint32_t>& large = sets.back(); // read in parts by several threads
    for (std::size_t i = 0; i < 300001; ++i) {
        std::uint32_t key =
            i % 10 == 9 ? large[random() % i] : static_cast<std::uint32_t>(random());
        large.push_back(key);
    }
    sets.emplace_back();
    for (std::uint32_t i = 0; i < 270000; ++i)
        sets.back().push_back(0x12340000 + 3 * i); // in parts, nearly all in one partition
    for (const std::vector<std::uint32_t>& keys : sets) {
        write_index(index_of(keys));
        UserKeySet set;
        ASSERT_EQ(load_user_keys(&set), IndexLoad::loaded);
        std::set<std::uint32_t> listed_keys(keys.begin(), keys.end());
        EXPECT_EQ(user_key_count(set), listed_keys.size());
        std::size_t neighbours_every = keys.size() > 200000 ? 17 : 1; // of the large sets, some
        for (std::size_t k = 0; k < keys.size(); ++k) {
            std::uint32_t key = keys[k];
            EXPECT_TRUE(has_user_key(set, key)) << key;
            if (k % neighbours_every != 0) continue;
            for (std::uint32_t neighbour : {key - 1, key + 1}) {
                bool listed = listed_keys.count(neighbour) != 0;
                EXPECT_EQ(has_user_key(set, neighbour), listed) << neighbour;
            }
        }
        if (keys.empty()) {
            EXPECT_FALSE(has_user_key(set, 0));
        }
    }
    UserKeySet never_loaded;
    EXPECT_FALSE(has_user_key(never_loaded, 0));
    std::uint32_t keys[] = {0, 1};
    bool present[] = {true, true};
    has_user_keys(never_loaded, keys, present, 2);
    EXPECT_FALSE(present[0] || present[1]);
}

// The BBS may rewrite the index while it is loaded, here before a given read of it, on any of
// the threads that read it: the load reads it again and holds what the index holds at the end.
std::atomic<int> reads_seen{0};
int change_at_read = 0; // 0: at every read, -1: at none
fs::path changing_index;
Bytes changed_index;

void change_index_at_read(const char* event, const char*) {
    if (std::strcmp(event, "read-at") != 0) return;
    int read = ++reads_seen;
    if (change_at_read == 0) {
        write_file(changing_index, concat({entry_bytes(static_cast<std::uint32_t>(read), 0),
                                           changed_index})); // new each time
    } else if (read == change_at_read) {
        write_file(changing_index, changed_index);
    }
}

// Either set: of the whole index, or of the keys asked about (here every key either index
// holds, and one of neither).
enum class SetKind { whole_index, asked };

IndexLoad load_set(SetKind kind, UserKeySet* set, const std::vector<std::uint32_t>& asked) {
    return kind == SetKind::whole_index ? load_user_keys(set) : load_asked(set, asked);
}

TEST_F(UserIndexTest, IndexRewrittenWhileLoadedIsReadAgain) {
    changing_index = dir / "users" / "USERSIDX.BBS";
    for (SetKind kind : {SetKind::whole_index, SetKind::asked})
        for (std::uint32_t users : {1000u, 300000u}) {
            std::vector<std::uint32_t> before, after;
            for (std::uint32_t i = 0; i < users; ++i) {
                before.push_back(i * 2654435761u);
                after.push_back(i * 2654435761u + 1);
            }
            std::vector<std::uint32_t> grown = after, shrunk(after.begin(), after.end() - 7),
                                       appended = before, asked = before;
            grown.insert(grown.end(), {1, 2, 3});
            appended.insert(appended.end(), {1, 2, 3}); // what was read stays as it was
            asked.insert(asked.end(), after.begin(), after.end());
            asked.insert(asked.end(), {1, 2, 3, 4});
            // Reads of each pass, up to the last that reads entries: a change after that one,
            // the look for entries past the end, is a change after the load.
            write_index(index_of(before));
            change_at_read = -1;
            reads_seen = 0;
            host_set_trace(change_index_at_read);
            UserKeySet unchanged;
            ASSERT_EQ(load_set(kind, &unchanged, asked), IndexLoad::loaded);
            host_set_trace(nullptr);
            int reads_a_pass = reads_seen / 2;
            for (int at :
                 {1, reads_a_pass / 2 + 1, reads_a_pass, reads_a_pass + 1, 2 * reads_a_pass - 1})
                for (const std::vector<std::uint32_t>* now : {&after, &grown, &shrunk, &appended}) {
                    std::ostringstream where;
                    where << (kind == SetKind::asked ? "asked " : "whole ") << users << " at "
                          << at;
                    write_index(index_of(before));
                    changed_index = index_of(*now);
                    change_at_read = at;
                    reads_seen = 0;
                    host_set_trace(change_index_at_read);
                    UserKeySet set;
                    IndexLoad load = load_set(kind, &set, asked);
                    host_set_trace(nullptr);
                    ASSERT_GE(reads_seen.load(), at) << where.str();
                    ASSERT_EQ(load, IndexLoad::loaded) << where.str();
                    std::set<std::uint32_t> held(now->begin(), now->end());
                    EXPECT_EQ(user_key_count(set), held.size()) << where.str();
                    for (std::uint32_t i = 0; i < users; i += 997)
                        for (std::uint32_t key : {before[i], after[i]})
                            EXPECT_EQ(has_user_key(set, key), held.count(key) != 0)
                                << where.str() << " " << i;
                    EXPECT_EQ(has_user_key(set, 3), held.count(3) != 0) << where.str();
                    EXPECT_FALSE(has_user_key(set, 4)) << where.str();
                }
        }
    // An index that changes under every read is never taken as loaded.
    write_index(index_of({1, 2, 3}));
    changed_index = index_of({4, 5, 6});
    change_at_read = 0;
    for (SetKind kind : {SetKind::whole_index, SetKind::asked}) {
        host_set_trace(change_index_at_read);
        UserKeySet set;
        EXPECT_EQ(load_set(kind, &set, {1, 2, 3, 4, 5, 6}), IndexLoad::no_index);
        host_set_trace(nullptr);
        EXPECT_EQ(user_key_count(set), 0u);
        EXPECT_TRUE(user_keys_none(set));
    }
}

} // namespace
