// Builds the seed corpora of the fuzz targets from the shared test corpus at build time, so the
// seeds are never committed: each dBASE and Paradox table joined with its companion files in the
// targets' input layout, and short scripts cut from the sqllogictest files.
//   fuzz_seeds CORPUS_DIR SQL_SEED_DIR OUT_DIR   ->  OUT_DIR/{dbase,paradox,sql}/
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartMark = "@@TESSALY-PART@@";  // as in exercise.h
constexpr uintmax_t kMaxSeed = 256 * 1024;             // larger tables make slow seeds

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The file beside `table` with the same stem and one of `exts` (any letter case).
std::optional<fs::path> companion(const fs::path& table, std::initializer_list<const char*> exts) {
  std::string stem = lower(table.stem().string());
  for (const auto& e : fs::directory_iterator(table.parent_path())) {
    if (lower(e.path().stem().string()) != stem) continue;
    for (const char* ext : exts)
      if (lower(e.path().extension().string()) == ext) return e.path();
  }
  return std::nullopt;
}

std::string seed_name(const fs::path& corpus, const fs::path& p) {
  std::string name = fs::relative(p, corpus).string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  return name;
}

int table_seeds(const fs::path& corpus, const fs::path& out, const char* table_ext,
                std::initializer_list<const char*> second,
                std::initializer_list<const char*> third) {
  fs::create_directories(out);
  int made = 0;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file() || lower(e.path().extension().string()) != table_ext) continue;
    auto b = companion(e.path(), second);
    auto c = companion(e.path(), third);
    uintmax_t total = e.file_size() + (b ? fs::file_size(*b) : 0) + (c ? fs::file_size(*c) : 0);
    if (total > kMaxSeed) continue;
    std::string seed = slurp(e.path());
    if (b || c) seed += kPartMark + (b ? slurp(*b) : "");
    if (c) seed += kPartMark + slurp(*c);
    spit(out / seed_name(corpus, e.path()), seed);
    ++made;
  }
  return made;
}

// Statements and queries of a sqllogictest script, in order.
std::vector<std::string> slt_statements(const fs::path& file) {
  std::istringstream in(slurp(file));
  std::vector<std::string> out;
  std::string line, sql;
  bool in_sql = false;
  while (std::getline(in, line)) {
    if (!in_sql) {
      in_sql = line.rfind("statement ", 0) == 0 || line.rfind("query ", 0) == 0;
      sql.clear();
      continue;
    }
    if (line.empty() || line == "----") {
      if (!sql.empty()) out.push_back(sql);
      in_sql = false;
      continue;
    }
    sql += (sql.empty() ? "" : "\n") + line;
  }
  if (in_sql && !sql.empty()) out.push_back(sql);
  return out;
}

int sql_seeds(const fs::path& corpus, const fs::path& own, const fs::path& out) {
  fs::create_directories(out);
  int made = 0;
  for (const auto& e : fs::directory_iterator(own))
    if (e.is_regular_file())
      fs::copy_file(e.path(), out / e.path().filename(), fs::copy_options::overwrite_existing),
          ++made;
  std::set<std::string> seen;
  std::vector<fs::path> scripts;
  for (const auto& e : fs::recursive_directory_iterator(corpus / "sqllogictest"))
    if (e.is_regular_file() && e.path().extension() == ".test" && e.file_size() < 2000000)
      scripts.push_back(e.path());
  std::sort(scripts.begin(), scripts.end());
  for (const auto& script : scripts) {
    auto statements = slt_statements(script);
    // A script's set-up (its first CREATE/INSERTs) joined with one query every so often; t1 of
    // the select scripts also exists in the target's own database.
    std::string setup;
    int taken = 0;
    for (size_t i = 0; i < statements.size() && taken < 60; ++i) {
      const std::string& s = statements[i];
      std::string head = lower(s.substr(0, 6));
      if ((head == "create" || head == "insert") && setup.size() < 4000) {
        setup += s + ";\n";
        continue;
      }
      if (i % 7 != 0 || !seen.insert(s).second) continue;
      spit(out / (seed_name(corpus, script) + "_" + std::to_string(i) + ".sql"),
           (taken % 2 ? setup : "") + s + ";\n");
      ++taken;
      ++made;
    }
  }
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR SQL_SEED_DIR OUT_DIR\n", argv[0]);
    return 2;
  }
  fs::path corpus(argv[1]), own(argv[2]), out(argv[3]);
  try {
    int d =
        table_seeds(corpus / "dbase", out / "dbase", ".dbf", {".dbt", ".fpt"}, {".mdx", ".cdx"});
    int p = table_seeds(corpus / "paradox", out / "paradox", ".db", {".mb"}, {".px"});
    int s = sql_seeds(corpus, own, out / "sql");
    std::printf("fuzz seeds: %d dBASE, %d Paradox, %d SQL\n", d, p, s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
