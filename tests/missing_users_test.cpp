// What a purge would remove, counted before it: by user, as the purge itself then removes.
#include <dulvan/dos_file.h>
#include <dulvan/missing_users.h>
#include <dulvan/user_index.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "purge_fixture.h"
#include "support.h"

using namespace dulvan;

namespace {

class MissingUsersTest : public PurgeTest {};

// Counted by key as the purge judges a record (so a name of another case is the same user),
// listed by its first spelling, in the order of the log; a trailing part of a record is no
// record. The purge then removes exactly the records counted.
TEST_F(MissingUsersTest, CountsWhatThePurgeThenRemoves) {
    layout({"Alice", "Bob"}, {"Alice", "Ghost", "gone", "ghost", "Bob", "GHOST", "Gone", "alice"});
    Bytes log = concat({old_log, Bytes(57, 'x')});
    write_file(bbs / "BINLOG.PB", log);
    UserKeySet set;
    ASSERT_EQ(load_user_keys(&set), IndexLoad::loaded);
    File file = dos_open("C:\\BBS\\BINLOG.PB", "rb"); // the drive the fixture maps
    MissingUsers missing;
    ASSERT_EQ(count_missing_users(file, set, &missing), 0);
    ASSERT_EQ(missing.users.size(), 2u);
    EXPECT_EQ(missing.users[0].name, "Ghost");
    EXPECT_EQ(missing.users[0].records, 3u);
    EXPECT_EQ(missing.users[1].name, "gone");
    EXPECT_EQ(missing.users[1].records, 2u);
    EXPECT_EQ(missing.removed, 5u);
    EXPECT_EQ(missing.records, 8u);
    file.reset(); // on Windows an open log refuses the purge

    RunResult run = purge();
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t lines = 0;
    for (std::size_t at = run.out.find("Removing '"); at != std::string::npos;
         at = run.out.find("Removing '", at + 1))
        ++lines;
    EXPECT_EQ(lines, missing.removed) << run.out;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB").size(), (missing.records - missing.removed) * 200);
}

// An empty log has nothing to remove; one that cannot be read says so.
TEST_F(MissingUsersTest, AnEmptyLogAndOneThatCannotBeRead) {
    layout({"Alice"}, {});
    UserKeySet set;
    ASSERT_EQ(load_user_keys(&set), IndexLoad::loaded);
    File file = dos_open("C:\\BBS\\BINLOG.PB", "rb"); // the drive the fixture maps
    MissingUsers missing;
    ASSERT_EQ(count_missing_users(file, set, &missing), 0);
    EXPECT_TRUE(missing.users.empty());
    EXPECT_EQ(missing.records, 0u);
    File none;
    EXPECT_EQ(count_missing_users(none, set, &missing), -1);
}

} // namespace
