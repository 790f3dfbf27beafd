#include "sql/options.h"

#include <gtest/gtest.h>

namespace tessaly::sqltool {
namespace {

TEST(Options, Defaults) {
  Options o = parse_options({});
  EXPECT_EQ(o.directory, ".");
  EXPECT_FALSE(o.driver);
  EXPECT_FALSE(o.format);
  EXPECT_FALSE(o.statement);
  EXPECT_FALSE(o.script);
  EXPECT_FALSE(o.password_file);
}

TEST(Options, EveryOptionInBothSpellings) {
  Options o = parse_options({"-d", "/data", "--driver", "dbase", "--format=json", "--password-file",
                             "pw.txt", "-e", "SELECT 1"});
  EXPECT_EQ(o.directory, "/data");
  EXPECT_EQ(o.driver, "DBASE");
  EXPECT_EQ(o.format, OutputFormat::kJson);
  EXPECT_EQ(o.password_file, "pw.txt");
  EXPECT_EQ(o.statement, "SELECT 1");

  o = parse_options({"--driver=Paradox", "--format", "csv", "script.sql"});
  EXPECT_EQ(o.driver, "PARADOX");
  EXPECT_EQ(o.format, OutputFormat::kCsv);
  EXPECT_EQ(o.script, "script.sql");
  EXPECT_EQ(parse_options({"-"}).script, "-");
  EXPECT_EQ(parse_options({"--", "-odd.sql"}).script, "-odd.sql");
  EXPECT_TRUE(parse_options({"--help"}).help);

  o = parse_options({"--check", "db", "--repair"});
  EXPECT_EQ(o.check, "db");
  EXPECT_TRUE(o.repair);
  EXPECT_FALSE(parse_options({"--check=x.dbf"}).repair);
}

TEST(Options, BadUsage) {
  std::vector<std::vector<std::string>> bad = {
      {"-x"},
      {"--driver", "ORACLE"},
      {"--format", "xml"},
      {"-d"},
      {"-e"},
      {"-e", "SELECT 1", "file.sql"},
      {"a.sql", "b.sql"},
      {"-e", "x", "-e", "y"},
      {"-d", ""},
      {"--verbose=1"},
      {"--repair"},
      {"--check"},
      {"--check", ""},
      {"--check", "a", "--check", "b"},
      {"--check", "a", "script.sql"},
      {"--check", "a", "-e", "SELECT 1"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_THROW(parse_options(args), UsageError) << joined;
  }
}

}  // namespace
}  // namespace tessaly::sqltool
