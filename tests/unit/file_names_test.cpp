#include "delivery/mail/file_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace ferrypost {
namespace {

TEST(FileNames, WindowsPathRules) {
  struct Case {
    const char* given;
    const char* reduced;
  };
  const Case cases[] = {
      {"", "."},
      {"report.pdf", "report.pdf"},
      {"C:\\reports\\may.pdf", "may.pdf"},
      {"reports/may.pdf", "may.pdf"},
      {"dir/sub\\report.pdf", "report.pdf"},
      {"C:report.pdf", "report.pdf"},
      {"C:", "\\"},
      {"/", "\\"},
      {"\\/\\", "\\"},
      {"a/b/", "b"},
      {"\\\\host\\share\\file.txt", "file.txt"},
      {"\\\\host\\share", "\\"},
      {"//host/share/dir/", "dir"},
      {"\\\\.\\COM1", "\\"},
      {"\\\\?\\C:\\x.txt", "x.txt"},
      {"\\\\.\\UNC\\host\\share\\f.txt", "f.txt"},
      {"\\\\.\\unc\\host\\share", "\\"},
      {"..", ".."},
      {"1:x", "1:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(reduceFileName(c.given), c.reduced) << c.given;
}

}  // namespace
}  // namespace ferrypost
