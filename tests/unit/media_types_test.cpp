/*
 * Checks how MediaTypeTable turns a file name into a content type, from its built-in entries and
 * from a registry file. The fixture writes a small registry whose lines each exercise a reading
 * rule, and its tests build a table from that path. An empty path or a missing file leaves the
 * built-in entries in use.
 */
#include "delivery/mail/media_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace ferrypost {
namespace {

TEST(MediaTypes, BuiltInTable) {
  MediaTypeTable table("");
  struct Case {
    const char* name;
    const char* type;
  };
  // The text after the last dot decides, whatever its case: "a.tar.JS" counts as js, and ".pdf" is
  // all extension. An empty or unknown extension gets application/octet-stream.
  const Case cases[] = {
      {"REPORT.PDF", "application/pdf"},
      {"page.html", "text/html; charset=utf-8"},
      {"README", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {"name.", "application/octet-stream"},
      {"a.tar.JS", "text/javascript; charset=utf-8"},
      {"x.webp", "image/webp"},
      {"x.unknown", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(table.lookup(c.name), c.type) << c.name;
}

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // One file per test: CTest runs the tests of this fixture side by side.
    path_ = ::testing::TempDir() + "/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mime.types";
    // The stream closes when SetUp returns, so the lines are on disk before a test builds its
    // table.
    std::ofstream out(path_);
    out << "# comment line\n"
        << "text/plain txt TeXt\n"
        << "text/plain js\n"
        << "application/x-thing thing # trailing comment\n"
        << "text/csv;Charset=latin1 csv\n"
        << "Text/X-Odd odd\n"
        << "not a type bad\n"
        << "text/x-q;b=\"x/y\";a=1 q\n"
        << "image/x-e \xC3\x89XT\n"
        << "application/xml xml\n";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(RegistryFile, EntriesFollowTheRegistryRules) {
  MediaTypeTable table(path_);
  struct Case {
    const char* name;
    const char* type;
  };
  // For "a.q" the parameters come out sorted by name, a before b, with the charset added last. The
  // "bad" line starts with "not", which is no media type, so its extension stays unknown.
  const Case cases[] = {
      {"a.txt", "text/plain; charset=utf-8"},      // text/ gets a charset
      {"a.TeXt", "text/plain; charset=utf-8"},     // as registered
      {"a.TEXT", "text/plain; charset=utf-8"},     // by its lower case
      {"a.js", "text/javascript; charset=utf-8"},  // text/plain for .js is skipped
      {"a.thing", "application/x-thing"},
      {"a.csv", "text/csv;Charset=latin1"},  // has a charset: stays as registered
      {"a.odd", "Text/X-Odd"},               // not "text/" exactly: stays
      {"a.q", "text/x-q; a=1; b=\"x/y\"; charset=utf-8"},
      {"a.xml", "application/xml"},  // a later entry replaces a built-in one
      {"a.bad", "application/octet-stream"},
      {"a.\xC3\x89XT", "image/x-e"},
      {"a.\xC3\xA9xt", "image/x-e"},  // lowered by Unicode case mapping
      {"a.\xC3\x89Xt", "image/x-e"},
  };
  for (const Case& c : cases) EXPECT_EQ(table.lookup(c.name), c.type) << c.name;
}

TEST_F(RegistryFile, ConcurrentFirstLookupsSeeOneTable) {
  MediaTypeTable table(path_);
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { seen[i] = std::string(table.lookup("x.thing")); });
  }
  for (auto& t : threads) t.join();
  // A set of eight equal answers shrinks to one element; a thread that saw an unfinished table
  // would add another.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            std::set<std::string>{"application/x-thing"});
}

TEST(MediaTypes, MissingRegistryLeavesTheBuiltIns) {
  MediaTypeTable table("/nonexistent/mime.types");
  EXPECT_EQ(table.lookup("a.png"), "image/png");
}

}  // namespace
}  // namespace ferrypost
