// The names of the night's files and the order of its nights: which names are the night's,
// byte for byte, and an order in which no two names tie.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "night_names.h"

namespace {

TEST(NightNamesTest, OnlyTheNamesTheNightWritesAreItsFiles) {
    struct Case {
        const char* name;
        NightFile kind;
        const char* stem;
    } cases[] = {
        {"BINLOG-2026-12-25.BAK", NightFile::plain, "BINLOG-2026-12-25"},
        {"BINLOG-2026-12-25.BAK.gz", NightFile::packed, "BINLOG-2026-12-25"},
        {"BINLOG-2026-12-25.BAK.gz.part", NightFile::part, "BINLOG-2026-12-25"},
        {"BINLOG-2026-12-25.BAK.part", NightFile::moving, "BINLOG-2026-12-25"},
        {"BINLOG-2026-12-25.txt", NightFile::list, "BINLOG-2026-12-25"},
        {"BINLOG-2026-12-25-2.BAK", NightFile::plain, "BINLOG-2026-12-25-2"},
        {"BINLOG-2026-12-25-before.BAK", NightFile::plain, "BINLOG-2026-12-25-before"},
        {"BINLOG-2026-12-25-before-3.BAK.gz", NightFile::packed, "BINLOG-2026-12-25-before-3"},
        // Leading zeros make another night's name, one -t may give: its own, never tonight's.
        {"BINLOG-2026-01-022.BAK", NightFile::plain, "BINLOG-2026-01-022"},
        {"BINLOG-night_A.BAK", NightFile::plain, "BINLOG-night_A"},
        {"BINLOG-"
         "12345678901234567890123456789012"
         ".BAK",
         NightFile::plain,
         "BINLOG-"
         "12345678901234567890123456789012"},
        {"BINLOG-"
         "12345678901234567890123456789012"
         "-before-2.BAK",
         NightFile::plain,
         "BINLOG-"
         "12345678901234567890123456789012"
         "-before-2"},
        // Another case of a name is someone else's file.
        {"BINLOG-2026-12-25.BAK.GZ", NightFile::none, ""},
        {"BINLOG-2026-12-25.bak", NightFile::none, ""},
        {"binlog-2026-12-25.BAK", NightFile::none, ""},
        {"BINLOG-2026-12-25.TXT", NightFile::none, ""},
        {"BINLOG-2026-12-25.Bak.gz", NightFile::none, ""},
        // No night's name: too long, a character no night holds, nothing at all.
        {"BINLOG-"
         "123456789012345678901234567890123"
         ".BAK",
         NightFile::none, ""},
        {"BINLOG-.BAK", NightFile::none, ""},
        {"BINLOG-2026 12 25.BAK", NightFile::none, ""},
        {"BINLOG-2026.12.25.BAK", NightFile::none, ""},
        {"BINLOG-2026-12-25.BAK.gz.tmp", NightFile::none, ""},
        {"BINLOG-2026-12-25.part", NightFile::none, ""},
        {"BINLOG.BAK", NightFile::none, ""},
        {"dulvan-nightly.lock", NightFile::none, ""},
    };
    for (const Case& c : cases) {
        std::string stem;
        EXPECT_EQ(night_file(c.name, &stem), c.kind) << c.name;
        if (c.kind != NightFile::none) {
            EXPECT_EQ(stem, c.stem) << c.name;
        }
    }
}

TEST(NightNamesTest, NamesAreMadeAsTheyAreRead) {
    EXPECT_EQ(night_stem("2026-12-25", 1), "BINLOG-2026-12-25");
    EXPECT_EQ(night_stem("2026-12-25-before", 3), "BINLOG-2026-12-25-before-3");
    for (NightFile kind : {NightFile::plain, NightFile::packed, NightFile::part, NightFile::moving,
                           NightFile::list}) {
        std::string name = night_file_name("BINLOG-2026-12-25-2", kind), stem;
        EXPECT_EQ(night_file(name, &stem), kind) << name;
        EXPECT_EQ(stem, "BINLOG-2026-12-25-2");
        EXPECT_EQ(stem_of(name, kind), stem);
    }
}

// Sorted, the stems come in the order of their nights; and the order is total: no two
// different stems compare equal, whatever order they are given in.
TEST(NightNamesTest, NightsSortInTheirOrderAndNeverTie) {
    // Among names of one night by number, the one from before comes first and the night's
    // later backups last; between them, names that differ only in their zeros go by bytes.
    const std::vector<std::string> ordered = {
        "BINLOG-2026-1-9",     "BINLOG-2026-01-10-before", "BINLOG-2026-01-10",
        "BINLOG-2026-01-10-2", "BINLOG-2026-01-10-10",     "BINLOG-2026-01-22-before",
        "BINLOG-02026-01-22",  "BINLOG-2026-001-22",       "BINLOG-2026-01-0022",
        "BINLOG-2026-01-022",  "BINLOG-2026-01-22",        "BINLOG-2026-1-22",
        "BINLOG-2026-01-22-2", "BINLOG-2026-12-01",
    };
    for (std::size_t i = 0; i < ordered.size(); ++i)
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            int order = compare_nights(ordered[i], ordered[j]);
            int expected = i < j ? -1 : i > j ? 1 : 0;
            EXPECT_EQ((order > 0) - (order < 0), expected) << ordered[i] << " " << ordered[j];
        }
    std::vector<std::string> shuffled(ordered.rbegin(), ordered.rend());
    std::sort(shuffled.begin(), shuffled.end(),
              [](const std::string& a, const std::string& b) { return compare_nights(a, b) < 0; });
    EXPECT_EQ(shuffled, ordered);
}

TEST(NightNamesTest, NightsAreShortNamesOfSafeCharacters) {
    for (const char* good : {"2026-12-25", "a", "night_1", "12345678901234567890123456789012"})
        EXPECT_TRUE(is_night(good)) << good;
    for (const char* bad : {"", "../x", "a/b", "a\\b", "a.b", "a b", "a\n",
                            "123456789012345678901234567890123", "caf\xC3\xA9"})
        EXPECT_FALSE(is_night(bad)) << bad;
}

} // namespace
