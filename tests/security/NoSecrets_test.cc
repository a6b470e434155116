// The installation's keys and passwords never reach anything the service
// writes: log tables, the job row, error files, the trace file, delivered and
// temporary files, its standard error, or the system log. The service is run for real against
// the central simulator, through deliveries, refused instructions, failed
// downloads, server errors and a server that goes away.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "server/uXML.h"
#include "support/SystemLogCapture.h"
#include "support/TestSupport.h"
#include "util/Text.h"

namespace velm {
namespace {

using test::E2EInstallation;
using test::InstructionText;
using test::TestKeys;

struct Secret {
  std::string name;
  std::string bytes;
  bool any_case;  // texts may be upper-cased on the way (log messages are)
};

// Every configured secret, and the forms a careless trace would show: the
// password as the request carries it (scrambled, hex) and the decoded file key.
std::vector<Secret> SecretForms() {
  std::vector<Secret> forms;
  for (const std::string& s : TestKeys::Secrets()) forms.push_back({s, s, true});
  for (const std::string password :
       {TestKeys::kStoredVelmoriaPassword, TestKeys::kStoredADSPassword,
        TestKeys::kDefaultVelmoriaPassword, TestKeys::kDefaultADSPassword}) {
    const std::string scrambled = ScrambleText(password, TestKeys::kScrambleKey);
    forms.push_back({"scrambled " + password, scrambled, false});
    forms.push_back({"scrambled hex " + password, HexStr(scrambled), true});
  }
  forms.push_back({"password as XML text", "S3cret&lt;Pw&gt;&amp;1", true});
  forms.push_back({"file key bytes", TestKeys::FileKeyBytes(), false});
  return forms;
}

// The secrets found in `text`, by name.
std::vector<std::string> Leaks(const std::string& text) {
  std::vector<std::string> found;
  const std::string lower = LowerCase(text);
  for (const Secret& s : SecretForms()) {
    const bool hit = s.any_case ? lower.find(LowerCase(s.bytes)) != std::string::npos
                                : text.find(s.bytes) != std::string::npos;
    if (hit) found.push_back(s.name);
  }
  return found;
}

// Every table in a table file, row by row, as an operator's dump shows it.
std::string DumpTableFile(const std::string& file) {
  std::string dump;
  for (test::TableRow& table :
       test::QueryTableFile(file, "SELECT name FROM sqlite_master WHERE type='table'")) {
    for (const test::TableRow& row :
         test::QueryTableFile(file, "SELECT * FROM \"" + table["name"] + "\"")) {
      for (const auto& [field, value] : row) dump += field + "=" + value + "\n";
    }
  }
  return dump;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What the service wrote below the installation: every file but the ones that
// hold the secrets by design (keys file, stored credentials, the program), and
// not the simulator's own folder, which lives in the same temporary tree.
std::vector<std::string> FilesWritten(E2EInstallation& e2e) {
  const std::string sim_root = std::filesystem::path(e2e.sim().dir())
                                   .lexically_normal()
                                   .parent_path()
                                   .parent_path()
                                   .string();
  const std::vector<std::string> by_design = {e2e.install().keys_file(),
                                              e2e.install().bin() + "Velmoria.dat",
                                              e2e.install().program_file()};
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(e2e.install().base())) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || StartsWith(path, sim_root + "/")) continue;
    if (std::find(by_design.begin(), by_design.end(), path) != by_design.end()) continue;
    files.push_back(path);
  }
  return files;
}

TEST(NoSecrets, ServiceRunWithFailuresLeavesNoSecretAnywhere) {
  test::E2EOptions options;
  options.sitelist = "S1,S2";
  E2EInstallation e2e(options);
  test::CentralSim& sim = e2e.sim();

  // Delivered enciphered, refused (outside name), and a download that cannot be deciphered.
  sim.PutFile("S1", "enc.dat", test::TestBytes(3000, 7), /*encrypted=*/true);
  sim.PutFile("S1", "enc.ini",
              InstructionText({{"site", "S1"},
                               {"datafilename", "enc.dat"},
                               {"devtype", "O"},
                               {"remotepath", "%ROOT%\\OUT"},
                               {"remotefilename", "enc.txt"}}));
  sim.PutFile("S1", "bad.ini",
              InstructionText({{"site", "S1"},
                               {"datafilename", "../escape.dat"},
                               {"devtype", "O"},
                               {"remotepath", "%ROOT%\\OUT"},
                               {"remotefilename", "bad.txt"}}));
  sim.PutFile("S2", "cut.dat", test::TestBytes(5000, 8), /*encrypted=*/true);
  sim.PutFile("S2", "cut.ini",
              InstructionText({{"site", "S2"},
                               {"datafilename", "cut.dat"},
                               {"devtype", "O"},
                               {"remotepath", "%ROOT%\\OUT"},
                               {"remotefilename", "cut.txt"}}));
  sim.SetFaults("CUT_ENCRYPTED=cut.dat\n");

  // A keys file others can read draws a start-up warning, which also goes to
  // the system log.
  test::SystemLogCapture system_log(e2e.install().base() + "journal.sock");
  ASSERT_EQ(chmod(e2e.install().keys_file().c_str(), 0640), 0);

  e2e.StartService({{"VELM_JOURNAL_SOCKET", system_log.socket_path()}});
  ASSERT_TRUE(e2e.WaitFor([&] {
    return e2e.Acks("enc.ini").size() >= 2 && !e2e.Acks("bad.ini").empty() &&
           !e2e.Downloads("cut.dat").empty();
  })) << e2e.Diagnostics();

  // The server refuses, then answers acknowledgements with errors, then is gone.
  const size_t listings = e2e.Listings().size();
  sim.SetFaults("GET_ERROR=Invalid login for this site\nACK_FAIL=3\n");
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings().size() >= listings + 2; }))
      << e2e.Diagnostics();
  const size_t log_size = e2e.LogEntries().size();
  sim.Stop();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.LogEntries().size() >= log_size + 2; }))
      << e2e.Diagnostics();
  sim.Start();
  sim.SetFaults("");
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings().size() >= listings + 4; }))
      << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  // The run did reach the paths that report failures.
  ASSERT_FALSE(e2e.ErrorFile(2).empty() && e2e.ErrorFile(1).empty()) << e2e.Diagnostics();
  ASSERT_GE(e2e.LogEntries().size(), 6u);

  struct Output {
    std::string name;
    std::string text;
  };
  std::vector<Output> outputs = {{"standard error", e2e.service().Stderr()},
                                 {"trace file", e2e.TraceText()},
                                 {"error file 1", e2e.ErrorFile(1)},
                                 {"error file 2", e2e.ErrorFile(2)}};
  for (const std::string& file : FilesWritten(e2e)) {
    outputs.push_back({file, test::ReadFile(file)});
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".ADT") == 0)
      outputs.push_back({file + " (rows)", DumpTableFile(file)});
  }
  ASSERT_TRUE(system_log.capturing()) << system_log.why_not();
  ASSERT_NE(system_log.Text().find("chmod 600"), std::string::npos)
      << "the start-up warning did not reach the system log:\n"
      << system_log.Text();
  // The run's errors (refused login, failed acknowledgements, the server
  // gone) reach it too now, readable.
  ASSERT_NE(system_log.Text().find("PRIORITY=3"), std::string::npos) << system_log.Text();
  outputs.push_back({"system log", system_log.Text()});
  ASSERT_GE(outputs.size(), 8u);
  for (const Output& out : outputs) {
    EXPECT_EQ(Leaks(out.text), std::vector<std::string>()) << "in " << out.name;
  }
}

// The scan itself: each form of each secret is found where it was written.
TEST(NoSecrets, LeakCheckFindsEveryForm) {
  for (const Secret& s : SecretForms()) {
    SCOPED_TRACE(s.name);
    const std::string written = s.any_case ? LowerCase(s.bytes) : s.bytes;
    EXPECT_EQ(Leaks("MSG=" + written + "\n"), std::vector<std::string>{s.name});
  }
  EXPECT_TRUE(Leaks("RUN COMPLETED: S1").empty());
}

}  // namespace
}  // namespace velm
