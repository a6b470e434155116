/*
 * Checks that JournalDatagram builds journald's native field text and that JournalSend delivers it
 * to the socket named by VELM_JOURNAL_SOCKET, which SystemLogCapture reads.
 */
#include "platform/SystemJournal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>

#include "support/SystemLogCapture.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

TEST(JournalDatagram, FieldsInJournaldsNativeForm) {
  // LOG_ERR gives PRIORITY=3, and the field with an empty value, VELM_INSTRUCTION, is left out of
  // the datagram.
  const std::string d = JournalDatagram(LOG_ERR, "Site S1: CopyFileEx failed", "vmremdist",
                                        {{"VELM_SITE", "S1"}, {"VELM_INSTRUCTION", ""}});
  EXPECT_EQ(d,
            "PRIORITY=3\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=vmremdist\n"
            "MESSAGE=Site S1: CopyFileEx failed\nVELM_SITE=S1\n");
  // A value with a line break goes length-prefixed (64-bit little endian).
  const std::string two = JournalDatagram(LOG_NOTICE, "a\nb", "", {});
  // The length must be passed because the literal holds zero bytes; with an empty identifier the
  // datagram carries no SYSLOG_IDENTIFIER line.
  EXPECT_EQ(two,
            std::string("PRIORITY=5\nSYSLOG_FACILITY=3\nMESSAGE\n\x03\0\0\0\0\0\0\0a\nb\n", 49));
}

TEST(JournalSend, ReachesTheJournalSocket) {
  test::TempDir dir;
  const std::string socket_path = dir.path() + "journal.sock";
  test::SystemLogCapture journal(socket_path);
  ASSERT_TRUE(journal.capturing()) << journal.why_not();
  setenv("VELM_JOURNAL_SOCKET", socket_path.c_str(), 1);
  // LOG_WARNING appears in the datagram as PRIORITY=4.
  JournalSend(LOG_WARNING, "Disk nearly full", {{"VELM_JOB", "VMREMDIST"}});
  unsetenv("VELM_JOURNAL_SOCKET");
  const std::string text = journal.Text();
  EXPECT_NE(text.find("PRIORITY=4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MESSAGE=Disk nearly full\nVELM_JOB=VMREMDIST\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velm
