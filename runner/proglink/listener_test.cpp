/*
 * Tests the listener against the real file system and loopback sockets, in the data folder that
 * the program's own name resolves to. The first group opens listeners directly and looks at the
 * port file and the folder. The second goes through connect_program_link, with fake extensions as
 * the connecting peers; a first, failing attempt opens the listener they need.
 */
#include "runner/proglink/listener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runner/proglink/link.hpp"
#include "runner/state/dirs.hpp"
#include "testing/fake_extension.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeExtension;

fs::path listener_data_dir() { return state::dirs_for_name(state::kProgramName)->data; }

TEST(LinkListener, PortFileHoldsBareDigitsReplacedByRename) {
  const fs::path port_file = listener_data_dir() / "program-link.port";
  // The old content has a line end and an impossible port for this listener, so leftovers of it
  // would show in the comparison below.
  testing::write_file(port_file, "1\n");
  struct stat before {};
  ASSERT_EQ(::stat(port_file.c_str(), &before), 0);
  auto l = open_program_link_listener(listener_data_dir());
  ASSERT_TRUE(l) << link_error_text(l.error());
  EXPECT_NE(l->port(), 0);
  EXPECT_EQ(testing::read_file(port_file), std::to_string(l->port()));
  struct stat after {};
  ASSERT_EQ(::stat(port_file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the name, not rewritten in place
  // The rename consumed the temporary file, so nothing ending in .tmp may remain.
  for (const auto& e : fs::directory_iterator(listener_data_dir())) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(LinkListener, CreatesAMissingDataFolderPrivately) {
  // Guards the test's premise: with the folder already there, the mode check would say nothing
  // about its creation.
  ASSERT_FALSE(fs::exists(listener_data_dir()));
  auto l = open_program_link_listener(listener_data_dir());
  ASSERT_TRUE(l) << link_error_text(l.error());
  struct stat st {};
  ASSERT_EQ(::stat(listener_data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LinkListener, ClosingRemovesOnlyItsOwnPortFile) {
  const fs::path port_file = listener_data_dir() / "program-link.port";
  {
    auto l = open_program_link_listener(listener_data_dir());
    ASSERT_TRUE(l);
  }
  EXPECT_FALSE(fs::exists(port_file));
  {
    auto l = open_program_link_listener(listener_data_dir());
    ASSERT_TRUE(l);
    // Picks a valid port that surely differs from the listener's: 40000 gives 40001, while 65535
    // wraps to 1 instead of leaving the port range.
    const std::string other = std::to_string(l->port() == 65535 ? 1 : l->port() + 1);
    testing::write_file(port_file, other);  // another runner instance took over the file
    // An explicit close; the destructor runs it again at the end of the block and finds the
    // descriptor already negative.
    close_link_listener(*l);
    EXPECT_EQ(testing::read_file(port_file), other);
  }
  EXPECT_TRUE(fs::exists(port_file));
}

TEST(LinkAccept, NothingPendingGivesNoReplyAfterTheWindow) {
  LinkConnector c{listener_data_dir()};
  const auto start = std::chrono::steady_clock::now();
  auto r = connect_program_link(c);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LinkError::no_reply());
  // The lower bound shows that the call waits out a window instead of giving up on the first empty
  // queue; the upper one leaves room for a slow machine.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(c.listener);
}

TEST(LinkAccept, NewerPendingConnectionWinsOverAClosedOne) {
  LinkConnector c{listener_data_dir()};
  // Nobody is connected, so this fails, but it leaves the listener open and the port file written
  // for the fake extensions.
  ASSERT_FALSE(connect_program_link(c));
  FakeExtension older(listener_data_dir());
  ASSERT_TRUE(older.connect());
  // The closed connection still sits in the listener's queue, so the next attempt has to accept it
  // and find it dead.
  older.close();
  FakeExtension newer(listener_data_dir());
  ASSERT_TRUE(newer.connect());
  auto conn = connect_program_link(c);
  ASSERT_TRUE(conn) << link_error_text(conn.error());
  EXPECT_EQ(older.requests().size(), 0u);
  EXPECT_EQ(newer.requests().size(), 2u);
}

TEST(LinkAccept, NewerOfTwoOpenConnectionsWinsAndTheOlderIsClosed) {
  LinkConnector c{listener_data_dir()};
  ASSERT_FALSE(connect_program_link(c));
  FakeExtension older(listener_data_dir());
  ASSERT_TRUE(older.connect());
  FakeExtension newer(listener_data_dir());
  ASSERT_TRUE(newer.connect());
  auto conn = connect_program_link(c);
  ASSERT_TRUE(conn) << link_error_text(conn.error());
  // The older peer was alive when probed, so it is closed only because the newer one took its
  // place.
  EXPECT_TRUE(older.wait_closed(5s));
  EXPECT_EQ(older.requests().size(), 0u);
  EXPECT_EQ(newer.requests().size(), 2u);
}

}  // namespace
}  // namespace lk::proglink
