// dulvan -k end to end, on fixture installations laid out in a DOS drive's folder.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "purge_fixture.h"
#include "support.h"
#include <dulvan/user_index.h>

using namespace dulvan;

namespace fs = std::filesystem;

namespace {

// Names match without regard to ASCII case, so 'alice' finds Alice and 'BOB' finds Bob. Of the
// three 200-byte records the middle one goes: the expected log is bytes 0 to 199 joined to bytes
// 400 to 599, which also pins the order of the kept records.
TEST_F(PurgeTest, DropsTheRecordsOfMissingUsers) {
    layout({"Alice", "Bob"}, {"alice", "Ghost", "BOB"});
    RunResult run = purge();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    EXPECT_EQ(run.err, banner);
    expect_purged(concat({Bytes(old_log.begin(), old_log.begin() + 200),
                          Bytes(old_log.begin() + 400, old_log.end())}));
}

// The table fixes what counts as the same name. Only ASCII letters fold, so \xC9 matches itself
// but not \xE9. An index entry with an empty name is a real user and keeps a record with an empty
// name. The removal line prints the name as the log spells it, as in 'gHoSt'.
TEST_F(PurgeTest, EdgeCases) {
    struct Case {
        const char* what;
        std::vector<std::string> users;
        std::vector<std::string> names;
        std::string out;
    } cases[] = {
        {"empty log", {"Alice"}, {}, ""},
        {"every user present", {"Alice", "Bob"}, {"Bob", "alice", "ALICE", "bob"}, ""},
        {"every user missing",
         {"Alice"},
         {"Carol", "Dave"},
         "Removing 'Carol'...\nRemoving 'Dave'...\n"},
        {"names as the log holds them",
         {"JOHN DOE"},
         {"jOhN dOe", "gHoSt", "John Doe"},
         "Removing 'gHoSt'...\n"},
        {"empty names", {""}, {"", "x"}, "Removing 'x'...\n"},
        {"bytes above 127 are not folded",
         {"Ren\xC9"},
         {"REN\xC9", "ren\xE9"},
         "Removing 'ren\xE9'...\n"},
    };
    for (const Case& c : cases) {
        // The case before this one left a backup, and a purge is refused while one exists.
        fs::remove(bbs / "BINLOG.BAK");
        layout(c.users, c.names);
        Bytes kept;
        std::string removed;
        // The expected bytes and removal lines are worked out a second way here. The output is
        // also written by hand in the table, so an error shared by the purge and this computation
        // would still show.
        expected_by_lookup(&kept, &removed);
        RunResult run = purge();
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.out, removed) << c.what;
        EXPECT_EQ(run.err, banner) << c.what;
        expect_purged(kept);
    }
}

// 450 bytes are two whole records and 50 bytes of a third. The third belongs to Alice, who exists,
// yet it is not carried over, because an incomplete record is not a record. Nothing is lost, as
// the backup holds the old log byte for byte.
TEST_F(PurgeTest, TrailingPartialRecordStaysOnlyInTheBackup) {
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    old_log.resize(450);
    write_file(bbs / "BINLOG.PB", old_log);
    RunResult run = purge();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));
}

// The lengths sit on both sides of the record boundaries at 200, 400 and 600. Below 200 no record
// is whole and the purged log is empty. From 201 to 399 Alice's first record is whole, and from
// 401 to 599 Ghost's is too.
TEST_F(PurgeTest, LogCutAtAnyLengthKeepsItsWholeRecords) {
    const std::size_t lengths[] = {1, 9, 10, 199, 201, 399, 401, 599};
    for (std::size_t length : lengths) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, {"Alice", "Ghost", "Alice"});
        // The copy in memory is cut along with the file, since the backup has to match the log as
        // the purge found it, not as layout wrote it.
        old_log.resize(length);
        write_file(bbs / "BINLOG.PB", old_log);
        Bytes kept;
        std::string removed;
        expected_by_lookup(&kept, &removed);
        RunResult run = purge();
        EXPECT_EQ(run.status, 0) << length;
        EXPECT_EQ(run.out, removed) << length;
        // A check on the expectation itself: the second record is Ghost's and the third is never
        // complete, so at most the first 200 bytes can stay, whatever the length.
        EXPECT_EQ(kept.size(), length >= 200 ? 200u : 0u) << length;
        expect_purged(kept);
    }
}

// A name of 191 characters runs to the last byte of its record, so no NUL ends it. The reader has
// to stop at the end of the record, or the name would run on into the next one and match nobody.
TEST_F(PurgeTest, NameFillingTheRecordIsReadNoFurther) {
    std::string long_name(191, 'n');
    // The name with "tail" is 195 characters long, 4 more than fit. Its record holds the same 191
    // as the first, so both are kept and only Short goes.
    layout({long_name}, {long_name, long_name + "tail", "Short"});
    Bytes record = log_record(long_name, 0);
    ASSERT_NE(record[199], 0); // no NUL in the record
    RunResult run = purge();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Removing 'Short'...\n");
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 400));

    // The second half turns the case round: the full-length name is now missing from the index,
    // and the removal line must print exactly its 191 characters and nothing after them.
    fs::remove(bbs / "BINLOG.BAK");
    layout({"other"}, {long_name});
    run = purge();
    EXPECT_EQ(run.out, "Removing '" + long_name + "'...\n");
    expect_purged(Bytes());
}

// Compares the purge with plain lookups on 3000 records and 300 users. The generator has a fixed
// seed, and mt19937 gives the same sequence on every platform, so a failure can be repeated.
TEST_F(PurgeTest, AgreesWithOneLookupARecord) {
    std::mt19937 random(11);
    auto random_name = [&random] {
        std::string name;
        // About one name in ten has the full 191 characters and the others have 1 to 20. The short
        // ones collide now and then, which puts duplicates among the users.
        std::size_t length = random() % 10 == 0 ? 191 : 1 + random() % 20;
        for (; length > 0; --length)
            name += static_cast<char>(" aBcDeFxYz\x82\xE9\xFF"[random() % 13]);
        return name;
    };
    std::vector<std::string> users;
    for (int i = 0; i < 300; ++i)
        users.push_back(random_name());
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        // About half the records name a user from the index. The rest are drawn afresh and are
        // mostly unknown, though a short one may match a user by chance, which is why the expected
        // result is computed and not assumed.
        std::string name = random() % 2 == 0 ? users[random() % users.size()] : random_name();
        // Raises about a third of the lower-case ASCII letters, which must not change whom a name
        // matches. Bytes above 127 stay as they are, because changing one would make it a
        // different name.
        for (char& letter : name)
            if (random() % 3 == 0 && letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
        names.push_back(name);
    }
    layout(users, names);
    Bytes kept = expect_purge_agrees_with_lookup();
    // Guards against an empty comparison: some records must have been removed and some kept, or
    // the agreement would prove little.
    EXPECT_LT(kept.size(), old_log.size());
    EXPECT_GT(kept.size(), 0u);
}

// DOS names are found in a folder whatever their case, so an installation stored wholly in lower
// case must work through the upper-case paths. The data directory ends in a backslash here, which
// must not upset the path of the index.
TEST_F(PurgeTest, LowerCaseFilesOnDisk) {
    // The fixture's own tree goes first, or on a filesystem that tells case apart an upper-case
    // BBS folder would stand beside the lower-case one and could be found in its place.
    fs::remove_all(dir / "c");
    fs::path lower = dir / "c" / "bbs";
    fs::create_directories(lower / "users");
    write_file(lower / "config.pro", config_block("c:\\bbs\\users\\"));
    write_file(lower / "users" / "usersidx.bbs", index_of({"Alice"}));
    // old_log is built by hand because the files lie in the lower-case folder.
    old_log = concat({log_record("Alice", 1), log_record("Ghost", 2)});
    write_file(lower / "binlog.pb", old_log);
    RunResult run = purge();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    // The log keeps the name the folder gives it, and its backup takes the same case.
    EXPECT_EQ(read_file(lower / "binlog.bak"), old_log);
    EXPECT_EQ(read_file(lower / "binlog.pb"), log_record("Alice", 1));
    EXPECT_TRUE(has_entry(lower, "binlog.bak"));
    EXPECT_TRUE(has_entry(lower, "binlog.pb"));
    // On a filesystem that ignores case, fs::exists would answer to either spelling. These checks
    // are about the spelling the folder really holds.
    EXPECT_FALSE(has_entry(lower, "BINLOG.PB"));
    EXPECT_FALSE(has_entry(lower, "BINLOG.BAK"));
    EXPECT_FALSE(has_entry(lower, "binlog.$$$"));

    // A backup in either case is in the way of the next one.
    old_log = read_file(lower / "binlog.pb");
    // The log is already purged, but the backup from the first run stops this one. The message
    // spells the backup in lower case, following the log's name on disk.
    run = purge();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner + "dulvan: unable to backup file 'C:\\BBS\\BINLOG.PB' (backup "
                                "'C:\\BBS\\binlog.bak' already exists: move it away, as "
                                "dulvan-nightly does each night).\n");
    // With the log in lower case and the backup in upper case, the two no longer agree in
    // spelling. The refusal must still come, or a second backup would be made beside the first.
    fs::rename(lower / "binlog.bak", lower / "BINLOG.BAK");
    run = purge();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(lower / "binlog.pb"), old_log);
}

// Both PROBOARD and the data directory in CONFIG.PRO may be host paths in place of DOS ones. Such
// paths are still bound by the limit of 79 characters, so the test folder's own path has to be
// short enough.
TEST_F(PurgeTest, HostPathsWork) {
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "CONFIG.PRO", config_block((bbs / "USERS").string()));
    RunOptions options;
    // This list replaces the default environment, so DOS_DRIVE_C is not set and the run cannot
    // lean on a drive's folder.
    options.env = {"PROBOARD=" + bbs.string()};
    RunResult run = purge(options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));
}

// The host path that the purge tries for a DOS path below the root of a drive whose folder
// is drive_folder.
std::string tried_in(const fs::path& drive_folder, const std::string& rest) {
#ifdef _WIN32
    // Callers write the rest with slashes, while the message shows backslashes here:
    // "BBS/CONFIG.PRO" becomes "BBS\CONFIG.PRO". The drive's folder is left as it was given.
    std::string dos = rest;
    for (char& c : dos)
        if (c == '/') c = '\\';
    return drive_folder.string() + "\\" + dos;
#else
    return drive_folder.string() + "/" + rest;
#endif
}

// Sets the run up so that a file without permissions cannot be read by it: as another user
// when the tests run as root, who reads everything. False where that cannot be had.
bool as_other_user(const fs::path& dir, RunOptions* options) {
#ifdef _WIN32
    (void)dir;
    (void)options;
    return false; // permissions do not keep a file's owner from reading it there
#else
    // Any user but root is already held to the permissions, so the run can keep the uid of the
    // tests.
    if (geteuid() != 0) return true;
    // The other user has to pass through these folders and may need to create files in them. Only
    // the folders are opened up. The file under test keeps its own permissions, so it stays
    // unreadable.
    for (const fs::path& folder : {dir, dir / "c", dir / "c" / "BBS", dir / "c" / "BBS" / "USERS"})
        fs::permissions(folder, fs::perms::all);
    options->uid = 65534;
    return true;
#endif
}

// Every refusal leaves the files as they were, and says after its own text what to fix.
TEST_F(PurgeTest, RefusalsChangeNothingAndSayWhatToFix) {
    // 91 characters, so it is past the limit of 79 before the log's name is even added.
    const std::string long_host_path = "/" + std::string(90, 'h');
    struct Case {
        const char* what;
        // Null where the environment alone makes the case. A plain function pointer takes only
        // lambdas without captures, which is why the folder comes in as an argument.
        void (*prepare)(const fs::path& bbs);
        std::vector<std::string> env; // empty: the default
        std::string message;
        bool unreadable = false; // a file made unreadable to the purge
    } cases[] = {
        {"backup present",
         [](const fs::path& b) { write_file(b / "BINLOG.BAK", std::string("old")); },
         {},
         "unable to backup file 'C:\\BBS\\BINLOG.PB' "
         "(backup 'C:\\BBS\\BINLOG.BAK' already exists: move it away, as dulvan-nightly does each "
         "night).\n"},
        {"backup present in lower case",
         [](const fs::path& b) { write_file(b / "binlog.bak", std::string("old")); },
         {},
         "unable to backup file 'C:\\BBS\\BINLOG.PB' "
         "(backup 'C:\\BBS\\BINLOG.BAK' already exists: move it away, as dulvan-nightly does each "
         "night).\n"},
        {"config missing",
         [](const fs::path& b) { fs::remove(b / "CONFIG.PRO"); },
         {},
         "unable to read file 'C:\\BBS\\CONFIG.PRO' (no such file: the host path tried is '" +
             tried_in(dir / "c", "BBS/CONFIG.PRO") + "', from DOS_DRIVE_C).\n"},
        {"config short",
         [](const fs::path& b) {
             // One byte under the 2000 that a configuration file must have at least, though the
             // directory in it is a good one.
             write_file(b / "CONFIG.PRO", config_block("C:\\BBS\\USERS", 1999));
         },
         {},
         "unable to read file 'C:\\BBS\\CONFIG.PRO' (too short: 1999 bytes of at least 2000).\n"},
        {"config a folder",
         [](const fs::path& b) {
             fs::remove(b / "CONFIG.PRO");
             // On POSIX systems a folder can be opened for reading and fails only at the first
             // read, so the kind of file has to be checked to give this message.
             fs::create_directories(b / "CONFIG.PRO");
         },
         {},
         "unable to read file 'C:\\BBS\\CONFIG.PRO' (not a regular file).\n"},
        {"config unreadable",
         [](const fs::path& b) { fs::permissions(b / "CONFIG.PRO", fs::perms::none); },
         {},
         "unable to read file 'C:\\BBS\\CONFIG.PRO' (not readable: check its permissions).\n",
         true},
        {"index missing",
         [](const fs::path& b) { fs::remove(b / "USERS" / "USERSIDX.BBS"); },
         {},
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (no such file: the host path tried "
         "is '" +
             tried_in(dir / "c", "BBS/USERS/USERSIDX.BBS") +
             "', from DOS_DRIVE_C; the path is the data directory that 'C:\\BBS\\CONFIG.PRO' "
             "names).\n"},
        {"index a folder",
         [](const fs::path& b) {
             fs::remove(b / "USERS" / "USERSIDX.BBS");
             fs::create_directories(b / "USERS" / "USERSIDX.BBS");
         },
         {},
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (not a regular file).\n"},
        {"index unreadable",
         [](const fs::path& b) { fs::permissions(b / "USERS" / "USERSIDX.BBS", fs::perms::none); },
         {},
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (not readable: check its "
         "permissions).\n",
         true},
        {"index empty",
         [](const fs::path& b) { write_file(b / "USERS" / "USERSIDX.BBS", Bytes()); },
         {},
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (it holds no users: a purge by it "
         "would remove every record).\n"},
        {"index shorter than an entry",
         [](const fs::path& b) { write_file(b / "USERS" / "USERSIDX.BBS", Bytes(4, 0x41)); },
         {},
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (it holds no users: a purge by it "
         "would remove every record).\n"},
        {"drive folder wrong",
         nullptr,
         {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "wrong").string()},
         "unable to backup file 'C:\\BBS\\BINLOG.PB' (no such file: the host path tried is '" +
             tried_in(dir / "wrong", "BBS/BINLOG.PB") + "', from DOS_DRIVE_C; the folder '" +
             (dir / "wrong").string() + "' that DOS_DRIVE_C names does not exist).\n"},
        {"PROBOARD empty",
         nullptr,
         {"PROBOARD=", "DOS_DRIVE_C=unused"},
         "unable to backup file '\\BINLOG.PB' (PROBOARD is empty: set it to the BBS directory, "
         "such as C:\\BBS).\n"},
#ifndef _WIN32 // drives without a folder are the system's own there
        {"data drive unmapped",
         [](const fs::path& b) { write_file(b / "CONFIG.PRO", config_block("D:\\USERS")); },
         {},
         "unable to open file 'D:\\USERS\\USERSIDX.BBS' (drive D: has no folder: set "
         "DOS_DRIVE_D; the path is the data directory that 'C:\\BBS\\CONFIG.PRO' names).\n"},
        {"PROBOARD unset",
         nullptr,
         {"DOS_DRIVE_C=unused"},
         "unable to backup file '(null)\\BINLOG.PB' (PROBOARD is not set: set it to the BBS "
         "directory, such as C:\\BBS).\n"},
        {"BBS drive unmapped",
         nullptr,
         {"PROBOARD=C:\\BBS"},
         "unable to backup file 'C:\\BBS\\BINLOG.PB' (drive C: has no folder: set DOS_DRIVE_C).\n"},
        {"log a symbolic link",
         [](const fs::path& b) {
             // The log's bytes move to REAL.PB unchanged, so old_log still describes them. The
             // link's target is relative and is resolved in the folder of the link.
             fs::rename(b / "BINLOG.PB", b / "REAL.PB");
             fs::create_symlink("REAL.PB", b / "BINLOG.PB");
         },
         {},
         "unable to backup file 'C:\\BBS\\BINLOG.PB' (it is a symbolic link, which is never "
         "followed: name the folder that holds the log itself).\n"},
        {"host path too long",
         nullptr,
         {"PROBOARD=" + long_host_path},
         "directory '" + long_host_path +
             "' is too long for the paths of its log (a path holds at most 79 characters: set "
             "DOS_DRIVE_<letter> to the folder of a drive and name the directory by its DOS "
             "path, such as C:\\BBS).\n"},
#endif
        {"data directory too long",
         [](const fs::path& b) {
             write_file(b / "CONFIG.PRO", config_block(std::string(67, 'U')));
         },
         {},
         "path of file 'USERSIDX.BBS' in the data directory is too long.\n"},
        {"directory too long",
         nullptr,
         {"PROBOARD=C:\\" + std::string(67, 'D')},
         "directory 'C:\\" + std::string(67, 'D') + "' is too long for the paths of its log.\n"},
    };
    for (const Case& c : cases) {
        // Cases leave folders, links and unreadable files under the names that the next one needs,
        // so the whole BBS directory is made anew, not just the backup removed.
        fs::remove_all(bbs);
        fs::create_directories(bbs / "USERS");
        write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
        layout({"Alice"}, {"Alice", "Ghost"});
        RunOptions options;
        options.env = c.env;
        // Has to follow the remaking of the folders, which gives them default permissions again.
        // Where permissions cannot be made to count, this one case is passed over and the others
        // still run.
        if (c.unreadable && !as_other_user(dir, &options)) continue;
        if (c.prepare != nullptr) c.prepare(bbs);
        // Taken after prepare, because some cases put a backup there themselves and it must come
        // through the run unchanged.
        Bytes old_backup =
            fs::is_regular_file(bbs / "BINLOG.BAK") ? read_file(bbs / "BINLOG.BAK") : Bytes();
        const bool log_is_link = fs::is_symlink(bbs / "BINLOG.PB");
        RunResult run = purge(options);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, banner + "dulvan: " + c.message) << c.what;
        // A link stays a link, and the file it names stays as it was.
        EXPECT_EQ(fs::is_symlink(bbs / "BINLOG.PB"), log_is_link) << c.what;
        // For the link case the bytes are read from REAL.PB directly, so a purge that replaced the
        // link with a file could not hide a change to the real log.
        EXPECT_EQ(read_file(log_is_link ? bbs / "REAL.PB" : bbs / "BINLOG.PB"), old_log) << c.what;
        EXPECT_EQ(fs::is_regular_file(bbs / "BINLOG.BAK") ? read_file(bbs / "BINLOG.BAK") : Bytes(),
                  old_backup)
            << c.what;
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$")) << c.what;
    }
}

// The key set is made of the index's users or, for an index of many more users than the log
// has records (16 a record), of the log's own names: the purge is the same either way.
TEST_F(PurgeTest, EitherSideOfTheKeySetGivesTheSamePurge) {
    std::mt19937 random(17);
    struct Case {
        const char* what;
        std::size_t users;
        std::size_t records;
    } cases[] = {
        {"index far larger than the log", 4000, 100},
        {"index at the size where the log's keys take over", 3200, 200},
        {"index just past that size", 3216, 200},
        {"index larger than the log", 3000, 400},
        {"index smaller than the log", 400, 3000},
        {"index as large as the log", 1000, 1000},
        {"log of one record", 500, 1},
    };
    for (const Case& c : cases) {
        fs::remove(bbs / "BINLOG.BAK");
        std::vector<std::string> users, names;
        // Numbers are drawn with repeats from twice as many as there are users. Some users
        // therefore stand in the index more than once, which must not change the result.
        for (std::size_t i = 0; i < c.users; ++i)
            users.push_back("User " + std::to_string(random() % (2 * c.users)));
        for (std::size_t i = 0; i < c.records; ++i) {
            // About a third of the records get one of 50 names that no user has, so a missing name
            // often recurs, and each of its records has to go.
            std::string name = random() % 3 == 0 ? "Gone " + std::to_string(random() % 50)
                                                 : users[random() % users.size()];
            // Turns "User 7" into "user 7", which still matches, and "Gone 7" into "uone 7", which
            // is still missing. The letter changes without moving a record from one side to the
            // other.
            if (random() % 2 == 0) name[0] = 'u';
            names.push_back(name);
        }
        layout(users, names);
        expect_purge_agrees_with_lookup(c.what);
    }
}

// A relative data directory is found in the BBS directory, wherever the purge is run from:
// an index of that name below the working directory is not the BBS's.
TEST_F(PurgeTest, RelativeDataDirectoryIsTheBbsDirectorys) {
    write_file(bbs / "CONFIG.PRO", config_block("USERS"));
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    fs::create_directories(dir / "USERS");
    // A decoy that lists only Ghost. If the purge took this index, it would keep Ghost and remove
    // both of Alice's records, the reverse of what is expected below.
    write_file(dir / "USERS" / "USERSIDX.BBS", index_of({"Ghost"}));
    RunResult run = purge();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    expect_purged(concat({Bytes(old_log.begin(), old_log.begin() + 200),
                          Bytes(old_log.begin() + 400, old_log.end())}));
}

// A data directory of no text is the BBS directory itself, not the host's root.
TEST_F(PurgeTest, EmptyDataDirectoryIsTheBbsDirectory) {
    write_file(bbs / "CONFIG.PRO", Bytes(2000, 0));
    layout({"Ghost"}, {"Alice", "Ghost", "Alice"});
    write_file(bbs / "USERSIDX.BBS", index_of({"Alice"}));
    RunResult run = purge();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    expect_purged(concat({Bytes(old_log.begin(), old_log.begin() + 200),
                          Bytes(old_log.begin() + 400, old_log.end())}));
}

// A missing log is an error, unlike an empty one, which is purged with status 0.
TEST_F(PurgeTest, MissingLogIsRefused) {
    layout({"Alice"}, {});
    fs::remove(bbs / "BINLOG.PB");
    RunResult run = purge();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner +
                           "dulvan: unable to backup file 'C:\\BBS\\BINLOG.PB' (no such file: "
                           "the host path tried is '" +
                           tried_in(dir / "c", "BBS/BINLOG.PB") + "', from DOS_DRIVE_C).\n");
    // The refused run must not leave an empty log or backup behind, as the first would pass for a
    // real log and the second would block the next purge.
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.PB"));
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
}

// After the first run the backup is the only place where Ghost's record still exists. A second run
// that replaced it with the purged log would lose that record for good.
TEST_F(PurgeTest, SecondRunIsRefusedWhileTheBackupExists) {
    layout({"Alice"}, {"Alice", "Ghost"});
    ASSERT_EQ(purge().status, 0);
    Bytes log_after = read_file(bbs / "BINLOG.PB");
    RunResult run = purge();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, banner + "dulvan: unable to backup file 'C:\\BBS\\BINLOG.PB' (backup "
                                "'C:\\BBS\\BINLOG.BAK' already exists: move it away, as "
                                "dulvan-nightly does each night).\n");
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), log_after);
    EXPECT_EQ(read_file(bbs / "BINLOG.BAK"), old_log);
}

// The limit is reached while the kept records are being written. With 20 records 19 are kept, 3800
// bytes in all: a limit of 1000 stops after five records and one of 250 inside the second. With
// 3000 records 599800 bytes are due, and about half fit.
TEST_F(PurgeTest, FailedWriteRestoresTheLog) {
    SKIP_WITHOUT_FILE_SIZE_LIMIT();
    struct Case {
        std::size_t records;
        long long limit;
    } cases[] = {{20, 1000}, {20, 250}, {3000, 300000}}; // room left for the message
    for (const Case& c : cases) {
        fs::remove(bbs / "BINLOG.BAK");
        std::vector<std::string> names(c.records, "Alice");
        // One record has to be removable, so that the message's "no record was removed" says
        // something about this log.
        names[1] = "Ghost";
        layout({"Alice"}, names);
        RunOptions options;
        options.file_size_limit = c.limit;
        RunResult run = purge(options);
        EXPECT_EQ(run.status, 1) << c.records;
        EXPECT_EQ(run.err, banner + "dulvan: unable to write file 'C:\\BBS\\BINLOG.PB' (no record "
                                    "was removed).\n")
            << c.records;
        expect_unchanged();
    }
}

TEST_F(PurgeTest, EntryOfTheLogsNameInAnotherCaseIsLeftAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "the filesystem ignores case here, so no folder can stand beside the log";
#endif
    // The log never leaves its name, so an entry answering to it in another case is never in
    // the way of the switch, and never touched.
    layout({"Alice"}, {"Alice", "Ghost"});
    // Both names answer to BINLOG.PB when case is ignored. The exact spelling must win, or the
    // purge would take this folder for its log.
    fs::create_directories(bbs / "binlog.pb");
    write_file(bbs / "binlog.pb" / "INSIDE", std::string("kept"));
    RunResult run = purge();
    EXPECT_EQ(run.status, 0) << run.err;
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));
    EXPECT_EQ(read_file(bbs / "binlog.pb" / "INSIDE"), Bytes({'k', 'e', 'p', 't'}));
}

// Whatever takes the work file's name is left alone, and the message says what it is.
TEST_F(PurgeTest, WorkFileInTheWayIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* said;
    };
    const Case cases[] = {
        {"folder", [](const fs::path& at) { fs::create_directories(at); }, "a folder"},
#ifndef _WIN32
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "a FIFO"},
        {"link", [](const fs::path& at) { fs::create_symlink("BINLOG.PB", at); },
         "a symbolic link"},
#endif
    };
    for (const Case& c : cases) {
        layout({"Alice"}, {"Alice", "Ghost"});
        c.make(bbs / "BINLOG.$$$");
        RunResult run = purge();
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, banner + "dulvan: unable to create file 'C:\\BBS\\BINLOG.$$$' (" +
                               c.said + " of that name is in the way: move it away).\n")
            << c.what;
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log) << c.what;
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK")) << c.what;
        // The link is asked for first because is_directory and is_fifo follow links, and would see
        // the regular log behind it.
        EXPECT_TRUE(fs::is_symlink(bbs / "BINLOG.$$$") || fs::is_directory(bbs / "BINLOG.$$$") ||
                    fs::is_fifo(bbs / "BINLOG.$$$"))
            << c.what;
        // Clears the name for the next case. For the link this removes the link and not the log it
        // points to.
        fs::remove_all(bbs / "BINLOG.$$$");
    }
}

TEST_F(PurgeTest, FullDiskRestoresTheLog) {
    fs::path full = full_folder();
    if (full.empty()) GTEST_SKIP() << "DULVAN_TEST_FULL_FOLDER names no small filesystem to fill";
    // Measured before anything is laid out, because the size of the log is derived from it.
    std::uintmax_t room = room_in(full);
    ASSERT_GT(room, 0u) << "not a small filesystem";
    bbs = full / "c" / "BBS";
    fs::create_directories(bbs / "USERS");
    write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
    env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (full / "c").string()};
    set_env("DOS_DRIVE_C", full / "c");
    // A log of two thirds of the room: its copy, all kept, cannot fit beside it.
    std::vector<std::string> names(static_cast<std::size_t>(room * 2 / 3 / 200), "Alice");
    // With 3000000 bytes of room, for example, the log has 10000 records and takes 2000000 bytes,
    // which leaves about half of what its copy needs. All the records are Alice's, so the copy is
    // as large as the log.
    layout({"Alice"}, names);
    RunResult run = purge();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner + "dulvan: unable to write file 'C:\\BBS\\BINLOG.PB' (no record "
                                "was removed).\n");
    expect_unchanged();
    // This folder lies outside the test's own directory, so it has to be emptied here.
    fs::remove_all(full / "c");
}

// The removal lines are only a report, so losing their reader must not leave the log half purged.
// Two thirds of the 20000 records go, which makes over 400000 bytes of output, enough to be
// written during the run and not just at its end.
TEST_F(PurgeTest, ClosedStandardOutputDoesNotStopThePurge) {
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i)
        names.push_back(i % 3 == 0 ? "Alice" : "Ghost number " + std::to_string(i));
    layout({"Alice"}, names);
    Bytes kept;
    std::string removed;
    expected_by_lookup(&kept, &removed);
    RunOptions options;
    options.stdout_broken_pipe = true;
    RunResult run = purge(options);
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. A
    // signal of 0 shows that the run ended by itself.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    expect_purged(kept);
}

} // namespace
