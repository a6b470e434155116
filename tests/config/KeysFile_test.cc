/*
 * Checks how start-up finds, reads and checks the installation's keys file. Each test builds a
 * TempInstallation, alters its keys file or folders, and calls Start from the StartupTest fixture.
 * A failure must name the key and the file path, while no key value reaches the message or
 * standard error, which is captured around Start. Tests that loop over cases call FinalizeGlobals
 * after each case, because the fixture's TearDown ends the globals only once, after the whole
 * test.
 */
#include "config/KeysFile.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "config/StartupFixture.h"
#include "util/Environment.h"
#include "util/FileOps.h"

namespace velm::test {
namespace {

// The fixture's keys file with the line of `key` replaced (empty line: removed).
std::string KeysTextWith(const std::string& key, const std::string& line) {
  std::string text = TestKeys::KeysFileText();
  // Finding the newline before the key and stepping past it gives the start of the key's own line,
  // so the key must not be on the first line. For "A=1\nFileKey=x\nB=2\n" and key FileKey, start
  // is 4 and end is 14, and an empty line gives "A=1\nB=2\n".
  const size_t start = text.find("\n" + key + "=") + 1;
  const size_t end = text.find('\n', start) + 1;
  return text.substr(0, start) + (line.empty() ? "" : line + "\n") + text.substr(end);
}

TEST_F(StartupTest, KeysAreReadAndTheFileKeyDecoded) {
  TempInstallation installation;
  const StartupResult result = Start(installation);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(result.warnings.empty());
  const InstallationKeys& keys = Globals().Keys;
  EXPECT_EQ(keys.credentials_key, TestKeys::kCredentialsKey);
  EXPECT_EQ(keys.scramble_key, TestKeys::kScrambleKey);
  // The file key is expected as its 16 decoded bytes, not as the text written in the file.
  EXPECT_EQ(keys.file_key, TestKeys::FileKeyBytes());
  EXPECT_EQ(keys.file_key.size(), 16u);
  EXPECT_EQ(keys.log_table_password, TestKeys::kLogTablePassword);
  // With no credentials directory, the keys file read is the one beside the program.
  EXPECT_EQ(Globals().KeysFilePath, installation.bin() + "velmoria.keys");
}

TEST_F(StartupTest, MalformedKeyNamesTheKeyButNeverItsValue) {
  // Each case spoils one key's line: a changed value, a value missing its first character, a value
  // split by a tab, or no line at all. In the tab case only the part before the tab is checked
  // for.
  struct Case {
    std::string key;
    std::string line;       // replaces the key's line; empty: line removed
    std::string bad_value;  // must not appear anywhere
  } cases[] = {
      {"FileKey", "FileKey=zz9a1c7e5b2d4086e1f3a5c7b9d0e2f4", "zz9a1c7e5b2d4086e1f3a5c7b9d0e2f4"},
      {"FileKey", "FileKey=3f9a1c7e5b2d4086e1f3a5c7b9d0e2", "3f9a1c7e5b2d4086e1f3a5c7b9d0e2"},
      {"FileKey", "", ""},
      {"CredentialsKey", "CredentialsKey=Tk7#qLm2", "Tk7#qLm2"},
      {"CredentialsKey", "CredentialsKey=Tk7#qLm2ZZ", "Tk7#qLm2ZZ"},
      {"ScrambleKey", std::string("ScrambleKey=") + std::string(TestKeys::kScrambleKey).substr(1),
       std::string(TestKeys::kScrambleKey).substr(1)},
      {"ScrambleKey", "ScrambleKey=" + std::string(31, 'a') + "\t" + std::string(31, 'b'),
       std::string(31, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.empty() ? c.key + " removed" : c.line);
    TempInstallation installation;
    installation.WriteKeysFile(KeysTextWith(c.key, c.line));
    // Standard error is captured per case, so anything printed during Start is searched for the
    // bad value, not only the returned message.
    testing::internal::CaptureStderr();
    const StartupResult result = Start(installation);
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find(c.key), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(installation.keys_file()), std::string::npos) << result.message;
    // A removed line has no bad value, so only the secret check below applies to it.
    if (!c.bad_value.empty()) {
      EXPECT_EQ(result.message.find(c.bad_value), std::string::npos) << result.message;
      EXPECT_EQ(stderr_text.find(c.bad_value), std::string::npos);
    }
    // HasNoSecret also looks for every fixture key and password, which catches leaks of the values
    // that were left intact.
    EXPECT_TRUE(HasNoSecret(result.message + stderr_text));
    // Ends this case's start-up before the next case starts another one within the same test.
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, GarbageKeysFileIsAStartUpError) {
  TempInstallation installation;
  // The text has no usable key lines, so no key at all is found.
  installation.WriteKeysFile(std::string("\x7f\x01 not an ini file\n[keys\nFileKey\n"));
  const StartupResult result = Start(installation);
  EXPECT_FALSE(result.ok);
  // The result is reported as a missing CredentialsKey, not as a parse failure of the file.
  EXPECT_EQ(result.message,
            "uGlobal.Initialization: CredentialsKey is missing from the keys file " +
                installation.keys_file());
}

TEST_F(StartupTest, KeysFileThatOthersCanReadGivesAWarning) {
  // Owner-only modes stay quiet, while a group read bit (0640) or an others read bit (0604) gives
  // exactly one warning.
  struct Case {
    mode_t mode;
    bool warns;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempInstallation installation;
    installation.WriteKeysFile(TestKeys::KeysFileText(), c.mode);
    testing::internal::CaptureStderr();
    const StartupResult result = Start(installation);
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok) << result.message;
    // The warning does not fail start-up: it comes back in warnings and is also written to
    // standard error.
    ASSERT_EQ(result.warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_NE(result.warnings[0].find(installation.keys_file()), std::string::npos);
      EXPECT_NE(stderr_text.find(result.warnings[0]), std::string::npos) << stderr_text;
    }
    EXPECT_TRUE(HasNoSecret(stderr_text));
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, CredentialsDirectoryComesFirst) {
  InstallationOptions options;
  // The keys file goes in the credentials folder that the installation sets up, not beside the
  // program.
  options.keys_in_credentials_dir = true;
  TempInstallation installation(options);
  // A broken keys file beside the program must not be the one read.
  WriteFile(installation.bin() + "velmoria.keys", KeysTextWith("FileKey", "FileKey=bad"));
  const StartupResult result = Start(installation);
  ASSERT_TRUE(result.ok) << result.message;
  // Start succeeding shows the broken copy beside the program was never read, and the path
  // confirms which file was read.
  EXPECT_EQ(Globals().KeysFilePath, installation.credentials_dir() + "velmoria.keys");
  EXPECT_EQ(Globals().Keys.file_key, TestKeys::FileKeyBytes());
}

TEST_F(StartupTest, EmptyCredentialsDirectoryFallsBackToTheProgramFolder) {
  TempInstallation installation;
  const std::string empty_dir = installation.credentials_dir();
  ASSERT_TRUE(MakeDir(empty_dir));
  // The folder exists but holds no keys file, so the lookup moves on to the program folder.
  setenv("CREDENTIALS_DIRECTORY", empty_dir.c_str(), 1);  // the fixture restores it
  const StartupResult result = Start(installation);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(Globals().KeysFilePath, installation.bin() + "velmoria.keys");
}

TEST_F(StartupTest, MissingKeysFileEndsTheStartUp) {
  // A keys file found on this machine's search order would be used instead, so the missing-file
  // case could not happen.
  if (!FindOnPath("velmoria.keys").empty()) {
    GTEST_SKIP() << "a velmoria.keys on this machine's search order hides the missing one";
  }
  InstallationOptions options;
  options.keys_file = false;
  TempInstallation installation(options);
  const StartupResult result = Start(installation);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "uGlobal.Initialization: Cannot locate the velmoria.keys file");
}

// Runs `work` on a thread of its own without the capabilities that let root
// read any file (capabilities belong to a thread), so file modes apply to it.
template <typename Work>
void WithoutReadOverride(Work work) {
  // A failure inside the thread is kept as text and asserted after join, on the test's own thread.
  std::string failure;
  std::thread thread([&] {
    // A pid of 0 in the header means the calling thread, so capget and capset read and change only
    // this thread's sets; version 3 uses two 32-bit data words.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
      failure = "capget failed";
      return;
    }
    // Both capability numbers are below 32, so their bits are in the first data word. Clearing
    // them from the effective set leaves the permitted set as it was. Where the thread lacks them
    // anyway, the clear changes nothing and capset still succeeds.
    const uint32_t overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~overrides;
    if (syscall(SYS_capset, &header, data) != 0) {
      failure = "capset failed";
      return;
    }
    work();
  });
  // The changed capabilities end with the thread, so the rest of the test keeps its own.
  thread.join();
  ASSERT_EQ(failure, "");
}

TEST_F(StartupTest, UnreadableKeysFileIsNamed) {
  TempInstallation installation;
  // Mode 0000 gives no one read access, so only a reader with the read-override capabilities could
  // open the file.
  installation.WriteKeysFile(TestKeys::KeysFileText(), 0000);
  StartupResult result;
  // result is captured by reference and written on the worker thread, and the join inside
  // WithoutReadOverride orders that write before the checks below.
  WithoutReadOverride([&] { result = Start(installation); });
  EXPECT_FALSE(result.ok);
  // The message ends with the error number of the failed read.
  EXPECT_EQ(result.message, "uGlobal.Initialization: Cannot read the keys file " +
                                installation.keys_file() + " Error=13");
}

}  // namespace
}  // namespace velm::test
