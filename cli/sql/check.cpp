#include "sql/check.h"

namespace tessaly::sqltool {
namespace {

const char* tag(Finding::State s) {
  switch (s) {
    case Finding::State::kRepairable:
      return "[repairable]";
    case Finding::State::kRepaired:
      return "[repaired]";
    case Finding::State::kProblem:
      return "[problem]";
    case Finding::State::kNotChecked:
      return "[not checked]";
  }
  return "";
}

}  // namespace

int report_check(const std::vector<TableCheck>& tables, bool repair, std::ostream& out) {
  size_t sound = 0, repaired = 0, problems = 0, unchecked = 0, repairable = 0;
  for (const TableCheck& t : tables) {
    bool problem = false, skipped = false;
    for (const Finding& f : t.findings) {
      out << tag(f.state) << ' ' << f.file << ": " << f.what << '\n';
      problem |= f.state == Finding::State::kProblem || f.state == Finding::State::kRepairable;
      skipped |= f.state == Finding::State::kNotChecked;
      repairable += f.state == Finding::State::kRepairable;
    }
    if (problem)
      ++problems;
    else if (skipped)
      ++unchecked;
    else if (!t.findings.empty())
      ++repaired;
    else
      ++sound;
  }
  out << tables.size() << (tables.size() == 1 ? " table" : " tables") << " checked: " << sound
      << " sound, " << repaired << " repaired, " << problems << " with problems, " << unchecked
      << " not checked\n";
  if (repairable && !repair)
    out << "--repair mends the " << repairable << (repairable == 1 ? " finding" : " findings")
        << " marked [repairable]\n";
  return problems || unchecked ? 1 : 0;
}

}  // namespace tessaly::sqltool
