#include "platform/store/sqlite_database.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pm::store {
namespace {

namespace fs = std::filesystem;

class KeptStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("pm-kept-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static void makeRows(Database& db, int count) {
        ASSERT_TRUE(db.execute("CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, name TEXT)"));
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(Statement(db, "INSERT INTO rows(name) VALUES(?)").bind(1, "row " + std::to_string(i)).exec());
    }
    static std::int64_t countRows(Database& db) {
        Statement q(db, "SELECT COUNT(*) FROM rows", Statement::kept);
        return q.step() ? q.integer(0) : -1;
    }

    fs::path folder_;
};

// A kept statement left in the middle of its rows must not hold on to what
// the database was then: another connection's write is seen at its next use.
TEST_F(KeptStatementTest, OneLeftMidwaySeesTheNextWriteOfAnotherConnection) {
    Database reader, writer;
    ASSERT_TRUE(reader.open(folder_ / "store.sqlite"));
    ASSERT_TRUE(writer.open(folder_ / "store.sqlite"));
    makeRows(writer, 3);
    {
        Statement q(reader, "SELECT name FROM rows ORDER BY id", Statement::kept);
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.text(0), "row 0");
    }  // two rows never read
    makeRows(writer, 2);
    EXPECT_EQ(countRows(reader), 5);
    Statement again(reader, "SELECT name FROM rows ORDER BY id", Statement::kept);
    int seen = 0;
    while (again.step()) ++seen;
    EXPECT_EQ(seen, 5);
}

// Each use starts with no parameter bound: one left out is NULL, not the
// value of the use before.
TEST_F(KeptStatementTest, AParameterLeftOutIsNotTheLastUsesValue) {
    Database db;
    ASSERT_TRUE(db.open(folder_ / "store.sqlite"));
    makeRows(db, 2);
    const std::string sql = "SELECT COUNT(*) FROM rows WHERE name = ?1 OR ?1 IS NULL";
    {
        Statement q(db, sql, Statement::kept);
        q.bind(1, std::string("row 1"));
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.integer(0), 1);
    }
    Statement q(db, sql, Statement::kept);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), 2);
}

// The same text used again while a statement of it is still out (a lookup
// for each row of a listing) gets a statement of its own.
TEST_F(KeptStatementTest, TheSameTextTwiceAtOnceRunsTwoStatements) {
    Database db;
    ASSERT_TRUE(db.open(folder_ / "store.sqlite"));
    makeRows(db, 4);
    const std::string sql = "SELECT id, name FROM rows WHERE id >= ? ORDER BY id";
    Statement outer(db, sql, Statement::kept);
    outer.bind(1, std::int64_t{1});
    std::vector<std::string> pairs;
    while (outer.step()) {
        Statement inner(db, sql, Statement::kept);
        inner.bind(1, outer.integer(0) + 1);
        pairs.push_back(outer.text(1) + ">" + (inner.step() ? inner.text(1) : std::string("none")));
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"row 0>row 1", "row 1>row 2", "row 2>row 3", "row 3>none"}));
}

// A statement still out when its connection closes is let go with it; the
// connection opened next (another file here) prepares its own.
TEST_F(KeptStatementTest, OneOutWhileTheConnectionClosesIsNotUsedByTheNextOpening) {
    Database db;
    ASSERT_TRUE(db.open(folder_ / "first.sqlite"));
    makeRows(db, 3);
    auto out = std::make_unique<Statement>(db, "SELECT COUNT(*) FROM rows", Statement::kept);
    ASSERT_TRUE(out->step());
    EXPECT_EQ(out->integer(0), 3);
    db.close();
    ASSERT_TRUE(db.open(folder_ / "second.sqlite"));
    out.reset();
    makeRows(db, 1);
    EXPECT_EQ(countRows(db), 1);
    EXPECT_EQ(countRows(db), 1);
}

}  // namespace
}  // namespace pm::store
