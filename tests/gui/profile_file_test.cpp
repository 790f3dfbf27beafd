// The settings file reader/writer: lookups, in-place edits that keep the rest of the file, the
// value cut, and saves that never lose the old file.
#include "settings/profile_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"

namespace fs = std::filesystem;
using tessaly::settings::ProfileError;
using tessaly::settings::ProfileFile;
using tessaly::testing::read_file_bytes;
using tessaly::testing::TempDir;

namespace {

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProfileFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("viewer.ini");

  ProfileFile load_text(const std::string& text) {
    write_bytes(path, text);
    return ProfileFile::load(path);
  }
};

TEST_F(ProfileFileTest, ReadsValuesByTheLookupRules) {
  ProfileFile p = load_text(
      "stray=before any section\r\n"
      "[Data]\r\n"
      ";DatabaseDir=/commented\r\n"
      "  databasedir  =   /home/ann/data  \r\n"
      "DatabaseDir=/second/one/is/ignored\r\n"
      "Quoted=\"  padded  \"\r\n"
      "Single='x'\r\n"
      "Lonely=\"\r\n"
      "Empty=\r\n"
      "EmptyQuotes=\"\"\r\n"
      "no equals sign here\r\n"
      "[ sqlhelp ]\n"
      "WebLocation = http://help.example/localsql\n"
      "[Data]\r\n"
      "Other=duplicate sections are not searched\r\n");
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"DATA", "DatabaseDir", "/home/ann/data"},
      {"Data", "Quoted", "  padded  "},
      {"Data", "Single", "x"},
      {"Data", "Lonely", "\""},
      {"Data", "Empty", std::nullopt},
      {"Data", "EmptyQuotes", std::nullopt},
      {"Data", "stray", std::nullopt},
      {"Data", "no equals sign here", std::nullopt},
      {"Data", "Other", std::nullopt},
      {"SQLhelp", "WEBLOCATION", "http://help.example/localsql"},
      {"Missing", "DatabaseDir", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.read(c.section, c.key), c.want) << c.section << "/" << c.key;
  }
}

TEST_F(ProfileFileTest, CutsLongValuesToTheirFirst2047Characters) {
  std::string long_value(3000, 'a');
  long_value[2046] = 'Z';
  long_value[2047] = 'Y';
  ProfileFile p = load_text("[SQL]\r\nSQLstatement1=" + long_value + "\r\n");
  std::string got = p.read("SQL", "SQLstatement1").value();
  EXPECT_EQ(got.size(), 2047u);
  EXPECT_EQ(got.back(), 'Z');

  // A character of several bytes counts once and is never split.
  std::string umlauts;
  for (int i = 0; i < 2100; ++i) umlauts += "\xC3\xA4";
  p = load_text("[SQL]\r\nx=" + umlauts + "\r\n");
  EXPECT_EQ(p.read("SQL", "x").value(), umlauts.substr(0, 2 * 2047));
}

TEST_F(ProfileFileTest, EditsInPlaceAndKeepsEveryOtherLine) {
  ProfileFile p = load_text(
      "\xEF\xBB\xBF; my notes\r\n"
      "[data]\r\n"
      "DATABASEDIR=/old\r\n"
      "Unknown=kept\r\n"
      "\r\n"
      "[SQL]\r\n"
      "\r\n"
      ";\r\n");
  p.write("Data", "DatabaseDir", "/new");
  p.write("SQL", "SQLstatement1", "SELECT 1");
  p.write("SQL", "SQLstatement2", "SELECT 2");
  p.write("Extra", "Padded", " a ");
  p.write("Extra", "Quoted", "'q'");
  p.save();
  EXPECT_EQ(read_file_bytes(path),
            "; my notes\r\n"
            "[data]\r\n"
            "DATABASEDIR=/new\r\n"
            "Unknown=kept\r\n"
            "\r\n"
            "[SQL]\r\n"
            "SQLstatement1=SELECT 1\r\n"
            "SQLstatement2=SELECT 2\r\n"
            "\r\n"
            ";\r\n"
            "\r\n"
            "[Extra]\r\n"
            "Padded=\" a \"\r\n"
            "Quoted=\"'q'\"\r\n");
  ProfileFile again = ProfileFile::load(path);
  EXPECT_EQ(again.read("extra", "padded"), " a ");
  EXPECT_EQ(again.read("extra", "quoted"), "'q'");
}

TEST_F(ProfileFileTest, CreatesAMissingFile) {
  ProfileFile p = ProfileFile::load(path);
  EXPECT_TRUE(p.lines().empty());
  EXPECT_FALSE(fs::exists(path));
  p.write("Data", "DatabaseDir", "/x");
  p.save();
  EXPECT_EQ(read_file_bytes(path), "[Data]\r\nDatabaseDir=/x\r\n");
}

TEST_F(ProfileFileTest, RefusesLineBreaksInsideAValue) {
  ProfileFile p = ProfileFile::load(path);
  for (const char* bad : {"a\nb", "a\rb", "a\r\n[Data]"}) {
    EXPECT_THROW(p.write("SQL", "SQLstatement1", bad), ProfileError) << bad;
  }
  EXPECT_TRUE(p.lines().empty());
}

TEST_F(ProfileFileTest, AFailedSaveLeavesTheOldFile) {
  const std::string old = "; keep me\r\n[Data]\r\nDatabaseDir=/old\r\n";
  ProfileFile p = load_text(old);
  p.write("Data", "DatabaseDir", "/new");
  fs::create_directory(path + ".tmp");  // the file written beside cannot be created
  EXPECT_THROW(p.save(), ProfileError);
  EXPECT_EQ(read_file_bytes(path), old);
}

TEST_F(ProfileFileTest, ReportsUnwritableAndUnreadableLocations) {
  // A directory that does not exist, and one "directory" that is a file: both refuse writes
  // even to root.
  write_bytes(dir.file("plain"), "x");
  for (std::string where : {dir.file("missing/viewer.ini"), dir.file("plain/viewer.ini")}) {
    ProfileFile p = ProfileFile::load(where);
    p.write("Data", "DatabaseDir", "/x");
    try {
      p.save();
      ADD_FAILURE() << "saved to " << where;
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
    }
  }
  fs::create_directory(path);
  EXPECT_THROW(ProfileFile::load(path), ProfileError);
}

TEST_F(ProfileFileTest, SaveKeepsTheFilesPermissions) {
  load_text("[Data]\r\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ProfileFile p = ProfileFile::load(path);
  p.write("Data", "k", "v");
  p.save();
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(ProfileFileTest, SaveThroughALinkReplacesTheFileItPointsAt) {
  std::string real = dir.file("real.ini");
  write_bytes(real, "[Data]\r\n");
  fs::create_symlink(real, path);
  ProfileFile p = ProfileFile::load(path);
  p.write("Data", "k", "v");
  p.save();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
  EXPECT_EQ(read_file_bytes(real), "[Data]\r\nk=v\r\n");
}

}  // namespace
