// The socket of `quibbet talk`: requests reach the engine's handler and its answer comes back, and the
// listener takes its place only where that is safe (a folder of this user's alone, no live listener,
// nothing else at the path).
#include "keys/talk_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace quibbet {
namespace {

namespace fs = std::filesystem;

class TalkSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/quibbet-talk-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;  // mkdtemp makes it 0700
    path_ = folder_ + "/quibbet-talk";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A handler that notes each request and answers with `problem`.
  TalkListener::Handler noting(std::optional<std::string> problem = std::nullopt) {
    return [this, problem](TalkRequest request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      return problem;
    };
  }
  std::vector<TalkRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Sends one raw line; the answer line the listener wrote, or "" when it wrote none.
  std::string raw_request(const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buffer[256];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return answer;
  }

  std::string folder_, path_;
  std::mutex mutex_;
  std::vector<TalkRequest> requests_;
};

TEST_F(TalkSocketTest, RequestsReachTheHandlerInOrderAndItsAnswerComesBack) {
  {
    TalkListener listener(path_, noting());
    EXPECT_EQ(send_talk_request(path_, TalkRequest::tap), std::nullopt);
    EXPECT_EQ(send_talk_request(path_, TalkRequest::command), std::nullopt);
    EXPECT_EQ(send_talk_request(path_, TalkRequest::tap), std::nullopt);
    EXPECT_EQ(requests(),
              (std::vector<TalkRequest>{TalkRequest::tap, TalkRequest::command, TalkRequest::tap}));
    // Only its user may reach it.
    struct stat info {};
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A line that is no request reaches no handler and is named in the answer.
    EXPECT_EQ(raw_request("start\n"), "error: the engine knows no request 'start'\n");
    EXPECT_EQ(requests().size(), 3u);
  }
  // Gone with the listener: the command then says that nothing runs.
  EXPECT_FALSE(fs::exists(path_));
  const auto problem = send_talk_request(path_, TalkRequest::tap);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("Quibbet is not running"), std::string::npos) << *problem;
}

TEST_F(TalkSocketTest, TheHandlersProblemIsTheCommandsAnswer) {
  TalkListener listener(path_, noting("there is no talk key in the settings"));
  EXPECT_EQ(send_talk_request(path_, TalkRequest::tap), "there is no talk key in the settings");
}

TEST_F(TalkSocketTest, ReplacesOnlyALeftOverSocketAndNeedsAFolderOfItsUsersAlone) {
  // A socket whose engine died without removing it is taken over.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  {
    TalkListener listener(path_, noting());
    EXPECT_EQ(send_talk_request(path_, TalkRequest::tap), std::nullopt);
    // A second engine of the same user leaves the live one alone, and says so.
    try {
      TalkListener second(path_, noting());
      ADD_FAILURE() << "a second listener took the socket of a live one";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("another Quibbet engine"), std::string::npos) << e.what();
    }
    EXPECT_EQ(send_talk_request(path_, TalkRequest::tap), std::nullopt);
    EXPECT_EQ(requests().size(), 2u);
  }

  // Anything else at the path stays as it is.
  std::ofstream(path_) << "a file of the person's";
  EXPECT_THROW(TalkListener(path_, noting()), std::runtime_error);
  std::ifstream kept(path_);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "a file of the person's");
  fs::remove(path_);

  // A folder that others may enter would let their programs start a recording.
  for (fs::perms open_to : {fs::perms::group_exec, fs::perms::others_exec, fs::perms::others_write}) {
    fs::permissions(folder_, fs::perms::owner_all | open_to);
    try {
      TalkListener listener(path_, noting());
      ADD_FAILURE() << "listened in a folder open to others: " << static_cast<int>(open_to);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not this user's alone"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(path_));
  }
}

}  // namespace
}  // namespace quibbet
