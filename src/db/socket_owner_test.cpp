#include "db/socket_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// A socket planted in the working directory, as any local user could, and one by root in a server
// directory: only sockets of root or the server's account are used from the open places.
class SocketOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velm-sock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/mysqld.sock", dir_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (cwd_[0] != '\0' && chdir(cwd_) != 0) ADD_FAILURE();
    unlink((dir_ + "/mysqld.sock").c_str());
    rmdir(dir_.c_str());
  }
  struct stat owned_by(uid_t uid) {
    struct stat st {};
    EXPECT_EQ(lchown("./mysqld.sock", uid, 0), 0);
    EXPECT_EQ(stat("./mysqld.sock", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    return st;
  }
  std::string dir_;
  char cwd_[PATH_MAX] = {};
  int fd_ = -1;
};

TEST_F(SocketOwner, PlantedSocketsAreSkipped) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
  const struct stat nobody = owned_by(65534);
  EXPECT_FALSE(db_socket_usable("./mysqld.sock", nobody));
  EXPECT_FALSE(db_socket_usable("/tmp/mysqld.sock", nobody));
  EXPECT_FALSE(db_socket_usable("/tmp/mysql.sock", nobody));
  // The server's own directories are not open to others: what is found there is used.
  EXPECT_TRUE(db_socket_usable("/var/run/mysqld/mysqld.sock", nobody));
  const struct stat root = owned_by(0);
  EXPECT_TRUE(db_socket_usable("./mysqld.sock", root));
  EXPECT_TRUE(db_socket_usable("/tmp/mysql.sock", root));
}

TEST(SocketOwnerAccount, RootAndTheServerAccountAreTrusted) {
  EXPECT_TRUE(db_socket_owner_trusted(0));
  EXPECT_FALSE(db_socket_owner_trusted(65534));
}

}  // namespace
