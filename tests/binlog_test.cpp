// A log record's user name and its key: ended by a NUL or by the record's end, keyed as the
// index keys names.
#include <dulvan/binlog.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <dulvan/user_index.h>

using namespace dulvan;

namespace {

struct Record {
    unsigned char bytes[binlog_record_size];
};

// Surrounds the name with the filler, so that a reader running past the NUL or starting too early
// picks up wrong bytes. The name must not be longer than binlog_user_name_room. One of exactly
// that length gets no NUL and is ended by the record alone.
Record record_of(const std::string& name, unsigned char filler) {
    Record record;
    std::memset(record.bytes, filler, sizeof record.bytes);
    std::memcpy(record.bytes + binlog_user_name_offset, name.data(), name.size());
    if (name.size() < binlog_user_name_room)
        record.bytes[binlog_user_name_offset + name.size()] = 0;
    return record;
}

TEST(BinlogTest, NameEndsAtItsNulOrAtTheRecordsEnd) {
    struct Case {
        const char* what;
        std::string name;
        unsigned char filler; // the bytes around the name, the first nine too
    } cases[] = {
        {"a name and its NUL", "John Doe", 'x'},
        {"an empty name", "", 'x'},
        {"a name that fills the record", std::string(binlog_user_name_room, 'N'), 0},
        {"one short of filling it", std::string(binlog_user_name_room - 1, 'N'), 'y'},
        {"bytes from 0x80 up", "J\x84rg \xE9", 'x'},
    };
    for (const Case& c : cases) {
        Record record = record_of(c.name, c.filler);
        EXPECT_EQ(binlog_user_name(record.bytes), c.name) << c.what;
        // The key function also hands the name back through this argument, so both results of one
        // call are checked.
        std::string_view name;
        EXPECT_EQ(binlog_user_key(record.bytes, &name), name_key(c.name.data(), c.name.size()))
            << c.what;
        EXPECT_EQ(name, c.name) << c.what;
    }
}

TEST(BinlogTest, KeyIgnoresAsciiCaseAsTheIndexDoes) {
    // Three spellings of one name must give one key: lower against upper case, then upper against
    // the mixed case keyed directly by name_key.
    Record lower = record_of("john doe", 0), upper = record_of("JOHN DOE", 0);
    std::string_view name;
    EXPECT_EQ(binlog_user_key(lower.bytes, &name), binlog_user_key(upper.bytes, &name));
    EXPECT_EQ(binlog_user_key(upper.bytes, &name), name_key("John Doe"));
}

} // namespace
